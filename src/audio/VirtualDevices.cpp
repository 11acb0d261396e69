/*
 * Implements the virtual backend: the device lists, format checks and stream creation for the
 * virtual inputs and outputs, with settings taken from environment variables. Open first runs
 * QueryFormat, which checks the device id and then the format, and only then builds a stream: an
 * input wraps a tone, silence or WAV-file source, and an output wraps an optional WAV writer, each
 * paced by the injected clock and the configured skew. Shared state is small: wavOutputInUse_ is
 * handed to the WAV output stream so that only one can be open, and lastWavInError_ keeps a
 * failing WAV input from being logged over and over.
 */
#include "audio/VirtualDevices.h"

#include <cmath>
#include <cstdlib>

#include "audio/VirtualStreams.h"
#include "audio/WavReader.h"

namespace brivanta::audio {
namespace {

const char* const kToneName = "Virtual tone";
const char* const kSilenceName = "Virtual silence";
const char* const kWavInputName = "Virtual WAV input";
const char* const kNullOutputName = "Virtual null output";
const char* const kWavOutputName = "Virtual WAV output";

// An unset variable yields an empty string, so unset and empty are treated alike by every caller
// below.
std::string EnvironmentText(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Accepts only integer PCM of 8 or 16 bits, 1 to 8 channels and 8000 to 192000 Hz, with a block of
// exactly one frame; for example 16-bit stereo needs nBlockAlign 4.
bool FormatUsable(const common::TWaveFormatEx& format) {
    const bool knownBits = format.wBitsPerSample == 8 || format.wBitsPerSample == 16;
    return format.wFormatTag == common::kWaveFormatPcm && knownBits && format.nChannels >= 1 &&
           format.nChannels <= 8 && format.nSamplesPerSec >= 8000 &&
           format.nSamplesPerSec <= 192000 &&
           format.nBlockAlign == format.nChannels * format.wBitsPerSample / 8;
}

}  // namespace

TVirtualDeviceConfig TVirtualDeviceConfig::FromEnvironment(const DeviceLog& log) {
    TVirtualDeviceConfig config;
    config.wavInPath = EnvironmentText("BRIVANTA_WAV_IN");
    config.wavOutPath = EnvironmentText("BRIVANTA_WAV_OUT");
    const std::string skew = EnvironmentText("BRIVANTA_DEVICE_SKEW_PPM");
    if (!skew.empty()) {
        char* end = nullptr;
        const double ppm = std::strtod(skew.c_str(), &end);
        // strtod must consume the whole text, so "12abc" is refused, as are NaN, infinities and
        // magnitudes beyond kMaxSkewPpm; the skew then stays 0.
        if (end == skew.c_str() || *end != '\0' || !std::isfinite(ppm) ||
            std::fabs(ppm) > kMaxSkewPpm) {
            if (log) {
                log("BRIVANTA_DEVICE_SKEW_PPM \"" + skew +
                    "\" is not a number from -100000 to 100000; ignored");
            }
        } else {
            config.skewPpm = ppm;
        }
    }
    return config;
}

TVirtualBackend::TVirtualBackend(common::IClock& clock, TVirtualDeviceConfig config, DeviceLog log)
    : clock_(clock), config_(std::move(config)), log_(std::move(log)) {}

// Opens the file afresh on each call, so the list follows the file as it appears or disappears.
// The error is logged only when its text changes, so repeated listing of a failing file logs once;
// a success stores an empty error, so a later failure is logged again.
bool TVirtualBackend::WavInputUsable() {
    if (config_.wavInPath.empty()) {
        return false;
    }
    TWavReader reader;
    std::string error;
    const bool usable = reader.Open(config_.wavInPath, error);
    std::lock_guard lock(mutex_);
    if (error != lastWavInError_) {
        lastWavInError_ = error;
        if (!error.empty() && log_) {
            log_("Virtual WAV input is not available: " + error);
        }
    }
    return usable;
}

// Ids are per direction: id 0 is the tone among inputs but the null output among outputs.
std::vector<TWaveDeviceInfo> TVirtualBackend::Devices(TWaveDirection direction) {
    std::vector<TWaveDeviceInfo> devices;
    if (direction == TWaveDirection::Input) {
        devices.push_back({kToneId, kToneName, true});
        devices.push_back({kSilenceId, kSilenceName, true});
        if (WavInputUsable()) {
            devices.push_back({kWavInputId, kWavInputName, true});
        }
    } else {
        devices.push_back({kNullOutputId, kNullOutputName, true});
        if (!config_.wavOutPath.empty()) {
            devices.push_back({kWavOutputId, kWavOutputName, true});
        }
    }
    return devices;
}

// The WAV input counts as existing whenever a path is set, even if the file cannot be read now;
// OpenInput then reports that failure as kBadDeviceId.
bool TVirtualBackend::DeviceExists(TWaveDirection direction, int32_t deviceId) {
    if (direction == TWaveDirection::Input) {
        return deviceId == kToneId || deviceId == kSilenceId ||
               (deviceId == kWavInputId && !config_.wavInPath.empty());
    }
    return deviceId == kNullOutputId || (deviceId == kWavOutputId && !config_.wavOutPath.empty());
}

int TVirtualBackend::QueryFormat(TWaveDirection direction, int32_t deviceId,
                                 const common::TWaveFormatEx& format) {
    if (!DeviceExists(direction, deviceId)) {
        return wave_error::kBadDeviceId;
    }
    return FormatUsable(format) ? 0 : wave_error::kBadFormat;
}

int TVirtualBackend::Open(TWaveDirection direction, int32_t deviceId,
                          const common::TWaveFormatEx& format,
                          std::unique_ptr<IWaveStream>& stream) {
    if (const int query = QueryFormat(direction, deviceId, format); query != 0) {
        return query;
    }
    return direction == TWaveDirection::Input ? OpenInput(deviceId, format, stream)
                                              : OpenOutput(deviceId, format, stream);
}

// When the WAV file cannot be opened the error is logged and stream is left unassigned.
int TVirtualBackend::OpenInput(int32_t deviceId, const common::TWaveFormatEx& format,
                               std::unique_ptr<IWaveStream>& stream) {
    std::unique_ptr<IVirtualSource> source;
    if (deviceId == kToneId) {
        source = MakeToneSource(format.nSamplesPerSec, format.nChannels);
    } else if (deviceId == kSilenceId) {
        source = MakeSilenceSource(format.nChannels);
    } else {
        auto reader = std::make_unique<TWavReader>();
        std::string error;
        if (!reader->Open(config_.wavInPath, error)) {
            if (log_) {
                log_("Virtual WAV input: " + error);
            }
            return wave_error::kBadDeviceId;
        }
        source = MakeWavFileSource(std::move(reader), format.nSamplesPerSec, format.nChannels);
    }
    stream =
        std::make_unique<TVirtualInputStream>(clock_, format, config_.skewPpm, std::move(source));
    return 0;
}

int TVirtualBackend::OpenOutput(int32_t deviceId, const common::TWaveFormatEx& format,
                                std::unique_ptr<IWaveStream>& stream) {
    // The null output gets no writer and no in-use flag, so any number of them may be open at
    // once.
    if (deviceId == kNullOutputId) {
        stream = std::make_unique<TVirtualOutputStream>(clock_, format, config_.skewPpm, nullptr,
                                                        nullptr, log_);
        return 0;
    }
    // exchange returns the previous value, so a second open while a WAV output stream exists fails
    // with kAllocated; the flag is cleared here when creating the file fails, and otherwise by the
    // stream's destructor through the pointer passed to it.
    if (wavOutputInUse_.exchange(true)) {
        return wave_error::kAllocated;
    }
    auto writer = std::make_unique<TWavWriter>();
    std::string error;
    if (!writer->Create(config_.wavOutPath, format.nSamplesPerSec, format.nChannels, error)) {
        wavOutputInUse_.store(false);
        if (log_) {
            log_("Virtual WAV output: " + error);
        }
        return wave_error::kError;
    }
    stream = std::make_unique<TVirtualOutputStream>(clock_, format, config_.skewPpm,
                                                    std::move(writer), &wavOutputInUse_, log_);
    return 0;
}

}  // namespace brivanta::audio
