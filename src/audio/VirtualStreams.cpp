/*
 * Implements the virtual input and output streams and the pacer that times them. TDevicePacer
 * turns the milliseconds since Restart into a frame count, so each Advance, run from AddBuffer or
 * Pump, handles exactly the frames the clock has produced since the last one: the input records
 * its source into the front buffer or skips it when none is queued, and the output plays the front
 * buffer into the optional WAV writer or jumps ahead when dry. Start must come before anything is
 * handled; Reset stops the stream and drops its queue.
 */
#include "audio/VirtualStreams.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace brivanta::audio {
namespace {

// Frames rendered at once, which bounds the scratch memory.
constexpr int64_t kChunkFrames = 4096;

size_t FrameBytes(const common::TWaveFormatEx& format) {
    return format.nBlockAlign;
}

size_t BufferBytes(const TWaveBuffer& buffer) {
    return std::min<size_t>(buffer.bytesUsed, buffer.data.size());
}

}  // namespace

// skewScale_ holds 1e6 + ppm, so +100 ppm scales the rate by 1000100/1000000.
TDevicePacer::TDevicePacer(common::IClock& clock, uint32_t sampleRate, double skewPpm)
    : clock_(clock), sampleRate_(sampleRate), skewScale_(1.0e6L + skewPpm) {}

int64_t TDevicePacer::FramesAt(int64_t elapsedMs) const {
    // Divided last, so that whole results come out exact.
    return static_cast<int64_t>(
        std::floor(static_cast<long double>(elapsedMs) * sampleRate_ * skewScale_ / 1.0e9L));
}

int64_t TDevicePacer::FramesDue() const {
    return FramesAt(std::max<int64_t>(0, clock_.NowMs() - startMs_));
}

int64_t TDevicePacer::MsUntil(int64_t frames) const {
    // The inverse of FramesAt, then stepped to the first millisecond at which
    // FramesAt itself reaches the count, whatever the rounding.
    auto elapsedMs = static_cast<int64_t>(
        std::ceil(static_cast<long double>(frames) * 1.0e9L / (sampleRate_ * skewScale_)));
    // Example: 480 frames at 48000 Hz and no skew give an estimate of 10 ms; FramesAt(9) is 432
    // and FramesAt(10) is 480, so neither loop moves it.
    while (elapsedMs > 0 && FramesAt(elapsedMs - 1) >= frames) {
        --elapsedMs;
    }
    while (FramesAt(elapsedMs) < frames) {
        ++elapsedMs;
    }
    return std::max<int64_t>(0, startMs_ + elapsedMs - clock_.NowMs());
}

TVirtualInputStream::TVirtualInputStream(common::IClock& clock, const common::TWaveFormatEx& format,
                                         double skewPpm, std::unique_ptr<IVirtualSource> source)
    : format_(format), pacer_(clock, format.nSamplesPerSec, skewPpm), source_(std::move(source)) {}

int TVirtualInputStream::Start() {
    pacer_.Restart();
    framesHandled_ = 0;
    started_ = true;
    return 0;
}

int TVirtualInputStream::AddBuffer(TWaveBuffer& buffer) {
    // Time that passed with no buffer queued is lost before this one is used.
    Advance();
    // bytesUsed stays 0 until the buffer is finished, when it becomes the recorded length; a
    // refused push is reported as kNoMemory.
    buffer.bytesUsed = 0;
    if (!queue_.Push(&buffer)) {
        return wave_error::kNoMemory;
    }
    everQueued_ = true;
    return 0;
}

// Buffers are dropped without being marked finished and the source keeps its position; Start is
// needed before anything is recorded again.
int TVirtualInputStream::Reset() {
    started_ = false;
    while (queue_.Front() != nullptr) {
        queue_.Pop();
    }
    fill_ = 0;
    return 0;
}

int64_t TVirtualInputStream::MsUntilNextBuffer() {
    const TWaveBuffer* front = queue_.Front();
    if (!started_ || front == nullptr) {
        return kNotKnown;
    }
    // The front buffer is finished once no further frame fits.
    const auto framesLeft =
        static_cast<int64_t>((front->data.size() - fill_) / FrameBytes(format_));
    return pacer_.MsUntil(framesHandled_ + framesLeft);
}

void TVirtualInputStream::Advance() {
    if (!started_) {
        return;
    }
    const size_t frameBytes = FrameBytes(format_);
    int64_t pending = pacer_.FramesDue() - framesHandled_;
    while (pending > 0) {
        TWaveBuffer* front = queue_.Front();
        if (front == nullptr) {
            // Counted once per dry spell and only after a first buffer was queued, so the time
            // before the first AddBuffer is no overrun.
            if (everQueued_ && !overrunning_) {
                ++counters_.overruns;
            }
            overrunning_ = true;
            Drop(pending);
            return;
        }
        overrunning_ = false;
        TWaveBuffer& buffer = *front;
        buffer.TryClaim();
        const int64_t room = static_cast<int64_t>((buffer.data.size() - fill_) / frameBytes);
        const int64_t frames = std::min(pending, room);
        Record(buffer, frames);
        pending -= frames;
        // A buffer whose size is not a multiple of the frame size is finished with its trailing
        // bytes unused.
        if (buffer.data.size() - fill_ < frameBytes) {
            buffer.bytesUsed = static_cast<uint32_t>(fill_);
            buffer.MarkFinished();
            queue_.Pop();
            fill_ = 0;
        }
    }
}

