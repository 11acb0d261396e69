#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client/settings/ClientSetting.h"
#include "client/stream/PrimaryProbe.h"
#include "client/stream/ServerList.h"
#include "client/stream/StreamSession.h"
#include "common/EventLoop.h"
#include "protocol/AudioProtocol.h"

namespace brivanta::client {

// Which server the stream's attempts go to. An attempt that fails is
// followed by one more at the same server; when that fails too, the next
// server of the list is current (the primary after the last backup). While a
// backup is current, the primary is probed; once it has admitted the probe's
// login twice in a row the primary is current again. Every switch is one
// line naming both servers, to switchLog (the path thins it with its
// failures); what the settings leave out goes to log.
//
// Threads: the client's loop thread only.
class TServerRotation {
  public:
    static constexpr int kAttemptsPerServer = 2;

    // probeRoute: how the path's connections go out, for the primary's probe.
    TServerRotation(common::TEventLoop& loop, TStreamSession::AwaitNetwork awaitNetwork,
                    TPrimaryProbe::RouteSource probeRoute,
                    std::function<void(const std::string&)> log,
                    std::function<void(const std::string&)> switchLog);

    // Takes the servers of the settings for one path of `paths`
    // (TServerList::ForPath). True when they changed: the first is current
    // and a new series of attempts begins. A backup that does not read as
    // host:port is left out, and logged when the servers changed or the
    // backups left out are others than before.
    bool Follow(const TSetting& settings, size_t path = 0, size_t paths = 1);
    const TServer& Current() const { return servers_.Current(); }

    // An attempt starts. Every attempt of a series but the first follows a
    // failed one and counts against the current server.
    void AttemptStarts(int64_t now);
    // The stream delivers: the current server's failures are forgotten.
    void StreamWorks() { failures_ = 0; }
    // Back at the primary without a switch (a start from Stop): a new series,
    // no probe.
    void Restart();
    // While a backup is current, one step of the primary's probe. True when
    // the primary has just become current again; the caller reconnects.
    bool PrimaryBack(int64_t now, const protocol::TClientStart& start, int timeoutMs);

  private:
    void LogSwitch(const std::string& from, const std::string& why);

    const std::function<void(const std::string&)> log_;
    const std::function<void(const std::string&)> switchLog_;
    TServerList servers_;
    std::vector<std::string> rejected_;  // the lines of the backups left out, as last taken
    TPrimaryProbe probe_;                // armed while a backup is current
    bool seriesStarted_ = false;         // an attempt of this series has started
    int failures_ = 0;                   // failed attempts in a row at the current server
};

}  // namespace brivanta::client
