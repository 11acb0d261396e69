#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/FallbackSource.h"
#include "client/playback/CrossFade.h"
#include "client/playback/WPlayer.h"

namespace brivanta::client {

// The fallback file's way into the player: written straight to it, past the
// plug-ins, the rate control and the silence watch, which belong to the
// stream. It starts with a fade in behind whatever the player still holds,
// stays kLeadSeconds ahead of the device, and ends either with the PCM that
// fades out under the returning stream or with a fade out of its own.
//
// Threads: the client's loop thread only.
class TFallbackPlayout {
  public:
    // How far the file is kept ahead of the device: several main cycles, so
    // a late cycle is not heard, and little enough that the stream, once
    // back, follows soon.
    static constexpr double kLeadSeconds = 0.15;
    // The file goes to the player in blocks of this length.
    static constexpr double kBlockSeconds = 0.025;

    // The open file to play; null: none. A file that plays is replaced as it
    // is, so the owner ends the playout first.
    void SetSource(std::unique_ptr<audio::TFallbackSource> source);
    bool HasSource() const { return source_ != nullptr; }
    bool Playing() const { return playing_; }

    // From the next TopUp on the file plays, fading in.
    void Start();
    // Writes the file until the player holds kLeadSeconds; an empty player
    // (reopened, or back after a device fault) hears it fade in again. False
    // with the reason when the file fails or cannot play in the player's
    // format: the playout has stopped then and the source is gone.
    bool TopUp(TWavePlayer& player, std::string& error);
    // Stops; outgoing gets the file's next CrossFadeFrames, to fade out under
    // the stream that follows. False with the reason when the file failed
    // (outgoing empty, the source gone).
    bool Finish(const TWavePlayer& player, std::vector<uint8_t>& outgoing, std::string& error);
    // Stops with a fade out of the file written to the player. False with
    // the reason when the file failed (the source gone).
    bool FadeOut(TWavePlayer& player, std::string& error);

  private:
    // Matches the source to the player's format; false with the reason when
    // it cannot be.
    bool Follow(const TWavePlayer& player, std::string& error);
    // The next `frames` frames of the file into block_; false when it failed.
    bool ReadFrames(size_t frames, std::string& error);
    bool Fail();

    std::unique_ptr<audio::TFallbackSource> source_;
    bool playing_ = false;
    std::optional<TCrossFade> fadeIn_;  // under way while the file fades in
    std::vector<uint8_t> block_;        // the PCM being written
};

}  // namespace brivanta::client
