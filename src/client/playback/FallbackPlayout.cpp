/*
 * Plays the fallback source's PCM straight into the wave player, in the player's own format. TopUp
 * writes kBlockSeconds blocks until the player holds kLeadSeconds. These blocks pass through a
 * TCrossFade fade in, which is made anew whenever the player is empty or its format changed.
 * Finish ends the playout by handing back one cross-fade length of the file, and FadeOut ends it
 * by fading that length out into the player. A failed read or format change goes through Fail,
 * which drops the source and stops.
 */
#include "client/playback/FallbackPlayout.h"

#include <algorithm>
#include <cmath>

#include "common/WaveFormat.h"

namespace brivanta::client {

namespace {

common::TWaveFormatEx FormatOf(const TWavePlayer& player) {
    // A negative rate becomes 0 before the unsigned cast.
    return common::MakePcmFormat(static_cast<uint32_t>(std::max(player.SamplesPerSec, 0)),
                                 player.Channels, player.BitsPerSample);
}

bool SameFormat(const common::TWaveFormatEx& a, const common::TWaveFormatEx& b) {
    return a.nSamplesPerSec == b.nSamplesPerSec && a.nChannels == b.nChannels &&
           a.wBitsPerSample == b.wBitsPerSample;
}

}  // namespace

void TFallbackPlayout::SetSource(std::unique_ptr<audio::TFallbackSource> source) {
    source_ = std::move(source);
    playing_ = playing_ && source_ != nullptr;
}

void TFallbackPlayout::Start() {
    playing_ = source_ != nullptr;
    fadeIn_.reset();
}

bool TFallbackPlayout::Follow(const TWavePlayer& player, std::string& error) {
    const common::TWaveFormatEx format = FormatOf(player);
    // source_ is not checked here: playing_, which every caller tests first, is true only with a
    // source, as Start, SetSource and Fail keep it.
    if (SameFormat(format, source_->Format())) {
        return true;
    }
    fadeIn_.reset();  // the player was reopened for the stream's format: it starts empty
    return source_->SetFormat(format, error);
}

bool TFallbackPlayout::ReadFrames(size_t frames, std::string& error) {
    // The source already has the player's format here. At 44100 Hz, 16-bit stereo, a 1103-frame
    // block is 1103 × 4 = 4412 bytes.
    block_.resize(frames * source_->Format().nBlockAlign);
    return source_->Read(block_.data(), block_.size(), error);
}

bool TFallbackPlayout::Fail() {
    source_.reset();
    playing_ = false;
    fadeIn_.reset();
    return false;
}

bool TFallbackPlayout::TopUp(TWavePlayer& player, std::string& error) {
    if (!playing_ || !player.Active()) {
        return true;
    }
    if (!Follow(player, error)) {
        return Fail();
    }
    const int32_t rate = player.SamplesPerSec;
    // A reset fade (new format, Start) or a player drained to nothing starts the fade in over.
    if (!fadeIn_ || player.Buffered() <= 0) {
        fadeIn_.emplace(CrossFadeFrames(rate), player.Channels);
    }
    // lround(0.025 × 44100) = 1103 frames per block.
    const auto blockFrames = static_cast<size_t>(std::lround(kBlockSeconds * rate));
    // Stops once the player is kLeadSeconds ahead, or when a write is refused.
    while (player.Buffered() < kLeadSeconds) {
        if (!ReadFrames(blockFrames, error)) {
            return Fail();
        }
        fadeIn_->FadeIn(block_.data(), blockFrames);
        if (!player.Write(block_.data(), static_cast<int32_t>(block_.size()))) {
            break;  // refused: the next cycle tries again
        }
    }
    return true;
}

bool TFallbackPlayout::Finish(const TWavePlayer& player, std::vector<uint8_t>& outgoing,
                              std::string& error) {
    outgoing.clear();
    if (!playing_) {
        return true;
    }
    // Cleared before the read, so the playout has ended whether or not the read succeeds.
    playing_ = false;
    if (!Follow(player, error) || !ReadFrames(CrossFadeFrames(player.SamplesPerSec), error)) {
        return Fail();
    }
    outgoing = block_;
    return true;
}

bool TFallbackPlayout::FadeOut(TWavePlayer& player, std::string& error) {
    if (!playing_) {
        return true;
    }
    // Ends the playout even when there is no open player to fade out on.
    playing_ = false;
    if (!player.Active()) {
        return true;
    }
    const size_t frames = CrossFadeFrames(player.SamplesPerSec);
    if (!Follow(player, error) || !ReadFrames(frames, error)) {
        return Fail();
    }
    TCrossFade(frames, player.Channels).FadeOut(block_.data(), frames);
    player.Write(block_.data(), static_cast<int32_t>(block_.size()));
    return true;
}

}  // namespace brivanta::client
