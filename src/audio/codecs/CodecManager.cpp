#include "audio/codecs/CodecManager.h"

#include "audio/codecs/AvLog.h"
#include "audio/codecs/CodecStreams.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace brivanta::audio::codecs {
namespace {

using common::WaveFormatEx;

bool IsPcm16(const WaveFormatEx& format) {
    return format.wFormatTag == kTagPcm && format.wBitsPerSample == 16;
}

// What a decoder puts out: 16-bit PCM, or 8-bit PCM for an 8-bit player.
bool IsDecodedPcm(const WaveFormatEx& format) {
    return format.wFormatTag == kTagPcm &&
           (format.wBitsPerSample == 16 || format.wBitsPerSample == 8);
}

bool SameSignal(const WaveFormatEx& a, const WaveFormatEx& b) {
    return a.nSamplesPerSec == b.nSamplesPerSec && a.nChannels == b.nChannels;
}

std::vector<msacm::DriverId> AllIds() {
    std::vector<msacm::DriverId> ids;
    for (size_t i = 0; i < AllDrivers().size(); ++i) {
        ids.push_back(static_cast<msacm::DriverId>(i + 1));
    }
    return ids;
}

}  // namespace

bool LibavcodecHas(const std::string& name, bool encode) {
    return (encode ? avcodec_find_encoder_by_name(name.c_str())
                   : avcodec_find_decoder_by_name(name.c_str())) != nullptr;
}

CodecManager::CodecManager(CodecPresence present) : present_(std::move(present)) {
    // libavcodec reports failures through return codes too; its messages
    // reach the program's log, thinned, never the console.
    InstallAvLogCallback();
}

int CodecManager::Metrics(uint32_t metric, uint32_t& value) {
    if (metric != msacm::ACM_METRIC_MAX_SIZE_FORMAT) {
        return msacm::MMSYSERR_NOTSUPPORTED;
    }
    value = kMaxFormatSize;
    return msacm::MMSYSERR_NOERROR;
}

std::vector<msacm::DriverId> CodecManager::EnumDrivers() {
    return AllIds();
}

const CodecDriver* CodecManager::Driver(msacm::DriverId id) const {
    const auto& drivers = AllDrivers();
    return id >= 1 && id <= drivers.size() ? &drivers[id - 1] : nullptr;
}

bool CodecManager::Converts(const DriverFormat& format, bool encode) const {
    return present_(encode ? format.setup.encoderName : format.setup.decoderName, encode);
}

int CodecManager::DriverDetails(msacm::DriverId id, std::string& longName) {
    const CodecDriver* driver = Driver(id);
    if (driver == nullptr) {
        return msacm::MMSYSERR_INVALHANDLE;
    }
    longName = driver->name;
    return msacm::MMSYSERR_NOERROR;
}

int CodecManager::DriverOpen(msacm::DriverId id, msacm::DriverHandle& handle) {
    if (Driver(id) == nullptr) {
        return msacm::MMSYSERR_INVALHANDLE;
    }
    handle.id = id;
    return msacm::MMSYSERR_NOERROR;
}

void CodecManager::DriverClose(msacm::DriverHandle) {}

int CodecManager::FormatEnum(const msacm::FormatBytes& pcm, uint32_t,
                             const std::function<void(const msacm::FormatDetails&)>& onFormat) {
    WaveFormatEx source;
    if (!msacm::DecodeFormat(pcm, source)) {
        return msacm::MMSYSERR_INVALPARAM;
    }
    if (!IsDecodedPcm(source)) {
        return msacm::MMSYSERR_NOERROR;  // drivers work with 16-bit and 8-bit PCM only
    }
    for (msacm::DriverId id : AllIds()) {
        for (const DriverFormat& format :
             Driver(id)->formats(source.nSamplesPerSec, source.nChannels)) {
            // The direction is not known here: the suggestion checks it.
            if (!Converts(format, true) && !Converts(format, false)) {
                continue;
            }
            onFormat({id, format.index, format.format.wFormatTag, format.name,
                      msacm::EncodeFormat(format.format, format.extra)});
        }
    }
    return msacm::MMSYSERR_NOERROR;
}

std::optional<DriverFormat> CodecManager::Find(msacm::DriverId driver,
                                               const WaveFormatEx& description, bool encode) const {
    for (msacm::DriverId id : AllIds()) {
        if (driver != 0 && id != driver) {
            continue;
        }
        for (DriverFormat& format :
             Driver(id)->formats(description.nSamplesPerSec, description.nChannels)) {
            const WaveFormatEx& f = format.format;
            if (f.wFormatTag == description.wFormatTag &&
                f.wBitsPerSample == description.wBitsPerSample &&
                f.nAvgBytesPerSec == description.nAvgBytesPerSec && Converts(format, encode)) {
                return std::move(format);
            }
        }
    }
    return std::nullopt;
}

int CodecManager::FormatSuggest(msacm::DriverHandle driver, const msacm::FormatBytes& src,
                                msacm::FormatBytes& dst, uint32_t) {
    WaveFormatEx source;
    WaveFormatEx target;
    if (!msacm::DecodeFormat(src, source) || !msacm::DecodeFormat(dst, target)) {
        return msacm::MMSYSERR_INVALPARAM;
    }
    if (driver.id != 0 && Driver(driver.id) == nullptr) {
        return msacm::MMSYSERR_INVALHANDLE;
    }
    if (IsPcm16(source)) {
        for (msacm::DriverId id : AllIds()) {
            if (driver.id != 0 && id != driver.id) {
                continue;
            }
            for (const DriverFormat& format :
                 Driver(id)->formats(source.nSamplesPerSec, source.nChannels)) {
                if (format.format.wFormatTag == target.wFormatTag && Converts(format, true)) {
                    dst = msacm::EncodeFormat(format.format, format.extra);
                    return msacm::MMSYSERR_NOERROR;
                }
            }
        }
    }
    if (target.wFormatTag == kTagPcm && Find(driver.id, source, false)) {
        dst =
            msacm::EncodeFormat(common::MakePcmFormat(source.nSamplesPerSec, source.nChannels, 16));
        return msacm::MMSYSERR_NOERROR;
    }
    return msacm::ACMERR_NOTPOSSIBLE;
}

int CodecManager::StreamOpen(std::unique_ptr<msacm::IStream>& stream, msacm::DriverHandle driver,
                             const msacm::FormatBytes& src, const msacm::FormatBytes& dst,
                             uint32_t) {
    WaveFormatEx source;
    WaveFormatEx target;
    if (!msacm::DecodeFormat(src, source) || !msacm::DecodeFormat(dst, target)) {
        return msacm::MMSYSERR_INVALPARAM;
    }
    if (driver.id != 0 && Driver(driver.id) == nullptr) {
        return msacm::MMSYSERR_INVALHANDLE;
    }
    if (!SameSignal(source, target)) {
        return msacm::ACMERR_NOTPOSSIBLE;  // no resampling or channel mixing here
    }
    if (IsPcm16(source)) {
        if (const auto format = Find(driver.id, target, true)) {
            return EncoderStream::Open(format->setup, source, target, stream);
        }
    } else if (IsDecodedPcm(target)) {
        if (const auto format = Find(driver.id, source, false)) {
            return DecoderStream::Open(format->setup, source, target, stream);
        }
    }
    return msacm::ACMERR_NOTPOSSIBLE;
}

}  // namespace brivanta::audio::codecs

namespace brivanta::audio::msacm {

std::shared_ptr<IAcm> CreateCodecLayer() {
    return std::make_shared<codecs::CodecManager>();
}

}  // namespace brivanta::audio::msacm
