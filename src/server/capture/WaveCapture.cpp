/*
 * Records PCM from a chosen input device and keeps every buffer in one of three lists: queue_ at
 * the device, filled_ being delivered, spare_ waiting to be handed over again. Poll pumps the
 * stream, moves finished buffers to filled_, passes each to OnData and measures its peaks,
 * recycles them to spare_ and refills queue_ up to blockCount_ from spare_. Start hands the buffer
 * signal to the new stream, SetBufferSignal also to a running one; Stop resets the device and
 * recycles the queue.
 */
#include "server/capture/WaveCapture.h"

#include <algorithm>
#include <exception>

#include "audio/PcmPeaks.h"

namespace brivanta::server {

TWaveCapture::TWaveCapture(audio::IWaveBackend& backend, LogEvent log)
    : backend_(backend), log_(std::move(log)) {
    RefreshDevices();
    // 44100 / 4096 = 10, plus 1: 11 buffers at the default BlockSize.
    SetQueueLength(44100);
    deviceIndex_ = devices_.empty() ? -1 : 0;
}

TWaveCapture::~TWaveCapture() {
    Stop();
}

void TWaveCapture::RefreshDevices() {
    devices_ = audio::ListUsableDevices(backend_, audio::TWaveDirection::Input,
                                        audio::TDeviceNameForm::Trimmed);
}

std::string TWaveCapture::DeviceName(int32_t position) const {
    if (position < 0 || position >= DeviceCount()) {
        return {};
    }
    return devices_[static_cast<size_t>(position)].name;
}

void TWaveCapture::SelectDevice(int32_t position) {
    if (position >= 0 && position < DeviceCount()) {
        deviceIndex_ = position;
    }
}

void TWaveCapture::SetQueueLength(int32_t bytes) {
    if (BlockSize > 0) {
        blockCount_ = bytes / BlockSize + 1;
    }
}

int TWaveCapture::Start() {
    if (active_ || deviceIndex_ < 0 || deviceIndex_ >= DeviceCount() || BlockSize <= 0) {
        return -1;
    }
    const int32_t deviceId = devices_[static_cast<size_t>(deviceIndex_)].id;
    const auto channels = static_cast<uint16_t>(Mono != 0 ? 1 : 2);
    const common::TWaveFormatEx format = common::MakePcmFormat(
        static_cast<uint32_t>(std::max(SamplesPerSec, 0)), channels, BitsPerSample);
    if (const int query = backend_.QueryFormat(audio::TWaveDirection::Input, deviceId, format);
        query != 0) {
        return query;
    }
    std::unique_ptr<audio::IWaveStream> stream;
    if (const int open = backend_.Open(audio::TWaveDirection::Input, deviceId, format, stream);
        open != 0) {
        return open;
    }
    // The signal is set before Start, so the device can raise it for the very first buffer.
    stream->SetBufferSignal(bufferSignal_);
    // Recording starts before any buffer is queued; the first poll queues them.
    if (const int start = stream->Start(); start != 0) {
        return start;  // the stream closes as it goes
    }
    handle_ = std::move(stream);
    active_ = true;
    return 0;
}

int TWaveCapture::Stop() {
    if (!active_) {
        return 0;
    }
    active_ = false;
    handle_->Reset();
    // The buffers are recycled only after the device has been reset.
    Recycle(queue_);  // recorded data not yet delivered is dropped
    handle_.reset();
    peakLeft_ = 0;
    peakRight_ = 0;
    return 0;
}

void TWaveCapture::Poll() {
    // exchange returns the old value, so a Poll entered while another runs returns at once.
    if (busy_.exchange(true)) {
        return;
    }
    if (active_) {
        try {
            handle_->Pump();
            Deliver();
            if (active_) {
                Refill();
            }
        } catch (const std::exception& error) {
            if (log_) {
                log_(std::string("Capture poll failed: ") + error.what());
            }
        } catch (...) {
            if (log_) {
                log_("Capture poll failed");
            }
        }
    }
    busy_ = false;
}

void TWaveCapture::SetBufferSignal(audio::TBufferSignal* signal) {
    bufferSignal_ = signal;
    // The pointer is kept, so the next Start hands it on; a running stream gets it at once.
    if (active_) {
        handle_->SetBufferSignal(signal);
    }
}

int64_t TWaveCapture::MsUntilNextBuffer() {
    return active_ ? handle_->MsUntilNextBuffer() : kNotKnown;
}

// filled_ still holds buffers when an exception left the last Deliver before its final Recycle;
// those are recycled, not delivered.
void TWaveCapture::Deliver() {
    // What a failed poll left undelivered is dropped.
    Recycle(filled_);
    // Taken out first, so that a handler may even stop the capture.
    TakeFinished();
    bool first = true;
    for (const std::unique_ptr<audio::TWaveBuffer>& buffer : filled_) {
        const auto recorded =
            static_cast<int32_t>(std::min<size_t>(buffer->bytesUsed, buffer->data.size()));
        int32_t size = recorded;
        if (OnData) {
            OnData(*this, buffer->data.data(), size);
        }
        if (!active_) {
            // break, not return, so the Recycle below still runs and the buffers go back to
            // spare_.
            break;
        }
        // A handler may only shorten the block; never measure past what was recorded.
        MeasureBlock(buffer->data.data(), std::clamp(size, 0, recorded), first);
        first = false;
    }
    Recycle(filled_);
}

void TWaveCapture::TakeFinished() {
    // Compacts in place. Example: queue F, A, F, B (F finished): both F go to filled_, A moves to
    // slot 0, B to slot 1, and the queue is cut to 2.
    size_t kept = 0;
    for (size_t i = 0; i < queue_.size(); ++i) {
        if (queue_[i]->IsFinished()) {
            filled_.push_back(std::move(queue_[i]));
        } else if (kept != i) {
            queue_[kept++] = std::move(queue_[i]);
        } else {
            ++kept;
        }
    }
    queue_.resize(kept);
}

void TWaveCapture::Recycle(BufferList& buffers) {
    for (std::unique_ptr<audio::TWaveBuffer>& buffer : buffers) {
        buffer->Recycle();
        spare_.push_back(std::move(buffer));
    }
    // Removes the null pointers the moves left behind.
    buffers.clear();
}

void TWaveCapture::Refill() {
    // BlockSize may change while recording; it applies to the buffers queued from now on.
    while (BlockSize > 0 && static_cast<int32_t>(queue_.size()) < blockCount_) {
        queue_.push_back(SpareBuffer());
        if (handle_->AddBuffer(*queue_.back()) != 0) {
            // A refused buffer goes back to spare_ rather than being freed, and the refill stops.
            spare_.push_back(std::move(queue_.back()));
            queue_.pop_back();
            return;  // tried again at the next poll
        }
    }
}

std::unique_ptr<audio::TWaveBuffer> TWaveCapture::SpareBuffer() {
    const auto size = static_cast<size_t>(BlockSize);
    if (spare_.empty()) {
        return std::make_unique<audio::TWaveBuffer>(size);
    }
    std::unique_ptr<audio::TWaveBuffer> buffer = std::move(spare_.back());
    spare_.pop_back();
    // Example: a buffer last used at 8192 bytes keeps that capacity when BlockSize drops to 4096.
    buffer->data.resize(size);  // within its capacity unless the block size grew
    return buffer;
}

void TWaveCapture::MeasureBlock(const uint8_t* data, int32_t size, bool first) {
    const audio::TPcmPeaks peaks = audio::MeasurePcmPeaks(data, size, BitsPerSample, Mono != 0);
    // The first block of a poll replaces the peaks; later ones only raise them, so the peaks are
    // that poll's maximum.
    if (first) {
        peakLeft_ = peaks.left;
        peakRight_ = peaks.right;
    } else {
        peakLeft_ = std::max(peakLeft_.load(), peaks.left);
        peakRight_ = std::max(peakRight_.load(), peaks.right);
    }
}

double TWaveCapture::LevelLeftDb() const {
    return audio::PeakToDb(PeakLeft(), BitsPerSample);
}

double TWaveCapture::LevelRightDb() const {
    return audio::PeakToDb(PeakRight(), BitsPerSample);
}

audio::TWaveDeviceCounters TWaveCapture::DeviceCounters() const {
    return handle_ ? handle_->Counters() : audio::TWaveDeviceCounters{};
}

}  // namespace brivanta::server
