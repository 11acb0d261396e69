/*
 * Provides the edge tests and fades that make a cut inaudible, and the three-stage cutter that
 * uses them. Pass sees each decoded block in order. While Seeking, it checks each tail and
 * switches to Cutting after the first quiet one or once cutBy_ passes, fading a loud tail. While
 * Cutting, every block is refused. The first block let through after Stop gets its head faded in.
 */
#include "client/playback/BlockCutter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace brivanta::client {

namespace {

// 1 % of full scale on the 16-bit scale.
constexpr int kQuietPeak = 327;

// The first frame and the number of frames of an edge.
struct TEdgeFrames {
    size_t first = 0;
    size_t count = 0;
};

TEdgeFrames FramesOf(size_t size, const common::TWaveFormatEx& pcm, TBlockEdge edge) {
    if (pcm.nBlockAlign == 0) {
        return {};
    }
    // Example: 44100 Hz stereo 16-bit has nBlockAlign 4; a 4096-byte block is 1024 frames, the
    // edge min(1024, 441) = 441 frames, and the tail starts at frame 583.
    const size_t frames = size / pcm.nBlockAlign;
    const size_t count = std::min<size_t>(frames, pcm.nSamplesPerSec * kEdgeMs / 1000);
    return {edge == TBlockEdge::Head ? 0 : frames - count, count};
}

// Sample `index` of the block on the 16-bit scale.
int SampleAt(const uint8_t* block, size_t index, int bits) {
    if (bits == 8) {
        // Unsigned 8-bit centres on 128; shifting and multiplying by 256 puts it on the 16-bit
        // scale.
        return (block[index] - 128) * 256;
    }
    int16_t sample = 0;
    // Copied rather than cast, so the byte address needs no int16_t alignment.
    std::memcpy(&sample, block + 2 * index, sizeof sample);
    return sample;
}

void ScaleSampleAt(uint8_t* block, size_t index, int bits, double gain) {
    if (bits == 8) {
        block[index] = static_cast<uint8_t>(128 + static_cast<int>((block[index] - 128) * gain));
        return;
    }
    const auto scaled = static_cast<int16_t>(SampleAt(block, index, bits) * gain);
    std::memcpy(block + 2 * index, &scaled, sizeof scaled);
}

}  // namespace

bool EdgeIsQuiet(const uint8_t* block, size_t size, const common::TWaveFormatEx& pcm,
                 TBlockEdge edge) {
    const TEdgeFrames frames = FramesOf(size, pcm, edge);
    const size_t channels = pcm.nChannels;
    for (size_t i = frames.first * channels; i < (frames.first + frames.count) * channels; ++i) {
        if (std::abs(SampleAt(block, i, pcm.wBitsPerSample)) > kQuietPeak) {
            return false;
        }
    }
    return true;
}

void FadeEdge(uint8_t* block, size_t size, const common::TWaveFormatEx& pcm, TBlockEdge edge) {
    const TEdgeFrames frames = FramesOf(size, pcm, edge);
    for (size_t i = 0; i < frames.count; ++i) {
        // The head's gain rises from 0/count to (count-1)/count; the tail mirrors it, so its last
        // frame is scaled to 0.
        const size_t step = edge == TBlockEdge::Head ? i : frames.count - 1 - i;
        const double gain = static_cast<double>(step) / static_cast<double>(frames.count);
        for (size_t c = 0; c < pcm.nChannels; ++c) {
            ScaleSampleAt(block, (frames.first + i) * pcm.nChannels + c, pcm.wBitsPerSample, gain);
        }
    }
}

void TBlockCutter::Start(int64_t nowMs) {
    stage_ = Stage::Seeking;
    cutBy_ = nowMs + kQuietWaitMs;
}

void TBlockCutter::Stop() {
    stage_ = Stage::Idle;
}

bool TBlockCutter::Pass(uint8_t* block, size_t size, const common::TWaveFormatEx& pcm,
                        int64_t nowMs) {
    if (stage_ == Stage::Cutting) {
        return false;
    }
    // The exchange clears the flag whether or not the head needed the fade.
    if (std::exchange(fadeInNext_, false) && !EdgeIsQuiet(block, size, pcm, TBlockEdge::Head)) {
        FadeEdge(block, size, pcm, TBlockEdge::Head);
    }
    if (stage_ == Stage::Seeking) {
        const bool quiet = EdgeIsQuiet(block, size, pcm, TBlockEdge::Tail);
        if (quiet || nowMs >= cutBy_) {
            if (!quiet) {
                FadeEdge(block, size, pcm, TBlockEdge::Tail);
            }
            stage_ = Stage::Cutting;
            fadeInNext_ = true;  // whatever is kept next follows the cut
        }
    }
    return true;
}

}  // namespace brivanta::client
