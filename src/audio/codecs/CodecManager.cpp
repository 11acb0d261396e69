/*
 * Implements the codec layer's interface over the driver table, where a driver's id is its table
 * position plus one. No format catalogue is kept: each request rebuilds a driver's formats from
 * the rate and channel count it concerns, then filters them through the presence check given at
 * construction, which is the object's only state. The direction of a conversion follows from the
 * source. A 16-bit PCM source means encode, and any other source with a PCM target means decode.
 * FormatEnum and FormatSuggest describe conversions, while StreamOpen finds the matching format
 * and hands its setup to an encoder or decoder stream.
 */
#include "audio/codecs/CodecManager.h"

#include "audio/codecs/AvLog.h"
#include "audio/codecs/CodecStreams.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace brivanta::audio::codecs {
namespace {

using common::TWaveFormatEx;

// Encoders take only 16-bit PCM, so this test picks the encode direction in FormatSuggest and
// StreamOpen.
bool IsPcm16(const TWaveFormatEx& format) {
    return format.wFormatTag == kTagPcm && format.wBitsPerSample == 16;
}

// What a decoder puts out: 16-bit PCM, or 8-bit PCM for an 8-bit player.
bool IsDecodedPcm(const TWaveFormatEx& format) {
    return format.wFormatTag == kTagPcm &&
           (format.wBitsPerSample == 16 || format.wBitsPerSample == 8);
}

// Streams neither resample nor remix, so both ends must agree on rate and channels; tag and bit
// depth may differ.
bool SameSignal(const TWaveFormatEx& a, const TWaveFormatEx& b) {
    return a.nSamplesPerSec == b.nSamplesPerSec && a.nChannels == b.nChannels;
}

// Ids are one-based, so with three drivers this gives {1, 2, 3}, and id 0 is left free to mean any
// driver in Find, FormatSuggest and StreamOpen.
std::vector<msacm::DriverId> AllIds() {
    std::vector<msacm::DriverId> ids;
    for (size_t i = 0; i < AllDrivers().size(); ++i) {
        ids.push_back(static_cast<msacm::DriverId>(i + 1));
    }
    return ids;
}

}  // namespace

// The default presence check asks libavcodec's registry by codec name, so a format whose codec the
// build lacks is neither listed nor opened in that direction.
bool LibavcodecHas(const std::string& name, bool encode) {
    return (encode ? avcodec_find_encoder_by_name(name.c_str())
                   : avcodec_find_decoder_by_name(name.c_str())) != nullptr;
}

TCodecManager::TCodecManager(CodecPresence present) : present_(std::move(present)) {
    // libavcodec reports failures through return codes too; its messages
    // reach the program's log, thinned, never the console.
    InstallAvLogCallback();
}

// Answers only the largest format description size, which is kMaxFormatSize; every other metric is
// refused as not supported.
int TCodecManager::Metrics(uint32_t metric, uint32_t& value) {
    if (metric != msacm::ACM_METRIC_MAX_SIZE_FORMAT) {
        return msacm::MMSYSERR_NOTSUPPORTED;
    }
    value = kMaxFormatSize;
    return msacm::MMSYSERR_NOERROR;
}

std::vector<msacm::DriverId> TCodecManager::EnumDrivers() {
    return AllIds();
}

const TCodecDriver* TCodecManager::Driver(msacm::DriverId id) const {
    const auto& drivers = AllDrivers();
    // Subtracting one maps an id to its table slot: with four drivers, id 4 gives drivers[3],
    // while 0 and 5 give null, which callers report as a bad handle.
    return id >= 1 && id <= drivers.size() ? &drivers[id - 1] : nullptr;
}

bool TCodecManager::Converts(const TDriverFormat& format, bool encode) const {
    // Only the codec of the one direction asked for is checked, by the name in the format's setup.
    return present_(encode ? format.setup.encoderName : format.setup.decoderName, encode);
}

int TCodecManager::DriverDetails(msacm::DriverId id, std::string& longName) {
    const TCodecDriver* driver = Driver(id);
    if (driver == nullptr) {
        return msacm::MMSYSERR_INVALHANDLE;
    }
    longName = driver->name;
    return msacm::MMSYSERR_NOERROR;
}

int TCodecManager::DriverOpen(msacm::DriverId id, msacm::TDriverHandle& handle) {
    if (Driver(id) == nullptr) {
        return msacm::MMSYSERR_INVALHANDLE;
    }
    // Opening stores the id and allocates nothing, which is why DriverClose has nothing to
    // release.
    handle.id = id;
    return msacm::MMSYSERR_NOERROR;
}

void TCodecManager::DriverClose(msacm::TDriverHandle) {}

