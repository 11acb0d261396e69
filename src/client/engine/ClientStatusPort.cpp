/*
 * Serves the engine's published status over HTTP. The port's own thread calls the lambda for each
 * request, which reads the source's latest snapshot and hands it to the static Answer. Follow runs
 * on the loop thread and reopens the port only when the [Http] settings differ from those it last
 * followed.
 */
#include "client/engine/ClientStatusPort.h"

#include "client/report/ClientMetrics.h"
#include "common/HttpRoutes.h"
#include "common/NetAddress.h"
#include "common/TcpSocket.h"

namespace brivanta::client {

TClientStatusPort::TClientStatusPort(const common::IStateSource<TClientStatus>& source,
                                     std::function<void(const std::string&)> log)
    : source_(source),
      log_(std::move(log)),
      port_("BrivantaClient", [this](const common::THttpRequest& request) {
          return Answer(request, *source_.State());
      }) {}

common::THttpReply TClientStatusPort::Answer(const common::THttpRequest& request,
                                             const TClientStatus& status) {
    const auto reports = common::ReportRoutes([&] { return StatusJson(status) + "\n"; },
                                              [&] { return ClientMetricsText(status); });
    // A path that neither report route knows gives an empty optional, which becomes a plain 404.
    return reports.Answer(request.path).value_or(common::PlainStatusReply(404));
}

void TClientStatusPort::Follow(const THttpSetting& settings) {
    // Repeated applies of unchanged settings leave an open port and its connections alone.
    if (settings == following_) {
        return;
    }
    port_.Close();
    // Recorded before the Port and Bind checks, so settings that failed are neither retried nor
    // logged again until they change.
    following_ = settings;
    if (settings.Port == 0) {
        return;
    }
    const std::string where = common::HostPortText(settings.Bind, settings.Port);
    if (!common::TNetAddress::Parse(settings.Bind)) {
        log_("Status port not opened: [Http] Bind=" + settings.Bind +
             " is not an IP address; the client streams on without it");
        return;
    }
    if (const int rc = port_.Open(settings.Bind, settings.Port); rc != 0) {
        log_("Status port " + where + " not opened: " + common::SocketErrorText(rc) +
             "; the client streams on without it");
        return;
    }
    log_("Status port " + where + ": GET /status.json, /metrics");
}

void TClientStatusPort::Close() {
    port_.Close();
    // Clearing following_ means the next Follow opens the port again, even with the same settings
    // as before.
    following_ = {};
}

}  // namespace brivanta::client
