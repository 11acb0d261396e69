/*
 * Watches the send chain's input for the engine. It prepares the capture and the fallback through
 * TSendChainBuilder, retries a missing or stopped capture on a clock-driven schedule, and turns
 * the pipeline's input changes into log lines and alarms. RetryDevice and the capture-stopped case
 * share nextDeviceTryMs_, which keeps retries at least kDeviceRetryMs apart.
 */
#include "server/engine/CaptureWatch.h"

#include "server/engine/ServerAlarms.h"

namespace brivanta::server {

TCaptureWatch::TCaptureWatch(common::IClock& clock, TSendChainBuilder& chain,
                             common::TAlarms& alarms, LogFn log)
    : clock_(clock), chain_(chain), alarms_(alarms), log_(std::move(log)) {}

bool TCaptureWatch::PrepareDevice(const TSetting& settings) {
    const bool ready = chain_.PrepareDevice(settings);
    const std::string device = "\"" + settings.Device + "\"";
    if (ready) {
        alarms_.Clear(alInputDeviceLost, device + " captures");
    } else if (!alarms_.Raised(alInputDeviceLost)) {
        alarms_.Raise(alInputDeviceLost, settings.Device.empty()
                                             ? "no input device is set"
                                             : device + " is not there or does not start");
    }
    return ready;
}

bool TCaptureWatch::PrepareInput(const TSetting& settings) {
    // Both results are taken before the test, so the device is prepared even when the fallback
    // does not settle, and HasFallback sees the fallback just prepared; the encoder is prepared
    // only when the input can run.
    const bool fallbackSettled = chain_.PrepareFallback(settings);
    const bool capturing = PrepareDevice(settings);
    return fallbackSettled && (capturing || chain_.HasFallback()) &&
           chain_.PrepareEncoder(settings);
}

void TCaptureWatch::WatchFallbackFile(const TSetting& settings) {
    if (const std::string& failure = chain_.FallbackFileFailure(); !failure.empty()) {
        alarms_.Raise(alFallbackFileMissing, failure);
    } else if (alarms_.Raised(alFallbackFileMissing)) {
        const std::string& file = settings.Fallback.File;
        // Cleared only once raised. The reason is picked in this order: relay, no file set, file
        // loaded, file still opening.
        alarms_.Clear(alFallbackFileMissing, settings.IsRelay()     ? "the server relays"
                                             : file.empty()         ? "no fallback file is set"
                                             : chain_.HasFallback() ? file + " is ready"
                                                                    : file + " is being opened");
    }
}

bool TCaptureWatch::RetryDevice(const TSetting& settings) {
    const int64_t now = clock_.NowMs();
    if (chain_.Capturing() || !chain_.HasCatalogue() || now < nextDeviceTryMs_) {
        return false;
    }
    // Set before the attempt, so a failing device is not tried again sooner than kDeviceRetryMs
    // later; nextDeviceTryMs_ starts at 0, so the first retry comes at once.
    nextDeviceTryMs_ = now + kDeviceRetryMs;
    return PrepareDevice(settings);
}

void TCaptureWatch::InputChanged(const TSetting& settings, const TInputChange& change) {
    switch (change.kind) {
        case TInputChange::Silent:
            alarms_.Raise(alInputSilent, change.text);
            break;
        case TInputChange::Sound:
            alarms_.Clear(alInputSilent, change.text);
            break;
        case TInputChange::FallbackOn:
            log_("Fallback on: " + change.text);
            alarms_.Raise(alFallback, change.text);
            break;
        case TInputChange::FallbackOff:
            log_("Fallback off: " + change.text);
            alarms_.Clear(alFallback, change.text);
            break;
        case TInputChange::CaptureStopped:
            // Told by the processing thread; the capture may have been
            // replaced or the server turned relay since.
            if (!settings.IsRelay() && chain_.Capturing()) {
                chain_.DropCapture();
                alarms_.Raise(alInputDeviceLost, "\"" + settings.Device + "\" " + change.text);
                // The next RetryDevice waits a full period: a drop at 5000 ms is first retried at
                // 6000 ms.
                nextDeviceTryMs_ = clock_.NowMs() + kDeviceRetryMs;
            }
            break;
    }
}

}  // namespace brivanta::server