int TCodecManager::FormatEnum(const msacm::FormatBytes& pcm, uint32_t,
                              const std::function<void(const msacm::TFormatDetails&)>& onFormat) {
    // pcm is the PCM side of the conversions being listed: every format reported is at its rate
    // and channel count, and the flags are ignored.
    TWaveFormatEx source;
    if (!msacm::DecodeFormat(pcm, source)) {
        return msacm::MMSYSERR_INVALPARAM;
    }
    if (!IsDecodedPcm(source)) {
        return msacm::MMSYSERR_NOERROR;  // drivers work with 16-bit and 8-bit PCM only
    }
    // Drivers come in id order and their formats in index order, so the callbacks arrive in the
    // same order on every call.
    for (msacm::DriverId id : AllIds()) {
        for (const TDriverFormat& format :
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

std::optional<TDriverFormat> TCodecManager::Find(msacm::DriverId driver,
                                                 const TWaveFormatEx& description,
                                                 bool encode) const {
    for (msacm::DriverId id : AllIds()) {
        // A driver of 0 searches all drivers, and the first match in id and index order wins.
        if (driver != 0 && id != driver) {
            continue;
        }
        for (TDriverFormat& format :
             Driver(id)->formats(description.nSamplesPerSec, description.nChannels)) {
            const TWaveFormatEx& f = format.format;
            // Rate and channels already match because the formats were built at the description's
            // rate and channels. The byte rate separates variants that share a tag, e.g. 128 and
            // 192 kbit/s give 16000 and 24000 bytes per second.
            if (f.wFormatTag == description.wFormatTag &&
                f.wBitsPerSample == description.wBitsPerSample &&
                f.nAvgBytesPerSec == description.nAvgBytesPerSec && Converts(format, encode)) {
                // formats() returned a fresh vector, so its element can be moved out.
                return std::move(format);
            }
        }
    }
    return std::nullopt;
}

int TCodecManager::FormatSuggest(msacm::TDriverHandle driver, const msacm::FormatBytes& src,
                                 msacm::FormatBytes& dst, uint32_t) {
    TWaveFormatEx source;
    TWaveFormatEx target;
    if (!msacm::DecodeFormat(src, source) || !msacm::DecodeFormat(dst, target)) {
        return msacm::MMSYSERR_INVALPARAM;
    }
    if (driver.id != 0 && Driver(driver.id) == nullptr) {
        return msacm::MMSYSERR_INVALHANDLE;
    }
    // Encode suggestion: dst is read only for its tag, and the lowest-index format of that tag
    // that encodes at the source's rate and channels replaces it.
    if (IsPcm16(source)) {
        for (msacm::DriverId id : AllIds()) {
            if (driver.id != 0 && id != driver.id) {
                continue;
            }
            for (const TDriverFormat& format :
                 Driver(id)->formats(source.nSamplesPerSec, source.nChannels)) {
                if (format.format.wFormatTag == target.wFormatTag && Converts(format, true)) {
                    dst = msacm::EncodeFormat(format.format, format.extra);
                    return msacm::MMSYSERR_NOERROR;
                }
            }
        }
    }
    // Decode suggestion: the answer is always 16-bit PCM at the source's rate and channels, even
    // if the target asked for 8 bits.
    if (target.wFormatTag == kTagPcm && Find(driver.id, source, false)) {
        dst =
            msacm::EncodeFormat(common::MakePcmFormat(source.nSamplesPerSec, source.nChannels, 16));
        return msacm::MMSYSERR_NOERROR;
    }
    return msacm::ACMERR_NOTPOSSIBLE;
}

int TCodecManager::StreamOpen(std::unique_ptr<msacm::IStream>& stream, msacm::TDriverHandle driver,
                              const msacm::FormatBytes& src, const msacm::FormatBytes& dst,
                              uint32_t) {
    TWaveFormatEx source;
    TWaveFormatEx target;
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
        // The codec side must equal a driver format exactly, byte rate included: it is the target
        // when encoding and the source when decoding.
        if (const auto format = Find(driver.id, target, true)) {
            return TEncoderStream::Open(format->setup, source, target, stream);
        }
    } else if (IsDecodedPcm(target)) {
        if (const auto format = Find(driver.id, source, false)) {
            return TDecoderStream::Open(format->setup, source, target, stream);
        }
    }
    return msacm::ACMERR_NOTPOSSIBLE;
}

}  // namespace brivanta::audio::codecs

namespace brivanta::audio::msacm {

std::shared_ptr<IAcm> CreateCodecLayer() {
    // Each call makes a new manager with the libavcodec presence check, and its constructor
    // installs the log callback.
    return std::make_shared<codecs::TCodecManager>();
}

}  // namespace brivanta::audio::msacm
