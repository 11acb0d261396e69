/*
 * Renders a TClientStatus as Prometheus text: each metric family is declared with its type and
 * help line, and its samples follow. Label values are escaped through TPrometheusText::Label.
 * Per-connection series are numbered from 1 in the order of s.paths, and alarm series are keyed by
 * the alarm's name. The output order is fixed here: the state and info come first, the path
 * families sit in the middle and the alarms come last.
 */
#include "client/report/ClientMetrics.h"

#include "common/PrometheusText.h"

namespace brivanta::client {

namespace {

using common::TPrometheusText;

// All five states get a series on every call, so the states that are not current read 0 instead of
// being absent.
constexpr TClientState kStates[] = {csStop, csOffline, csConnect, csLogin, csOnline};

// For example, name m with labels a="1" gives m{a="1"}.
std::string Series(const char* name, const std::string& labels) {
    return std::string(name) + "{" + labels + "}";
}

std::string Label(const char* name, const std::string& value) {
    // Only the value is escaped. For example, name path and value 2 give path="2".
    return std::string(name) + "=\"" + TPrometheusText::Label(value) + "\"";
}

uint64_t Flag(bool value) {
    return value ? 1 : 0;
}

void AddPaths(TPrometheusText& out, const TClientStatus& s) {
    out.Family("brivanta_client_path_up", "gauge",
               "Whether each connection is online (1) or not (0), with its server.");
    // The label is the index plus 1, so the first connection is path "1".
    for (size_t i = 0; i < s.paths.size(); ++i) {
        out.Sample(Series("brivanta_client_path_up", Label("path", std::to_string(i + 1)) + "," +
                                                         Label("server", s.paths[i].server)),
                   Flag(s.paths[i].state == csOnline));
    }
    // Each family has its own loop, so its samples directly follow its own header rather than
    // being interleaved with another family's.
    out.Family("brivanta_client_path_reconnects_total", "counter",
               "Logins of each connection after its first.");
    for (size_t i = 0; i < s.paths.size(); ++i) {
        out.Sample(
            Series("brivanta_client_path_reconnects_total", Label("path", std::to_string(i + 1))),
            s.paths[i].reconnects);
    }
    out.Family("brivanta_client_blocks_duplicated_total", "counter",
               "Blocks each connection brought after another had: dropped as copies.");
    for (size_t i = 0; i < s.paths.size(); ++i) {
        out.Sample(
            Series("brivanta_client_blocks_duplicated_total", Label("path", std::to_string(i + 1))),
            s.paths[i].duplicates);
    }
}

void AddAlarms(TPrometheusText& out, const TClientStatus& s) {
    out.Family("brivanta_client_alarm", "gauge", "Whether each alarm is raised (1) or clear (0).");
    // With no alarms, only the two family headers are written.
    for (const common::TAlarm& alarm : s.alarms) {
        out.Sample(Series("brivanta_client_alarm", Label("name", alarm.name)), Flag(alarm.raised));
    }
    out.Family("brivanta_client_alarm_raised_total", "counter",
               "Times each alarm was raised since the start.");
    for (const common::TAlarm& alarm : s.alarms) {
        out.Sample(Series("brivanta_client_alarm_raised_total", Label("name", alarm.name)),
                   alarm.raises);
    }
}

}  // namespace

std::string ClientMetricsText(const TClientStatus& s) {
    TPrometheusText out;
    out.Family("brivanta_client_state", "gauge",
               "The client's state: 1 for the current one of stop, offline, connect, login, "
               "online.");
    for (const TClientState state : kStates) {
        out.Sample(Series("brivanta_client_state", Label("state", StateWord(StateName(state)))),
                   Flag(s.state == state));
    }
    out.Family("brivanta_client_info", "gauge", "The server and the stream's codec.");
    // An info-style gauge: the value is always 1 and the facts are carried in the labels.
    out.Sample(
        Series("brivanta_client_info", Label("server", s.server) + "," + Label("codec", s.codec) +
                                           "," + Label("bitrate", s.bitrate)),
        uint64_t{1});
    out.Family("brivanta_client_buffer_seconds", "gauge", "Seconds of the stream buffered.");
    out.Sample("brivanta_client_buffer_seconds", s.buffered);
    out.Family("brivanta_client_buffer_target_seconds", "gauge",
               "Seconds the rate correction steers the buffer to.");
    out.Sample("brivanta_client_buffer_target_seconds", s.bufferTarget);
    out.Family("brivanta_client_rate_correction", "gauge",
               "The rate-correction step, -16 to 16 (2 frames a chunk each; positive stretches).");
    // The signed step is cast so that a negative value picks the double overload instead of
    // converting to an unsigned count.
    out.Sample("brivanta_client_rate_correction", static_cast<double>(s.correction));
    out.Family("brivanta_client_buffer_rebuild", "gauge",
               "A buffer rebuild under way: 1 a stretch, -1 a cut, 0 none.");
    out.Sample("brivanta_client_buffer_rebuild", static_cast<double>(s.rebuild));
    out.Family("brivanta_client_clock_drift_ratio", "gauge",
               "How much faster the server's clock runs than the output device (ppm / 1e6), "
               "estimated from the rate correction; absent until known.");
    // Without an estimate the header is still written but no sample, so the series is absent.
    if (s.driftPpm) {
        out.Sample("brivanta_client_clock_drift_ratio", *s.driftPpm / 1e6);
    }
    out.Family("brivanta_client_connects_total", "counter", "Successful logins since the start.");
    out.Sample("brivanta_client_connects_total", s.connects);
    out.Family("brivanta_client_blocks_lost_total", "counter",
               "Block numbers the stream went on without (no connection brought them).");
    out.Sample("brivanta_client_blocks_lost_total", s.blocksLost);
    AddPaths(out, s);
    out.Family("brivanta_client_corrected_chunks_total", "counter",
               "Chunks written resampled by the rate correction.");
    out.Sample("brivanta_client_corrected_chunks_total", s.correctedChunks);
    out.Family("brivanta_client_dropped_bytes_total", "counter",
               "Bytes of decoded audio dropped by the overflow gate and buffer cuts.");
    out.Sample("brivanta_client_dropped_bytes_total", s.droppedBytes);
    out.Family("brivanta_client_output_level_dbfs", "gauge",
               "The played level of each channel in dBFS (-100: silence or nothing playing).");
    out.Sample(Series("brivanta_client_output_level_dbfs", Label("channel", "left")), s.leftDb);
    out.Sample(Series("brivanta_client_output_level_dbfs", Label("channel", "right")), s.rightDb);
    out.Family("brivanta_client_device_open", "gauge",
               "Whether the output device is open (1) or not (0).");
    // Reads 1 only for dsOpen; every other device state reads 0.
    out.Sample("brivanta_client_device_open", Flag(s.deviceState == dsOpen));
    out.Family("brivanta_client_fallback_playing", "gauge",
               "Whether the fallback file plays instead of the stream (1) or not (0).");
    out.Sample("brivanta_client_fallback_playing", Flag(s.fallback));
    AddAlarms(out, s);
    return out.Text();
}

}  // namespace brivanta::client
