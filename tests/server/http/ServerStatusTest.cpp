#include "server/http/ServerStatus.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "ChildProgram.h"
#include "MetricsTextCheck.h"
#include "TempDir.h"

namespace brivanta::server {
namespace {

// Codec names are text from drivers: quotes, backslashes, line breaks and
// control characters must not break either format.
TServerCounters HostileCounters() {
    TServerCounters counters;
    counters.online = true;
    counters.driver = "Dri\"ver\\ \n\t\x01";
    counters.format = "128 kBit/s, 44,100 Hz, \"Stereo\"";
    counters.streamListeners = 500;
    counters.httpListeners = 2000;
    counters.handshakes = 3;
    counters.queueBlocks = 2048;
    counters.lastSeq = 65534;
    counters.uptimeSeconds = 86400;
    counters.streamBytesSent = 1ull << 40;
    counters.httpBytesSent = 7;
    counters.alarms = {{"input_device_lost", true, "\"Mic\\1\" is not there", 2},
                       {"stream_output_down", false, "", 1}};
    counters.icecast = {TIcecastStatus::Phase::kFailed, "ice:8000/live",
                        "Icecast refused the source for /live (403 \"Forbidden\")\n"};
    return counters;
}

TEST(ServerStatusTest, StatusJsonParsesWithHostileNames) {
    test::TempDir dir;
    const std::string path = dir.Path("status.json");
    test::WriteFileText(path, StatusJson(HostileCounters()));
    test::ChildProgram check("/usr/bin/env",
                             {"python3", "-c",
                              "import json,sys; d=json.load(open(sys.argv[1]));"
                              "print(d['codec']['driver'] == 'Dri\"ver\\\\ \\n\\t\\x01',"
                              " d['listeners']['http'], d['bytes_sent']['stream'], d['alarms'],"
                              " d['icecast']['state'])",
                              path});
    EXPECT_EQ(check.Wait(), 0) << check.Text();
    EXPECT_EQ(check.Text(),
              "True 2000 1099511627776 "
              "[{'name': 'input_device_lost', 'text': '\"Mic\\\\1\" is not there'}] failed\n");
}

TEST(ServerStatusTest, MetricsPassTheFormatCheck) {
    for (const auto& counters : {TServerCounters{}, HostileCounters()}) {
        const std::string text = MetricsText(counters);
        EXPECT_EQ(test::CheckMetricsText(text), "") << text;
    }
    const std::string text = MetricsText(HostileCounters());
    EXPECT_NE(text.find("brivanta_listeners{kind=\"http\"} 2000\n"), std::string::npos);
    EXPECT_NE(text.find("driver=\"Dri\\\"ver\\\\ \\n\t\x01\""), std::string::npos) << text;
    // Every alarm, raised or not, with the times it was raised.
    for (const char* sample :
         {"brivanta_icecast_up 0\n", "brivanta_icecast_state{state=\"failed\"} 1\n",
          "brivanta_icecast_state{state=\"connected\"} 0\n",
          "brivanta_alarm{name=\"input_device_lost\"} 1\n",
          "brivanta_alarm{name=\"stream_output_down\"} 0\n",
          "brivanta_alarm_raised_total{name=\"input_device_lost\"} 2\n",
          "brivanta_alarm_raised_total{name=\"stream_output_down\"} 1\n"}) {
        EXPECT_NE(text.find(sample), std::string::npos) << sample;
    }
}

// The checker itself must reject what promtool rejects.
TEST(ServerStatusTest, FormatCheckRejectsBrokenTexts) {
    const char* broken[] = {
        "# TYPE a gauge\na 1",                                     // no final line feed
        "a 1\n",                                                   // no TYPE
        "# TYPE a gauge\na{k=\"v\n\"} 1\n",                        // raw line feed in a label
        "# TYPE a gauge\na{k=\"v\"} one\n",                        // bad value
        "# TYPE a gauge\na 1\na 2\n",                              // repeated series
        "# TYPE a counter\na 1\n",                                 // counter without _total
        "# TYPE a gauge\n# TYPE b gauge\na 1\n",                   // sample outside its family
        "# TYPE a gauge\na 1\n# TYPE b gauge\nb 1\n# HELP a x\n",  // family split
    };
    for (const char* text : broken) {
        EXPECT_NE(test::CheckMetricsText(text), "") << text;
    }
}

}  // namespace
}  // namespace brivanta::server
