/*
 * Owns one output stream and a deque of queued blocks, each holding the volume-scaled device
 * buffer and an unscaled copy. Queue scales a block and hands it to the stream. Poll pumps the
 * stream, removes finished blocks, recomputes the buffered seconds and reports each played block
 * through OnBlockPlayed or peak metering. The copies let SetVolume rescale waiting blocks. The
 * byte counters cover blocks handed over but not yet removed by Poll, which UpdateBuffered relies
 * on between polls. Writes are accepted only after a successful Open; Close resets every counter.
 */
#include "client/playback/WPlayer.h"

#include <algorithm>

#include "audio/PcmPeaks.h"

namespace brivanta::client {

TWavePlayer::TWavePlayer(audio::IWaveBackend& backend) : backend_(backend) {
    ListDevices(audio::TDeviceNameForm::Trimmed);
    // -1 stands for no device, which Open refuses.
    currentDevice_ = devices_.empty() ? -1 : 0;
}

TWavePlayer::~TWavePlayer() {
    Close();
}

void TWavePlayer::ListDevices(audio::TDeviceNameForm form) {
    devices_ = audio::ListUsableDevices(backend_, audio::TWaveDirection::Output, form);
}

void TWavePlayer::RefreshDevices() {
    ListDevices(audio::TDeviceNameForm::AsReported);
}

std::string TWavePlayer::DeviceName(int32_t index) const {
    if (index < 0 || index >= DeviceCount()) {
        return {};
    }
    return devices_[static_cast<size_t>(index)].name;
}

void TWavePlayer::SelectDevice(int32_t index) {
    if (index >= 0 && index < DeviceCount()) {
        currentDevice_ = index;
    }
}

bool TWavePlayer::SelectByName(const std::string& name) {
    const int32_t index = IndexOfDevice(name);
    SelectDevice(index);
    return index >= 0;
}

int32_t TWavePlayer::IndexOfDevice(const std::string& name) const {
    return audio::FindDevice(devices_, name);
}

int TWavePlayer::Open() {
    if (active_ || currentDevice_ < 0 || currentDevice_ >= DeviceCount()) {
        return -1;
    }
    const int32_t deviceId = devices_[static_cast<size_t>(currentDevice_)].id;
    const common::TWaveFormatEx format = common::MakePcmFormat(
        static_cast<uint32_t>(std::max(SamplesPerSec, 0)), Channels, BitsPerSample);
    // The format is queried first, so an unsupported one returns the query's code without creating
    // a stream.
    if (const int query = backend_.QueryFormat(audio::TWaveDirection::Output, deviceId, format);
        query != 0) {
        return query;
    }
    std::unique_ptr<audio::IWaveStream> stream;
    if (const int open = backend_.Open(audio::TWaveDirection::Output, deviceId, format, stream);
        open != 0) {
        return open;
    }
    if (const int start = stream->Start(); start != 0) {
        return start;  // the stream closes as it goes
    }
    // The player's state changes only after Start has succeeded, so a failed Open leaves it closed
    // with its old queue and format.
    handle_ = std::move(stream);
    format_ = format;
    queue_.clear();
    active_ = true;
    return 0;
}

void TWavePlayer::Close() {
    active_ = false;
    if (handle_) {
        // The stream is reset before queue_ frees the buffers it was given.
        handle_->Reset();
    }
    queue_.clear();  // not reported
    queuedBytes_ = 0;
    queuedPrefillBytes_ = 0;
    peakLeft_ = 0;
    peakRight_ = 0;
    buffered_ = 0.0;
    prefillBuffered_ = 0.0;
    handle_.reset();
}

bool TWavePlayer::Write(const uint8_t* data, int32_t size) {
    return Queue(data, size, false);
}

bool TWavePlayer::WritePrefill(const uint8_t* data, int32_t size) {
    return Queue(data, size, true);
}

bool TWavePlayer::Queue(const uint8_t* data, int32_t size, bool prefill) {
    if (!active_ || data == nullptr || size <= 0) {
        return false;
    }
    UpdateBuffered();
    // The device buffer plus an unscaled copy of the input. SetVolume rescales from the copy, and
    // OnBlockPlayed receives it.
    QueuedBlock block{std::make_unique<audio::TWaveBuffer>(static_cast<size_t>(size)),
                      std::vector<uint8_t>(data, data + size), prefill};
    audio::ScalePcmVolume(data, block.header->data.data(), size, format_.wBitsPerSample, volume_);
    block.header->bytesUsed = static_cast<uint32_t>(size);
    queue_.push_back(std::move(block));
    // The header is held by unique_ptr, so the address handed to the device stays put however the
    // deque grows.
    if (handle_->AddBuffer(*queue_.back().header) != 0) {
        queue_.pop_back();  // the device refused it: the block is lost, nothing else changes
        return false;
    }
    // The counters grow only once the device has accepted the block.
    queuedBytes_ += static_cast<uint64_t>(size);
    queuedPrefillBytes_ += prefill ? static_cast<uint64_t>(size) : 0;
    UpdateBuffered();
    return true;
}

void TWavePlayer::Poll() {
    if (!active_) {
        return;
    }
    // Pump lets the stream mark finished buffers before the scan below.
    handle_->Pump();
    // Taken out first, so that a handler may write or even close the player.
    std::vector<QueuedBlock> played;
    uint64_t pending = 0;
    uint64_t prefill = 0;
    // Unlike UpdateBuffered, which stops at the first unfinished block, this removes every
    // finished block wherever it sits.
    for (auto it = queue_.begin(); it != queue_.end();) {
        if (it->header->IsFinished()) {
            played.push_back(std::move(*it));
            it = queue_.erase(it);
        } else {
            pending += it->header->bytesUsed;
            prefill += it->prefill ? it->header->bytesUsed : 0;
            ++it;
        }
    }
    // Rebuilt from the blocks that remain, so the counters match queue_ exactly after each poll.
    queuedBytes_ = pending;
    queuedPrefillBytes_ = prefill;
    buffered_ = BytesToSeconds(pending);
    prefillBuffered_ = BytesToSeconds(prefill);
    playedBlocks_ += played.size();
    // Only the first reported block restarts peak metering; the rest take the maximum. For
    // example, blocks peaking at 900 and 400 leave 900.
    bool first = true;
    for (QueuedBlock& block : played) {
        if (!active_) {
            return;  // closed by a handler: the rest is dropped unreported
        }
        ReportPlayed(block, first);
        first = false;
    }
}

void TWavePlayer::ReportPlayed(QueuedBlock& block, bool first) {
    const auto size = static_cast<int32_t>(block.copy.size());
    if (OnBlockPlayed) {
        OnBlockPlayed(*this, block.copy.data(), size, block.header->data.data());
    } else {
        MeasurePeaks(block.header->data.data(), size, first);
    }
}

void TWavePlayer::SetVolume(int32_t value) {
    volume_ = std::clamp(value, 0, 100);
    // With zero or one queued block nothing is rescaled; only later writes get the new volume.
    if (queue_.size() <= 1) {
        return;
    }
    // Queued blocks take the new volume at once; a block the device has
    // begun keeps the old one, so it is never changed under the device.
    for (QueuedBlock& block : queue_) {
        if (block.header->TryBeginRewrite()) {
            // Scaled again from the unscaled copy, so repeated volume changes do not compound.
            audio::ScalePcmVolume(block.copy.data(), block.header->data.data(),
                                  static_cast<int32_t>(block.copy.size()), format_.wBitsPerSample,
                                  volume_);
            block.header->EndRewrite();
        }
    }
}

void TWavePlayer::MeasurePeaks(const uint8_t* data, int32_t size, bool first) {
    // Uses the BitsPerSample and Channels properties, not the opened format_; a channel count of 1
    // is passed as the mono flag.
    const audio::TPcmPeaks peaks = audio::MeasurePcmPeaks(data, size, BitsPerSample, Channels == 1);
    peakLeft_ = first ? peaks.left : std::max(peakLeft_, peaks.left);
    peakRight_ = first ? peaks.right : std::max(peakRight_, peaks.right);
}

double TWavePlayer::LeftLevel() const {
    return audio::PeakToDb(peakLeft_, BitsPerSample);
}

double TWavePlayer::RightLevel() const {
    return audio::PeakToDb(peakRight_, BitsPerSample);
}

audio::TWaveDeviceCounters TWavePlayer::DeviceCounters() const {
    return handle_ ? handle_->Counters() : audio::TWaveDeviceCounters{};
}

// A device plays its buffers in the order they were handed over, so the
// finished ones since the last poll are at the front: the cost is theirs, not
// that of a queue of many seconds.
void TWavePlayer::UpdateBuffered() {
    uint64_t finished = 0;
    uint64_t finishedPrefill = 0;
    for (const QueuedBlock& block : queue_) {
        if (!block.header->IsFinished()) {
            break;
        }
        finished += block.header->bytesUsed;
        finishedPrefill += block.prefill ? block.header->bytesUsed : 0;
    }
    // finished never exceeds queuedBytes_: finished blocks stay in queue_, and are counted there,
    // until Poll removes them.
    buffered_ = BytesToSeconds(queuedBytes_ - finished);
    prefillBuffered_ = BytesToSeconds(queuedPrefillBytes_ - finishedPrefill);
}

double TWavePlayer::BytesToSeconds(uint64_t bytes) const {
    // Zero when the format has no byte rate. For example, 88200 bytes at 176400 bytes per second
    // is 0.5 s.
    return format_.nAvgBytesPerSec > 0 ? static_cast<double>(bytes) / format_.nAvgBytesPerSec : 0.0;
}

}  // namespace brivanta::client