void TVirtualInputStream::Render(int64_t frames) {
    scratch_.resize(static_cast<size_t>(frames) * format_.nChannels);
    source_->Render(scratch_.data(), static_cast<size_t>(frames));
}

void TVirtualInputStream::Record(TWaveBuffer& buffer, int64_t frames) {
    for (int64_t done = 0; done < frames;) {
        const int64_t chunk = std::min(kChunkFrames, frames - done);
        Render(chunk);
        uint8_t* out = buffer.data.data() + fill_;
        if (format_.wBitsPerSample == 8) {
            for (size_t i = 0; i < scratch_.size(); ++i) {
                // 8-bit PCM is unsigned: the top byte is offset by 128, so -32768 becomes 0 and
                // 32767 becomes 255.
                out[i] = static_cast<uint8_t>((scratch_[i] >> 8) + 128);
            }
        } else {
            std::memcpy(out, scratch_.data(), scratch_.size() * sizeof(int16_t));
        }
        fill_ += static_cast<size_t>(chunk) * FrameBytes(format_);
        done += chunk;
    }
    framesHandled_ += frames;
}

void TVirtualInputStream::Drop(int64_t frames) {
    source_->Skip(static_cast<size_t>(frames));
    framesHandled_ += frames;
}

TVirtualOutputStream::TVirtualOutputStream(common::IClock& clock,
                                           const common::TWaveFormatEx& format, double skewPpm,
                                           std::unique_ptr<TWavWriter> writer,
                                           std::atomic<bool>* inUse, DeviceLog log)
    : format_(format),
      pacer_(clock, format.nSamplesPerSec, skewPpm),
      writer_(std::move(writer)),
      inUse_(inUse),
      log_(std::move(log)) {}

TVirtualOutputStream::~TVirtualOutputStream() {
    if (inUse_ != nullptr) {
        inUse_->store(false);
    }
}

int TVirtualOutputStream::Start() {
    pacer_.Restart();
    framesHandled_ = 0;
    started_ = true;
    return 0;
}

int TVirtualOutputStream::AddBuffer(TWaveBuffer& buffer) {
    // An output that ran dry starts the new block now, not in the past.
    Advance();
    queue_.push_back(&buffer);
    return 0;
}

int TVirtualOutputStream::Reset() {
    started_ = false;
    playing_ = false;
    queue_.clear();
    position_ = 0;
    return 0;
}

void TVirtualOutputStream::Advance() {
    if (!started_) {
        return;
    }
    const int64_t due = pacer_.FramesDue();
    while (framesHandled_ < due) {
        if (queue_.empty()) {
            // An underrun is counted only when the queue empties after audio was played;
            // framesHandled_ then jumps to due, so the next buffer starts at once instead of
            // catching up the dry time.
            if (playing_) {
                ++counters_.underruns;
            }
            playing_ = false;
            framesHandled_ = due;
            return;
        }
        TWaveBuffer& buffer = *queue_.front();
        // framesHandled_ is not moved, so the owed frames are played once a later claim succeeds.
        if (!buffer.TryClaim()) {
            return;  // being rewritten by its owner; played at the next pump
        }
        framesHandled_ += Play(buffer, due - framesHandled_);
        // A buffer with bytesUsed 0 plays nothing and is finished at once.
        if (BufferBytes(buffer) - position_ < FrameBytes(format_)) {
            buffer.MarkFinished();
            queue_.pop_front();
            position_ = 0;
        }
    }
}

int64_t TVirtualOutputStream::Play(TWaveBuffer& buffer, int64_t frames) {
    const size_t frameBytes = FrameBytes(format_);
    const int64_t available = static_cast<int64_t>((BufferBytes(buffer) - position_) / frameBytes);
    const int64_t played = std::min(frames, available);
    if (played > 0) {
        playing_ = true;
        Write(buffer.data.data() + position_, static_cast<size_t>(played) * frameBytes);
        position_ += static_cast<size_t>(played) * frameBytes;
    }
    return played;
}

void TVirtualOutputStream::Write(const uint8_t* data, size_t bytes) {
    if (!writer_) {
        return;
    }
    if (format_.wBitsPerSample == 8) {
        scratch_.resize(bytes);
        for (size_t i = 0; i < bytes; ++i) {
            // Unsigned 8-bit samples become signed 16-bit: 0 becomes -32768, 128 becomes 0, 255
            // becomes 32512.
            scratch_[i] = static_cast<int16_t>((data[i] - 128) * 256);
        }
    } else {
        scratch_.resize(bytes / 2);
        std::memcpy(scratch_.data(), data, scratch_.size() * sizeof(int16_t));
    }
    // After a failed append the writer is dropped, so the message is logged once and later writes
    // return early, while pacing and finishing of buffers go on.
    if (!writer_->Append(scratch_.data(), scratch_.size())) {
        if (log_) {
            log_("Virtual WAV output: cannot write the file any more; the rest is discarded");
        }
        writer_.reset();
    }
}

}  // namespace brivanta::audio
