/*
 * Moves the device state between dsNone, dsMissing and dsOpen. Search asks the playback path each
 * cycle and reports the device missing once, only when the deadline has passed from dsNone. It
 * announces the device found only after such a report, and StoppedPlaying returns a stalled device
 * to dsMissing.
 */
#include "client/playback/DeviceSearch.h"

#include "audio/DeviceList.h"

namespace brivanta::client {

TDeviceSearch::TDeviceSearch(audio::IWaveBackend& devices, TPlaybackPath& playback,
                             IClientLink& link, std::function<void(const std::string&)> log)
    : devices_(devices), playback_(playback), link_(link), log_(std::move(log)) {}

void TDeviceSearch::Restart(int64_t now, int64_t waitMs) {
    deadline_ = now + waitMs;
    waitMs_ = waitMs;
}

TDeviceSearch::Outcome TDeviceSearch::Search(int64_t now, int volume) {
    if (!playback_.SearchDevice(devices_, volume)) {
        // A failed search before the deadline, or after a report already left dsNone, only waits.
        if (now < deadline_ || state_ != dsNone) {
            return Outcome::Waiting;
        }
        link_.Broadcast(kNotifyDeviceMissing, 0, false);
        log_("Error! Output devices don't found");
        log_(audio::MissingDeviceText(
            "output", "Setting", playback_.Device(),
            audio::ListedDeviceNames(devices_, audio::TWaveDirection::Output)));
        state_ = dsMissing;
        return Outcome::Missing;
    }
    if (state_ == dsMissing) {
        link_.Broadcast(kNotifyDeviceFound, 0, false);
    }
    state_ = dsOpen;
    return Outcome::Found;
}

double TDeviceSearch::Waited(int64_t now) const {
    const auto wait = static_cast<double>(waitMs_);
    // With waitMs 5000 and 1000 ms left this is 0.8; past the deadline it exceeds 1.
    return wait <= 0 ? 1.0 : 1.0 - static_cast<double>(deadline_ - now) / wait;
}

bool TDeviceSearch::StoppedPlaying(int64_t now) {
    if (!playback_.Stalled(now)) {
        return false;
    }
    log_("Error! Output device stopped playing");
    link_.Broadcast(kNotifyDeviceMissing, 0, false);
    state_ = dsMissing;
    return true;
}

}  // namespace brivanta::client
