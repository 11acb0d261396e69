/*
 * Shows several back ends as one numbering. Devices adds the part's position times kIdsPerPart to
 * each part's own number. PartOf and the remainder turn a combined number back into the part and
 * its local number for QueryFormat and Open.
 */
#include "audio/SystemDevices.h"

#include "audio/PortAudioDevices.h"
#include "audio/VirtualDevices.h"

namespace brivanta::audio {

TCombinedBackend::TCombinedBackend(std::vector<std::unique_ptr<IWaveBackend>> parts)
    : parts_(std::move(parts)) {}

IWaveBackend* TCombinedBackend::PartOf(int32_t deviceId) const {
    // Example: id 65538 maps to part 1 and local id 2. A negative id, or one past the last part,
    // yields null, and the callers return kBadDeviceId.
    if (deviceId < 0 || static_cast<size_t>(deviceId / kIdsPerPart) >= parts_.size()) {
        return nullptr;
    }
    return parts_[static_cast<size_t>(deviceId / kIdsPerPart)].get();
}

std::vector<TWaveDeviceInfo> TCombinedBackend::Devices(TWaveDirection direction) {
    std::vector<TWaveDeviceInfo> devices;
    for (size_t part = 0; part < parts_.size(); ++part) {
        for (TWaveDeviceInfo info : parts_[part]->Devices(direction)) {
            // A part's number outside 0..65535 is dropped, since after the offset it would land in
            // another part's range.
            if (info.id >= 0 && info.id < kIdsPerPart) {
                info.id += static_cast<int32_t>(part) * kIdsPerPart;
                devices.push_back(std::move(info));
            }
        }
    }
    return devices;
}

int TCombinedBackend::QueryFormat(TWaveDirection direction, int32_t deviceId,
                                  const common::TWaveFormatEx& format) {
    IWaveBackend* part = PartOf(deviceId);
    return part != nullptr ? part->QueryFormat(direction, deviceId % kIdsPerPart, format)
                           : wave_error::kBadDeviceId;
}

int TCombinedBackend::Open(TWaveDirection direction, int32_t deviceId,
                           const common::TWaveFormatEx& format,
                           std::unique_ptr<IWaveStream>& stream) {
    IWaveBackend* part = PartOf(deviceId);
    return part != nullptr ? part->Open(direction, deviceId % kIdsPerPart, format, stream)
                           : wave_error::kBadDeviceId;
}

std::unique_ptr<IWaveBackend> MakeSystemBackend(common::IClock& clock, const DeviceLog& log) {
    std::vector<std::unique_ptr<IWaveBackend>> parts;
    // The order of the parts fixes the numbering. PortAudio devices keep numbers 0..65535, and the
    // virtual devices start at 65536.
    parts.push_back(std::make_unique<TPortAudioBackend>(clock, log));
    parts.push_back(
        std::make_unique<TVirtualBackend>(clock, TVirtualDeviceConfig::FromEnvironment(log), log));
    return std::make_unique<TCombinedBackend>(std::move(parts));
}

}  // namespace brivanta::audio
