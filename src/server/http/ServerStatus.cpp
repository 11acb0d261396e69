#include "server/http/ServerStatus.h"

#include "common/Utils.h"

namespace brivanta::server {

namespace {

// A label value: backslash, quote and line feed escaped.
std::string LabelValue(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        if (c == '\\' || c == '"') {
            escaped += '\\';
            escaped += c;
        } else if (c == '\n') {
            escaped += "\\n";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

void AddFamily(std::string& out, const char* name, const char* type, const char* help) {
    out += std::string("# HELP ") + name + " " + help + "\n";
    out += std::string("# TYPE ") + name + " " + type + "\n";
}

void AddSample(std::string& out, const std::string& series, uint64_t value) {
    out += series + " " + std::to_string(value) + "\n";
}

}  // namespace

std::string StatusJson(const ServerCounters& c) {
    using common::JsonText;
    return std::string("{\"state\":") + (c.online ? "\"online\"" : "\"offline\"") +
           ",\"codec\":{\"driver\":" + JsonText(c.driver) + ",\"format\":" + JsonText(c.format) +
           "},\"listeners\":{\"stream\":" + std::to_string(c.streamListeners) +
           ",\"http\":" + std::to_string(c.httpListeners) +
           "},\"handshakes\":" + std::to_string(c.handshakes) +
           ",\"queue\":" + std::to_string(c.queueBlocks) + ",\"seq\":" + std::to_string(c.lastSeq) +
           ",\"uptime\":" + std::to_string(c.uptimeSeconds) +
           ",\"bytes_sent\":{\"stream\":" + std::to_string(c.streamBytesSent) +
           ",\"http\":" + std::to_string(c.httpBytesSent) +
           "},\"alarms\":" + common::RaisedAlarmsJson(c.alarms) + "}\n";
}

std::string MetricsText(const ServerCounters& c) {
    std::string out;
    AddFamily(out, "brivanta_up", "gauge", "Whether a stream is being sent (1) or not (0).");
    AddSample(out, "brivanta_up", c.online ? 1 : 0);
    AddFamily(out, "brivanta_stream_info", "gauge", "The codec of the stream.");
    AddSample(out,
              "brivanta_stream_info{driver=\"" + LabelValue(c.driver) + "\",format=\"" +
                  LabelValue(c.format) + "\"}",
              1);
    AddFamily(out, "brivanta_listeners", "gauge", "Listeners connected, by port.");
    AddSample(out, "brivanta_listeners{kind=\"stream\"}", static_cast<uint64_t>(c.streamListeners));
    AddSample(out, "brivanta_listeners{kind=\"http\"}", static_cast<uint64_t>(c.httpListeners));
    AddFamily(out, "brivanta_handshakes", "gauge", "Stream logins under way.");
    AddSample(out, "brivanta_handshakes", static_cast<uint64_t>(c.handshakes));
    AddFamily(out, "brivanta_queue_blocks", "gauge", "Blocks held in the send queue.");
    AddSample(out, "brivanta_queue_blocks", c.queueBlocks);
    AddFamily(out, "brivanta_sequence_number", "gauge", "Number of the newest queued block.");
    AddSample(out, "brivanta_sequence_number", c.lastSeq);
    AddFamily(out, "brivanta_uptime_seconds", "gauge", "Seconds since the listeners started.");
    AddSample(out, "brivanta_uptime_seconds", static_cast<uint64_t>(c.uptimeSeconds));
    AddFamily(out, "brivanta_bytes_sent_total", "counter", "Bytes written to listeners, by port.");
    AddSample(out, "brivanta_bytes_sent_total{kind=\"stream\"}", c.streamBytesSent);
    AddSample(out, "brivanta_bytes_sent_total{kind=\"http\"}", c.httpBytesSent);
    AddFamily(out, "brivanta_alarm", "gauge", "Whether each alarm is raised (1) or clear (0).");
    for (const common::TAlarm& alarm : c.alarms) {
        AddSample(out, "brivanta_alarm{name=\"" + LabelValue(alarm.name) + "\"}",
                  alarm.raised ? 1 : 0);
    }
    AddFamily(out, "brivanta_alarm_raised_total", "counter",
              "Times each alarm was raised since the start.");
    for (const common::TAlarm& alarm : c.alarms) {
        AddSample(out, "brivanta_alarm_raised_total{name=\"" + LabelValue(alarm.name) + "\"}",
                  alarm.raises);
    }
    return out;
}

}  // namespace brivanta::server
