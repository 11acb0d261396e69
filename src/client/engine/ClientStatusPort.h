#pragma once

#include <functional>
#include <string>

#include "client/report/ClientStatus.h"
#include "client/settings/ClientSetting.h"
#include "common/StateSource.h"
#include "common/StatusHttpPort.h"

namespace brivanta::client {

// The client's own HTTP port for monitoring (section [Http]): GET
// /status.json answers the status line's JSON (StatusJson), GET /metrics the
// Prometheus page (ClientMetricsText), both from the engine's latest
// published snapshot; other paths 404, other methods 405. Off while Port is
// 0. A port that cannot open is one log line; the client streams on.
//
// Threads: Follow and Close on the engine's loop thread, which logs. The
// port's own thread (common::TStatusHttpPort) answers the requests; it only
// reads the published snapshot, which is safe from any thread, so a scrape
// never waits for the main cycle nor holds it up.
class TClientStatusPort {
  public:
    TClientStatusPort(const common::IStateSource<TClientStatus>& source,
                      std::function<void(const std::string&)> log);

    // Opens, moves or closes the port for the settings; the same settings
    // again do nothing.
    void Follow(const THttpSetting& settings);
    void Close();
    uint16_t LocalPort() const { return port_.LocalPort(); }

    // Any thread: the reply to one request, from that status.
    static common::THttpReply Answer(const common::THttpRequest& request,
                                     const TClientStatus& status);

  private:
    const common::IStateSource<TClientStatus>& source_;
    const std::function<void(const std::string&)> log_;
    THttpSetting following_;  // loop thread
    common::TStatusHttpPort port_;
};

}  // namespace brivanta::client
