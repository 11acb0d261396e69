#pragma once

#include <cstdint>
#include <string>

namespace brivanta::common {

// Tells the service manager (systemd) how a program run as a service is
// doing: ready, stopping, reloading, alive. Every call does nothing when the
// program was not started by a service manager that listens (no
// NOTIFY_SOCKET), so the programs call them unconditionally.
//
// Threads: any thread; the calls share nothing.
class TServiceNotify {
  public:
    // The program is up: its loop runs and takes commands.
    static void Ready();
    // A SIGHUP reload has begun; Ready again once it is done.
    static void Reloading();
    static void Stopping();
    // A one-line status for `systemctl status`.
    static void Status(const std::string& text);
    // The loop is alive; the service manager restarts the program when these
    // stop coming for the unit's WatchdogSec.
    static void Alive();
    // How often Alive must come: half the watchdog's time-out, in ms; 0 when
    // no watchdog is set for this process.
    static int64_t AliveIntervalMs();
};

}  // namespace brivanta::common
