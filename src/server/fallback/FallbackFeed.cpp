/*
 * Holds the fallback's PCM source for the send pipeline. Read and CrossFade fill blocks from the
 * source and drop it at its first failure. TakeDueBlocks meters out whole blocks against the
 * clock, at the byte rate of the source's format, while pacing is on.
 */
#include "server/fallback/FallbackFeed.h"

#include <cmath>
#include <cstring>

namespace brivanta::server {

std::unique_ptr<audio::IPcmSource> TFallbackFeed::Install(
    std::unique_ptr<audio::IPcmSource> source) {
    // swap leaves the old source in the parameter, which is then handed back.
    source_.swap(source);
    return source;
}

bool TFallbackFeed::Read(uint8_t* data, size_t bytes, std::string& error) {
    if (!source_) {
        std::memset(data, 0, bytes);
        error = "no fallback is open";
        return false;
    }
    if (!source_->Read(data, bytes, error)) {
        // Once dropped, Ready turns false and every later Read gives silence with an error until a
        // source is installed.
        source_.reset();
        return false;
    }
    return true;
}

bool TFallbackFeed::CrossFade(uint8_t* data, size_t bytes, bool toFallback, std::string& error) {
    faded_.resize(bytes);
    if (!Read(faded_.data(), bytes, error)) {
        return false;
    }
    // Samples are 16-bit and are copied with memcpy. The fallback's share rises linearly from 0 at
    // the first sample to (n-1)/n at the last: with 4 samples it is 0, 0.25, 0.5 and 0.75, and
    // with toFallback false the shares run the other way.
    const size_t samples = bytes / 2;
    for (size_t i = 0; i < samples; ++i) {
        int16_t live = 0;
        int16_t fallback = 0;
        std::memcpy(&live, data + i * 2, 2);
        std::memcpy(&fallback, faded_.data() + i * 2, 2);
        const double share = static_cast<double>(i) / static_cast<double>(samples);
        const double in = toFallback ? share : 1.0 - share;
        const auto mixed = static_cast<int16_t>(std::lround(live * (1.0 - in) + fallback * in));
        std::memcpy(data + i * 2, &mixed, 2);
    }
    return true;
}

void TFallbackFeed::StartPacing(int64_t fromMs) {
    pacing_ = true;
    paceFromMs_ = fromMs;
    pacedBytes_ = 0;
}

int32_t TFallbackFeed::TakeDueBlocks(int64_t nowMs, int32_t blockBytes) {
    if (!pacing_ || !source_ || blockBytes <= 0) {
        return 0;
    }
    const common::TWaveFormatEx& format = source_->Format();
    const int64_t bytesPerSecond = int64_t{format.nSamplesPerSec} * format.nBlockAlign;
    // When the clock runs more than kMaxCatchUpMs ahead of what was made, the pace restarts 2000
    // ms back. At 44100 Hz stereo (176400 bytes per second), at most 352800 bytes fall due at
    // once.
    if (nowMs - paceFromMs_ > kMaxCatchUpMs + pacedBytes_ * 1000 / bytesPerSecond) {
        StartPacing(nowMs - kMaxCatchUpMs);
    }
    const int64_t dueBytes = (nowMs - paceFromMs_) * bytesPerSecond / 1000;
    // Only whole blocks are counted; the remainder stays due for the next call.
    const auto blocks = static_cast<int32_t>((dueBytes - pacedBytes_) / blockBytes);
    if (blocks <= 0) {
        return 0;
    }
    pacedBytes_ += int64_t{blocks} * blockBytes;
    return blocks;
}

}  // namespace brivanta::server
