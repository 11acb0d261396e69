/*
 * Thin wrappers that send systemd's sd_notify state messages: READY, RELOADING, STOPPING, STATUS
 * and WATCHDOG. AliveIntervalMs converts the watchdog time-out set for this process into the
 * period at which Alive should be sent.
 */
#include "common/ServiceNotify.h"

#include <systemd/sd-daemon.h>

namespace brivanta::common {

void TServiceNotify::Ready() {
    // The first argument 0 leaves NOTIFY_SOCKET in the environment, so later notifications still
    // reach the manager.
    sd_notify(0, "READY=1");
}

void TServiceNotify::Reloading() {
    sd_notify(0, "RELOADING=1");
}

void TServiceNotify::Stopping() {
    sd_notify(0, "STOPPING=1");
}

void TServiceNotify::Status(const std::string& text) {
    sd_notifyf(0, "STATUS=%s", text.c_str());
}

void TServiceNotify::Alive() {
    sd_notify(0, "WATCHDOG=1");
}

int64_t TServiceNotify::AliveIntervalMs() {
    uint64_t timeoutUs = 0;
    // A result of 0 or below means no watchdog applies to this process.
    if (sd_watchdog_enabled(0, &timeoutUs) <= 0 || timeoutUs == 0) {
        return 0;
    }
    // The time-out is in microseconds; dividing by 2000 converts it to ms and halves it, so
    // 30,000,000 us gives 15000 ms.
    return static_cast<int64_t>(timeoutUs / 2000);
}

}  // namespace brivanta::common
