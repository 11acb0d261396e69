#pragma once

#include <cstddef>
#include <cstdint>

#include "common/WaveFormat.h"

namespace brivanta::client {

// Whole frames of PCM at the start or the end of a block.
enum class TBlockEdge { Head, Tail };

// The frames within kEdgeMs of one edge of a block (all of it when shorter),
// 8-bit (unsigned) or 16-bit, any channel count.
inline constexpr int kEdgeMs = 10;
// Quiet: no sample of the edge above 1 % of full scale (-40 dBFS).
bool EdgeIsQuiet(const uint8_t* block, size_t size, const common::TWaveFormatEx& pcm,
                 TBlockEdge edge);
// Ramps the edge linearly from silence (head) or to silence (tail).
void FadeEdge(uint8_t* block, size_t size, const common::TWaveFormatEx& pcm, TBlockEdge edge);

// Cuts whole decoded blocks out of the stream before they reach the player,
// to shorten an overfull queue without touching the audio that is kept. The
// cut starts after a block that ends quietly, or after kQuietWaitMs at the
// latest; a block that does not end quietly is faded out before the cut, and
// the first block kept after it is faded in unless it starts quietly, so the
// splice never clicks.
//
// Threads: the client's loop thread only, like the feed.
class TBlockCutter {
  public:
    static constexpr int64_t kQuietWaitMs = 2000;

    // From now on, blocks are cut from the next quiet point on.
    void Start(int64_t nowMs);
    // No more blocks are cut; the next one kept fades in if a cut was made.
    void Stop();
    // A new stream: nothing is cut or faded.
    void Reset() { *this = TBlockCutter{}; }
    // Waiting for the cut or cutting.
    bool Active() const { return stage_ != Stage::Idle; }

    // One decoded block of whole frames at nowMs; false when it is cut. A
    // block that is kept may be faded at one edge.
    bool Pass(uint8_t* block, size_t size, const common::TWaveFormatEx& pcm, int64_t nowMs);

  private:
    enum class Stage { Idle, Seeking, Cutting };

    Stage stage_ = Stage::Idle;
    int64_t cutBy_ = 0;        // the cut starts by then, quiet or not
    bool fadeInNext_ = false;  // a cut has begun: the next block kept fades in
};

}  // namespace brivanta::client
