/*
 * Decodes an announced stream's blocks: Start tries each matching format item until one opens,
 * wires the codec's callbacks to Decoded and failure_, and sets the resampler's output. Decode
 * feeds a payload to Convert, and Decoded wraps each piece of 16-bit PCM as an AVFrame, resamples
 * it into converted_ and passes it to the sink. Failures reported by the codec or the resampler
 * are collected in failure_ while Convert runs, and Decode checks that field afterwards.
 */
#include "server/fallback/StreamDecoder.h"

extern "C" {
#include <libavutil/samplefmt.h>
}

namespace brivanta::server {

namespace {

// The decoder's input buffer and the least it converts at once, as the
// client's decoder has them.
constexpr int kBufferBytes = 44100;
constexpr int kThresholdBytes = 512;

}  // namespace

TStreamDecoder::TStreamDecoder(Sink sink) : sink_(std::move(sink)) {}

TStreamDecoder::~TStreamDecoder() {
    Stop();
}

bool TStreamDecoder::Start(const protocol::TStreamParams& params,
                           const common::TWaveFormatEx& output, std::string& error) {
    // A repeated Start replaces the previous decoder and its callbacks.
    Stop();
    const int rate = static_cast<int>(params.format.nSamplesPerSec);
    // Any channel count other than 1 is opened as stereo.
    const int channels = params.format.nChannels == 1 ? 1 : 2;
    auto acm = std::make_unique<audio::TACM>(audio::TACM::kDecode, rate, channels, 0, true);
    acm->SetBufferSize(kBufferBytes);
    acm->SetThreshold(kThresholdBytes);
    const audio::TACMFormatItem* opened = nullptr;
    for (const audio::TACMFormatItem* item : acm->FindFormats(params.format)) {
        if (acm->Open(*item) == 0) {
            opened = item;
            break;
        }
    }
    if (opened == nullptr) {
        error = "no codec here decodes its stream (" + params.driverName + ", " +
                params.formatName + ")";
        return false;
    }
    // The callbacks capture this, which is why Stop clears them before closing.
    acm->OnHaveData = [this](audio::TACM&, const uint8_t* data, uint32_t size) {
        Decoded(data, size);
    };
    acm->OnError = [this](audio::TACM&, const std::string& text) { failure_ = text; };
    decoded_ = acm->PcmFormat();
    resampler_.SetOutput(static_cast<int32_t>(output.nSamplesPerSec), output.nChannels);
    // acm_ is set only after success, so Decoding() stays false after a failed Start.
    acm_ = std::move(acm);
    return true;
}

void TStreamDecoder::Stop() {
    if (acm_ && acm_->Active()) {
        acm_->OnHaveData = nullptr;  // the tail of a stopped stream is not wanted
        acm_->OnError = nullptr;
        acm_->Close();
    }
    acm_.reset();
}

bool TStreamDecoder::Decode(const uint8_t* data, size_t bytes, std::string& error) {
    if (!acm_) {
        error = "no decoder is open";
        return false;
    }
    // Cleared for each block, so an earlier failure does not fail this one.
    failure_.clear();
    acm_->Convert(data, bytes);
    if (!failure_.empty()) {
        error = failure_;
        // After this, Decode reports that no decoder is open until Start runs again.
        Stop();
        return false;
    }
    return true;
}

// The codec's 16-bit interleaved PCM, wrapped as a frame for the resampler.
void TStreamDecoder::Decoded(const uint8_t* data, size_t bytes) {
    // Two bytes per channel for 16-bit samples: in stereo, 1026 bytes give 256 frames, and the
    // trailing 2 bytes are ignored.
    const size_t frameBytes = size_t{decoded_.nChannels} * 2;
    // Once a piece of the current Convert has failed, any later pieces are dropped.
    if (!failure_.empty() || frameBytes == 0 || bytes < frameBytes) {
        return;
    }
    AVFrame frame{};
    frame.format = AV_SAMPLE_FMT_S16;
    frame.sample_rate = static_cast<int>(decoded_.nSamplesPerSec);
    av_channel_layout_default(&frame.ch_layout, decoded_.nChannels);
    frame.nb_samples = static_cast<int>(bytes / frameBytes);
    frame.data[0] = const_cast<uint8_t*>(data);  // read only by the resampler
    frame.extended_data = frame.data;
    // Clearing the vector keeps its capacity for the next piece.
    converted_.clear();
    // A failure is written to failure_, which Decode reports after Convert.
    if (!resampler_.Convert(frame, converted_, failure_)) {
        return;
    }
    if (!converted_.empty()) {
        sink_(converted_.data(), converted_.size());
    }
}

}  // namespace brivanta::server
