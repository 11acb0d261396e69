/*
 * Records PCM from a chosen input device through the wave back end. Start checks the format, opens
 * and starts the stream; Poll pumps it, hands each finished buffer in queue order to OnData,
 * measures peaks and tops the queue up to blockCount_ newly made buffers. Stop resets the device
 * and drops every queued buffer. busy_ keeps Poll from running twice at once, and active_ is
 * checked again after the handler, which may have stopped the capture.
 */
#include "server/capture/WCapture.h"

#include <algorithm>
#include <exception>

#include "audio/PcmPeaks.h"

namespace brivanta::server {

TWaveCapture::TWaveCapture(audio::IWaveBackend& backend, LogEvent log)
    : backend_(backend), log_(std::move(log)) {
    RefreshDevices();
    // With the default BlockSize 4096: 44100 / 4096 = 10, plus 1, gives 11 buffers.
    SetQueueLength(44100);
    // Without devices the index is -1, and Start then returns -1.
    deviceIndex_ = devices_.empty() ? -1 : 0;
}

TWaveCapture::~TWaveCapture() {
    Stop();
}

void TWaveCapture::RefreshDevices() {
    devices_ = audio::ListUsableDevices(backend_, audio::WaveDirection::Input,
                                        audio::DeviceNameForm::Trimmed);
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
        // A BlockSize of 0 or less keeps the previous count.
        blockCount_ = bytes / BlockSize + 1;
    }
}

int TWaveCapture::Start() {
    if (active_ || deviceIndex_ < 0 || deviceIndex_ >= DeviceCount() || BlockSize <= 0) {
        return -1;
    }
    const int32_t deviceId = devices_[static_cast<size_t>(deviceIndex_)].id;
    const auto channels = static_cast<uint16_t>(Mono != 0 ? 1 : 2);
    // A negative rate is clamped to 0 before the format is built.
    const common::WaveFormatEx format = common::MakePcmFormat(
        static_cast<uint32_t>(std::max(SamplesPerSec, 0)), channels, BitsPerSample);
    // The format is queried first, so a refused format fails before any stream is opened.
    if (const int query = backend_.QueryFormat(audio::WaveDirection::Input, deviceId, format);
        query != 0) {
        return query;
    }
    std::unique_ptr<audio::IWaveStream> stream;
    if (const int open = backend_.Open(audio::WaveDirection::Input, deviceId, format, stream);
        open != 0) {
        return open;
    }
    // Recording starts before any buffer is queued; the first poll queues them.
    if (const int start = stream->Start(); start != 0) {
        return start;  // the stream closes as it goes
    }
    handle_ = std::move(stream);
    queue_.clear();
    active_ = true;
    return 0;
}

int TWaveCapture::Stop() {
    if (!active_) {
        return 0;
    }
    active_ = false;
    // The device is reset while the buffers it was given still exist; only then are they freed.
    handle_->Reset();
    queue_.clear();  // recorded data not yet delivered is dropped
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
            // A handler may have stopped the capture, which releases handle_; refilling is then
            // skipped.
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

void TWaveCapture::Deliver() {
    // Taken out first, so that a handler may even stop the capture.
    std::vector<std::unique_ptr<audio::WaveBuffer>> filled;
    // Only finished buffers leave, and erase keeps the rest in order, so blocks reach OnData in
    // recording order.
    for (auto it = queue_.begin(); it != queue_.end();) {
        if ((*it)->IsFinished()) {
            filled.push_back(std::move(*it));
            it = queue_.erase(it);
        } else {
            ++it;
        }
    }
    bool first = true;
    for (const std::unique_ptr<audio::WaveBuffer>& buffer : filled) {
        const auto recorded =
            static_cast<int32_t>(std::min<size_t>(buffer->bytesUsed, buffer->data.size()));
        // Example: recorded 4096 and the handler sets 5000: the clamp below measures 4096 bytes;
        // at -3 it measures none.
        int32_t size = recorded;
        if (OnData) {
            OnData(*this, buffer->data.data(), size);
        }
        if (!active_) {
            // The undelivered buffers in filled are freed when it goes out of scope.
            return;
        }
        // A handler may only shorten the block; never measure past what was recorded.
        MeasureBlock(buffer->data.data(), std::clamp(size, 0, recorded), first);
        first = false;
    }
}

void TWaveCapture::Refill() {
    // BlockSize may change while recording; it applies to the buffers queued from now on.
    while (BlockSize > 0 && static_cast<int32_t>(queue_.size()) < blockCount_) {
        queue_.push_back(std::make_unique<audio::WaveBuffer>(static_cast<size_t>(BlockSize)));
        if (handle_->AddBuffer(*queue_.back()) != 0) {
            queue_.pop_back();
            return;  // tried again at the next poll
        }
    }
}

void TWaveCapture::MeasureBlock(const uint8_t* data, int32_t size, bool first) {
    const audio::PcmPeaks peaks = audio::MeasurePcmPeaks(data, size, BitsPerSample, Mono != 0);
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

audio::WaveDeviceCounters TWaveCapture::DeviceCounters() const {
    return handle_ ? handle_->Counters() : audio::WaveDeviceCounters{};
}

}  // namespace brivanta::server
