#include "common/ServiceNotify.h"

#include <systemd/sd-daemon.h>

namespace brivanta::common {

void ServiceNotify::Ready() {
    sd_notify(0, "READY=1");
}

void ServiceNotify::Reloading() {
    sd_notify(0, "RELOADING=1");
}

void ServiceNotify::Stopping() {
    sd_notify(0, "STOPPING=1");
}

void ServiceNotify::Status(const std::string& text) {
    sd_notifyf(0, "STATUS=%s", text.c_str());
}

void ServiceNotify::Alive() {
    sd_notify(0, "WATCHDOG=1");
}

int64_t ServiceNotify::AliveIntervalMs() {
    uint64_t timeoutUs = 0;
    if (sd_watchdog_enabled(0, &timeoutUs) <= 0 || timeoutUs == 0) {
        return 0;
    }
    return static_cast<int64_t>(timeoutUs / 2000);
}

}  // namespace brivanta::common
