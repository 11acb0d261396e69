/*
 * Renders one TServerCounters snapshot as the JSON of /status.json and the Prometheus text of
 * /metrics. ServerReportRoutes wraps both in routes whose handlers call the counters function on
 * each request, so every response reflects that moment. Strings are escaped through JsonText or
 * TPrometheusText::Label, and numbers are written bare.
 */
#include "server/http/ServerStatus.h"

#include "common/PrometheusText.h"
#include "common/Utils.h"

namespace brivanta::server {

namespace {

// Every phase the state metric enumerates, in the order its samples are written.
constexpr TIcecastStatus::Phase kIcecastPhases[] = {
    TIcecastStatus::Phase::kOff, TIcecastStatus::Phase::kConnecting,
    TIcecastStatus::Phase::kConnected, TIcecastStatus::Phase::kFailed};

// E.g. ("brivanta_alarm", "name", "x") gives brivanta_alarm{name="x"}; only the value is escaped
// for a label, not the name or the label key.
std::string Labelled(const char* name, const char* label, const std::string& value) {
    return std::string(name) + "{" + label + "=\"" + common::TPrometheusText::Label(value) + "\"}";
}

}  // namespace

std::string StatusJson(const TServerCounters& c) {
    using common::JsonText;
    // Built by concatenation in a fixed key order and ended with a newline; nested objects group
    // the codec, the listeners and the bytes sent by port, and alarms comes from RaisedAlarmsJson.
    return std::string("{\"state\":") + (c.online ? "\"online\"" : "\"offline\"") +
           ",\"codec\":{\"driver\":" + JsonText(c.driver) + ",\"format\":" + JsonText(c.format) +
           "},\"listeners\":{\"stream\":" + std::to_string(c.streamListeners) +
           ",\"http\":" + std::to_string(c.httpListeners) +
           "},\"handshakes\":" + std::to_string(c.handshakes) +
           ",\"queue\":" + std::to_string(c.queueBlocks) + ",\"seq\":" + std::to_string(c.lastSeq) +
           ",\"uptime\":" + std::to_string(c.uptimeSeconds) +
           ",\"bytes_sent\":{\"stream\":" + std::to_string(c.streamBytesSent) +
           ",\"http\":" + std::to_string(c.httpBytesSent) +
           "},\"alarms\":" + common::RaisedAlarmsJson(c.alarms) +
           ",\"icecast\":{\"state\":" + JsonText(IcecastPhaseName(c.icecast.phase)) +
           ",\"target\":" + JsonText(c.icecast.target) +
           ",\"error\":" + JsonText(c.icecast.lastError) + "}}\n";
}

std::string MetricsText(const TServerCounters& c) {
    common::TPrometheusText out;
    out.Family("brivanta_up", "gauge", "Whether a stream is being sent (1) or not (0).");
    // Each Family call comes right before its samples, so every metric's HELP and TYPE precede its
    // values.
    out.Sample("brivanta_up", uint64_t{c.online ? 1u : 0u});
    out.Family("brivanta_stream_info", "gauge", "The codec of the stream.");
    // An info-style gauge: always 1, with the codec carried in its labels.
    out.Sample("brivanta_stream_info{driver=\"" + common::TPrometheusText::Label(c.driver) +
                   "\",format=\"" + common::TPrometheusText::Label(c.format) + "\"}",
               uint64_t{1});
    out.Family("brivanta_listeners", "gauge", "Listeners connected, by port.");
    out.Sample("brivanta_listeners{kind=\"stream\"}", static_cast<uint64_t>(c.streamListeners));
    out.Sample("brivanta_listeners{kind=\"http\"}", static_cast<uint64_t>(c.httpListeners));
    out.Family("brivanta_handshakes", "gauge", "Stream logins under way.");
    out.Sample("brivanta_handshakes", static_cast<uint64_t>(c.handshakes));
    out.Family("brivanta_queue_blocks", "gauge", "Blocks held in the send queue.");
    out.Sample("brivanta_queue_blocks", c.queueBlocks);
    out.Family("brivanta_sequence_number", "gauge", "Number of the newest queued block.");
    out.Sample("brivanta_sequence_number", uint64_t{c.lastSeq});
    out.Family("brivanta_uptime_seconds", "gauge", "Seconds since the listeners started.");
    out.Sample("brivanta_uptime_seconds", static_cast<uint64_t>(c.uptimeSeconds));
    out.Family("brivanta_sent_bytes_total", "counter", "Bytes written to listeners, by port.");
    out.Sample("brivanta_sent_bytes_total{kind=\"stream\"}", c.streamBytesSent);
    out.Sample("brivanta_sent_bytes_total{kind=\"http\"}", c.httpBytesSent);
    out.Family("brivanta_icecast_up", "gauge",
               "Whether the Icecast output is connected and streaming (1) or not (0).");
    // 1 only in the connected phase; connecting and failed both read 0.
    out.Sample("brivanta_icecast_up",
               uint64_t{c.icecast.phase == TIcecastStatus::Phase::kConnected ? 1u : 0u});
    out.Family("brivanta_icecast_state", "gauge",
               "The Icecast output's state: 1 for the current one of off, connecting, connected, "
               "failed.");
    // One sample per phase, the current phase 1 and the other three 0, so a query can select the
    // state by label.
    for (const TIcecastStatus::Phase phase : kIcecastPhases) {
        out.Sample(Labelled("brivanta_icecast_state", "state", IcecastPhaseName(phase)),
                   uint64_t{c.icecast.phase == phase ? 1u : 0u});
    }
    out.Family("brivanta_alarm", "gauge", "Whether each alarm is raised (1) or clear (0).");
    // With no alarms, both alarm families are still written, only without samples.
    for (const common::TAlarm& alarm : c.alarms) {
        out.Sample(Labelled("brivanta_alarm", "name", alarm.name),
                   uint64_t{alarm.raised ? 1u : 0u});
    }
    out.Family("brivanta_alarm_raised_total", "counter",
               "Times each alarm was raised since the start.");
    // Uses the same name labels as brivanta_alarm, so the two series pair up per alarm.
    for (const common::TAlarm& alarm : c.alarms) {
        out.Sample(Labelled("brivanta_alarm_raised_total", "name", alarm.name), alarm.raises);
    }
    return out.Text();
}

common::THttpRoutes ServerReportRoutes(std::function<TServerCounters()> counters) {
    // Each lambda holds its own copy of counters and calls it once per request.
    return common::ReportRoutes([counters] { return StatusJson(counters()); },
                                [counters] { return MetricsText(counters()); });
}

}  // namespace brivanta::server
