/*
 * Turns the frames of a looping decoder into a gapless PCM stream in the player's format. Read
 * copies from Pending() and calls Refill whenever it has used all of it. Refill decodes and
 * converts one frame into pending_ and passes it to Hold. From the start of a pass, Hold appends
 * frames to held_ while the pass fits in kMaxHeldBytes. Once the decoder's rewind count rises and
 * the previous pass was held whole, Read is switched to held_, and from then on Refill only resets
 * pendingAt_. Every failure goes through Fail, which closes the source and prefixes the path.
 */
#include "audio/FallbackSource.h"

#include <algorithm>
#include <cstring>

namespace brivanta::audio {

namespace {

constexpr uint32_t kMinRate = 8000;
constexpr uint32_t kMaxRate = 192000;

// Empty for a format this source produces, else why not.
std::string FormatProblem(const common::TWaveFormatEx& format) {
    if (format.wFormatTag != common::kWaveFormatPcm || format.wBitsPerSample != 16) {
        return "the output must be 16-bit PCM";
    }
    if (format.nChannels != 1 && format.nChannels != 2) {
        return "the output must have 1 or 2 channels, not " + std::to_string(format.nChannels);
    }
    if (format.nSamplesPerSec < kMinRate || format.nSamplesPerSec > kMaxRate) {
        return "the output rate " + std::to_string(format.nSamplesPerSec) +
               " Hz is outside 8000..192000 Hz";
    }
    return {};
}

}  // namespace

bool TFallbackSource::Open(const std::string& path, const common::TWaveFormatEx& format,
                           std::string& error) {
    // Closing first means a reused source keeps no held pass or leftover PCM from the last file.
    Close();
    path_ = path;
    if (const std::string problem = FormatProblem(format); !problem.empty()) {
        return Fail(problem, error);
    }
    std::string reason;
    if (!decoder_.Open(path, reason)) {
        return Fail(reason, error);
    }
    format_ = format;
    resampler_.SetOutput(static_cast<int32_t>(format.nSamplesPerSec), format.nChannels);
    // Converting the first frame here makes a file that opens but will not decode or convert fail
    // in Open.
    return Refill(error);
}

void TFallbackSource::Close() {
    decoder_.Close();
    pending_.clear();
    pendingAt_ = 0;
    held_.clear();
    held_.shrink_to_fit();
    holding_ = false;
    loopingHeld_ = false;
}

bool TFallbackSource::SetFormat(const common::TWaveFormatEx& format, std::string& error) {
    if (const std::string problem = FormatProblem(format); !problem.empty()) {
        error = path_ + ": " + problem;
        return false;
    }
    format_ = format;
    resampler_.SetOutput(static_cast<int32_t>(format.nSamplesPerSec), format.nChannels);
    // Bytes converted for the old format are dropped, and the next Read refills from the decoder's
    // next frame.
    pending_.clear();
    pendingAt_ = 0;
    // What is held is of the old format: the decoder, open all along, goes
    // on, and a pass of the new format is held anew.
    held_.clear();
    holding_ = false;
    loopingHeld_ = false;
    return true;
}

bool TFallbackSource::Read(uint8_t* out, size_t bytes, std::string& error) {
    size_t filled = 0;
    while (filled < bytes) {
        // Refills only when Pending() is used up. For example, with 1000 bytes asked and 300 left,
        // the first turn takes 300 and the second refills and takes up to 700.
        if (pendingAt_ == Pending().size() && !Refill(error)) {
            // The source is already closed here, and zero bytes are silence in 16-bit PCM.
            std::memset(out + filled, 0, bytes - filled);
            return false;
        }
        // Fetched after Refill, because Refill can switch Pending() from pending_ to held_.
        const std::vector<uint8_t>& pending = Pending();
        const size_t taken = std::min(bytes - filled, pending.size() - pendingAt_);
        std::memcpy(out + filled, pending.data() + pendingAt_, taken);
        pendingAt_ += taken;
        filled += taken;
    }
    return true;
}

bool TFallbackSource::Refill(std::string& error) {
    // When the held pass loops, this reset alone sends Read back to the pass's first byte.
    pendingAt_ = 0;
    if (loopingHeld_) {
        return true;
    }
    std::string reason;
    // Comparing the rewind count before and after Next tells whether the frame just decoded begins
    // a new pass.
    const uint64_t rewinds = decoder_.Rewinds();
    const AVFrame* frame = decoder_.Next(reason);
    pending_.clear();
    if (frame == nullptr || !resampler_.Convert(*frame, pending_, reason)) {
        return Fail(reason, error);
    }
    Hold(decoder_.Rewinds() != rewinds);
    return true;
}

void TFallbackSource::Hold(bool passBegins) {
    // Holding starts only at a rewind, so the first pass is never held and held_ gets a later pass
    // whose start was decoded like every other.
    if (passBegins) {
        if (holding_ && !held_.empty()) {
            // The frame just decoded begins the pass that was held: the
            // loop goes on from the held copy of it.
            loopingHeld_ = true;
            pending_.clear();
            return;
        }
        held_.clear();
        holding_ = true;
    }
    if (!holding_) {
        return;
    }
    // Example: with 3.9 MiB held, a 200 KiB frame goes past the 4 MiB limit, so holding stops and
    // held_'s memory is freed; the next rewind tries again.
    if (held_.size() + pending_.size() > kMaxHeldBytes) {
        // Too long to hold: it loops by decoding.
        holding_ = false;
        held_.clear();
        held_.shrink_to_fit();
        return;
    }
    held_.insert(held_.end(), pending_.begin(), pending_.end());
}

bool TFallbackSource::Fail(const std::string& reason, std::string& error) {
    Close();
    // The path is empty only when Fail runs before Open has set it.
    error = path_.empty() ? reason : path_ + ": " + reason;
    return false;
}

}  // namespace brivanta::audio
