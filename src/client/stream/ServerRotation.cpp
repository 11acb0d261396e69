/*
 * Keeps a path's server list in step with the settings and rotates through it on failed attempts.
 * While a backup is current, a probe checks the primary, and PrimaryBack returns to it once the
 * probe reports admitted logins. Follow rebuilds the list and restarts the rotation only when the
 * servers change.
 */
#include "client/stream/ServerRotation.h"

#include <utility>
#include <vector>

namespace brivanta::client {

namespace {

// The list before the settings are read: an unnamed primary alone.
TServerList NoServers() {
    std::vector<std::string> rejected;
    // Default settings give a one-server list, so servers_ is never empty before Follow runs.
    return TServerList::FromSettings(TSetting{}, rejected);
}

}  // namespace

TServerRotation::TServerRotation(common::TEventLoop& loop,
                                 TStreamSession::AwaitNetwork awaitNetwork,
                                 TPrimaryProbe::RouteSource probeRoute,
                                 std::function<void(const std::string&)> log,
                                 std::function<void(const std::string&)> switchLog)
    : log_(std::move(log)),
      switchLog_(std::move(switchLog)),
      servers_(NoServers()),
      probe_(loop, std::move(awaitNetwork), std::move(probeRoute)) {}

bool TServerRotation::Follow(const TSetting& settings, size_t path, size_t paths) {
    std::vector<std::string> rejected;
    TServerList servers = TServerList::ForPath(settings, path, paths, rejected);
    // SameServers ignores which server is current, so a reload that keeps the servers keeps the
    // path where it is.
    const bool changed = !servers.SameServers(servers_);
    // A backup left out is told even when the servers in use stay the same
    // (a reload of a file edited by hand), but not again for the same settings.
    if (changed || rejected != rejected_) {
        for (const auto& line : rejected) {
            log_(line);
        }
    }
    rejected_ = std::move(rejected);
    if (!changed) {
        return false;
    }
    servers_ = std::move(servers);
    Restart();
    return true;
}

void TServerRotation::AttemptStarts(int64_t now) {
    // The first start of a series counts nothing; each later start counts the attempt before it as
    // failed.
    if (!seriesStarted_) {
        seriesStarted_ = true;
        return;
    }
    // With one server there is nowhere to rotate; failures_ resets at each switch, so each server
    // gets kAttemptsPerServer attempts in turn.
    if (servers_.Size() == 1 || ++failures_ < kAttemptsPerServer) {
        return;
    }
    failures_ = 0;
    const std::string from = servers_.Current().Text();
    servers_.Next();
    LogSwitch(from, "two failed attempts");
    // Back on the primary by rotation, probing stops; on a backup it is armed once and keeps its
    // schedule through further switches.
    if (servers_.OnPrimary()) {
        probe_.Disarm();
    } else if (!probe_.Armed()) {
        probe_.Arm(now);
    }
}

void TServerRotation::Restart() {
    servers_.ReturnToPrimary();
    probe_.Disarm();
    seriesStarted_ = false;
    failures_ = 0;
}

bool TServerRotation::PrimaryBack(int64_t now, const protocol::TClientStart& start, int timeoutMs) {
    if (!probe_.Tick(now, servers_.Primary(), start, timeoutMs)) {
        return false;
    }
    const std::string from = servers_.Current().Text();
    // Restart comes before LogSwitch, so the line names the primary as the new current server.
    Restart();
    LogSwitch(from, "the primary logs in again");
    return true;
}

void TServerRotation::LogSwitch(const std::string& from, const std::string& why) {
    switchLog_("Switched from " + from + " to " + servers_.Current().Text() + " (" + why + ")");
}

}  // namespace brivanta::client
