#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/Alarms.h"
#include "common/HttpRoutes.h"
#include "server/icecast/IcecastState.h"

namespace brivanta::server {

// What the HTTP port's /status.json and /metrics report, taken on the
// reactor's thread at the moment of the request.
struct TServerCounters {
    bool online = false;  // a stream is being sent
    std::string driver;   // the codec's driver and format names
    std::string format;
    int streamListeners = 0;
    int httpListeners = 0;
    int handshakes = 0;
    uint64_t queueBlocks = 0;
    uint16_t lastSeq = 0;
    int64_t uptimeSeconds = 0;
    uint64_t streamBytesSent = 0;
    uint64_t httpBytesSent = 0;
    std::vector<common::TAlarm> alarms;  // every alarm of the server, raised or not
    TIcecastStatus icecast;
};

// One JSON object, keys in a fixed order; "alarms" lists the raised alarms,
// "icecast" the Icecast output's "state", "target" and last "error".
std::string StatusJson(const TServerCounters& counters);
// The Prometheus text exposition format, each metric with HELP and TYPE;
// each alarm as brivanta_alarm{name="..."} 0 or 1 and the times it was
// raised as brivanta_alarm_raised_total{name="..."}; the Icecast output as
// brivanta_icecast_up and brivanta_icecast_state{state="..."}.
std::string MetricsText(const TServerCounters& counters);

// The server's /status.json and /metrics, each from the counters taken at
// its request.
common::THttpRoutes ServerReportRoutes(std::function<TServerCounters()> counters);

}  // namespace brivanta::server
