// The client's status port as a scraper sees it, through curl.

#include "client/engine/ClientStatusPort.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ChildProgram.h"
#include "LoopbackListener.h"
#include "MetricsTextCheck.h"
#include "TempDir.h"
#include "common/StatePublisher.h"
#include "common/TcpSocket.h"

namespace brivanta::client {
namespace {

// The engine's published status, as the port reads it.
class FakeSource : public common::IStateSource<TClientStatus> {
  public:
    // State hands back the publisher's current snapshot, so whatever the test passes to Publish is
    // what the port serves on its next request; Subscribe and Unsubscribe go straight to that same
    // publisher.
    Snapshot State() const override { return publisher.Current(); }
    SubscriptionId Subscribe(Listener listener) override {
        return publisher.Subscribe(std::move(listener));
    }
    void Unsubscribe(SubscriptionId id) override { publisher.Unsubscribe(id); }

    // Public so the tests can call Publish on it directly.
    common::TStatePublisher<TClientStatus> publisher;
};

// Two paths, one of them away; names with quotes and line breaks.
TClientStatus BusyStatus() {
    TClientStatus s;
    s.state = csOnline;
    // The state and its text differ on purpose: metrics report state as online, while the JSON
    // report's state field reads "increase", as checked below.
    s.stateText = "Increase";
    s.buffered = 1.25;
    s.bufferTarget = 1.5;
    s.correction = -3;
    // In the metrics this reads as a ratio: -41.5 / 1e6 gives -4.15e-05.
    s.driftPpm = -41.5;
    s.connects = 7;
    s.blocksLost = 12;
    s.server = "studio:2102";
    // The quote and the line break test escaping: the JSON parsed back must equal this exact
    // string.
    s.codec = "MPEG \"Layer-3\"\n";
    // Paths are numbered from 1 in metric labels but indexed from 0 in the JSON array, so the
    // second entry's 870 duplicates and 5 reconnects show as path="2" and paths[1]; its csConnect
    // state makes path_up 0.
    s.paths = {{"studio:2102", csOnline, 900, 40, 2},
               {"[2001:db8::1]:2102", csConnect, 30, 870, 5}};
    // The active buffer_low alarm reports 1, and link_down's count of 1 shows as its raised_total.
    s.alarms = {{"link_down", false, "", 1}, {"buffer_low", true, "0.2 s of 1.5 s", 3}};
    s.leftDb = -12.5;
    s.rightDb = -100;
    return s;
}

struct ClientStatusPortTest : ::testing::Test {
    FakeSource source;
    std::mutex logMutex;
    std::vector<std::string> log;
    // Each line the port logs is appended to log under logMutex.
    TClientStatusPort port{source, [this](const std::string& line) {
                               std::lock_guard lock(logMutex);
                               log.push_back(line);
                           }};

    // The status code and the body, by curl.
    static std::pair<std::string, std::string> Fetch(uint16_t at, const std::string& path,
                                                     const std::string& method = "GET") {
        // With -w, curl appends a line break and the HTTP status code after the body; -X sets the
        // method.
        test::ChildProgram curl("/usr/bin/curl",
                                {"-sS", "--max-time", "10", "-X", method, "-w", "\n%{http_code}",
                                 "http://127.0.0.1:" + std::to_string(at) + path});
        curl.Wait();
        const std::string text = curl.Text();
        // The split is at the last line break: "abc\n\n200" gives the code "200" and the body
        // "abc\n".
        const size_t split = text.rfind('\n');
        return {text.substr(split + 1), text.substr(0, split)};
    }
};

TEST_F(ClientStatusPortTest, ServesTheStatusAndMetricsOfTheLatestSnapshot) {
    // LocalPort gives the port actually bound, and 0 while none is open.
    port.Follow({test::FreePort(), "127.0.0.1"});
    const uint16_t at = port.LocalPort();
    ASSERT_NE(at, 0);
    EXPECT_EQ(log, (std::vector<std::string>{"Status port 127.0.0.1:" + std::to_string(at) +
                                             ": GET /status.json, /metrics"}));
    // Before anything is published, the default snapshot is reported as state stop.
    EXPECT_NE(Fetch(at, "/metrics").second.find("brivanta_client_state{state=\"stop\"} 1\n"),
              std::string::npos);

    source.publisher.Publish(BusyStatus());
    const auto [metricsCode, metrics] = Fetch(at, "/metrics");
    EXPECT_EQ(metricsCode, "200");
    // CheckMetricsText returns an empty string when the text is well-formed exposition.
    EXPECT_EQ(test::CheckMetricsText(metrics), "") << metrics;
    for (const char* sample : {
             "brivanta_client_state{state=\"online\"} 1\n",
             "brivanta_client_buffer_seconds 1.25\n",
             "brivanta_client_buffer_target_seconds 1.5\n",
             "brivanta_client_rate_correction -3\n",
             "brivanta_client_clock_drift_ratio -4.15e-05\n",
             "brivanta_client_connects_total 7\n",
             "brivanta_client_blocks_lost_total 12\n",
             "brivanta_client_path_up{path=\"2\",server=\"[2001:db8::1]:2102\"} 0\n",
             "brivanta_client_path_reconnects_total{path=\"2\"} 5\n",
             "brivanta_client_blocks_duplicated_total{path=\"1\"} 40\n",
             "brivanta_client_output_level_dbfs{channel=\"left\"} -12.5\n",
             "brivanta_client_alarm{name=\"buffer_low\"} 1\n",
             "brivanta_client_alarm_raised_total{name=\"link_down\"} 1\n",
         }) {
        EXPECT_NE(metrics.find(sample), std::string::npos) << sample << metrics;
    }

    const auto [statusCode, status] = Fetch(at, "/status.json");
    EXPECT_EQ(statusCode, "200");
    test::TempDir dir;
    const std::string file = dir.Path("status.json");
    test::WriteFileText(file, status);
    // python3 parses the report on its own and prints the chosen fields; True at the end means the
    // codec came back unchanged.
    test::ChildProgram check(
        "/usr/bin/env", {"python3", "-c",
                         "import json,sys; d=json.load(open(sys.argv[1]));"
                         "print(d['state'], d['drift_ppm'], d['blocks_lost'], d['buffer_target'],"
                         " d['paths'][1]['duplicates'], d['codec'] == 'MPEG \"Layer-3\"\\n')",
                         file});
    EXPECT_EQ(check.Wait(), 0) << check.Text();
    EXPECT_EQ(check.Text(), "increase -41.5 12 1.5 870 True\n");

    // Only the two reports, and only read.
    EXPECT_EQ(Fetch(at, "/").first, "404");
    EXPECT_EQ(Fetch(at, "/metrics", "POST").first, "405");
    // HEAD is answered like GET.
    EXPECT_EQ(Fetch(at, "/status.json", "HEAD").first, "200");
}

// A port that cannot open is one log line; the same settings again do not
// repeat it, Port 0 closes the port.
TEST_F(ClientStatusPortTest, APortInUseOrABadBindIsALogLine) {
    uint16_t taken = 0;
    // holder keeps a listener on taken, so the port's own bind there fails.
    const int holder = test::ListenOnLoopback(4, taken);
    port.Follow({taken, "127.0.0.1"});
    // The same settings a second time add no log line, which is why only two lines are expected.
    port.Follow({taken, "127.0.0.1"});
    // A host name as bind address is refused as not an IP address, with no lookup.
    port.Follow({test::FreePort(), "studio.local"});
    close(holder);
    EXPECT_EQ(port.LocalPort(), 0);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], "Status port 127.0.0.1:" + std::to_string(taken) +
                          " not opened: Address already in use; the client streams on without it");
    EXPECT_EQ(log[1],
              "Status port not opened: [Http] Bind=studio.local is not an IP address; the client "
              "streams on without it");

    // Port 0 closes the port; it then reopens on ::1 and closes again.
    port.Follow({0, "127.0.0.1"});
    port.Follow({test::FreePort(), "::1"});
    EXPECT_NE(port.LocalPort(), 0);
    port.Follow({0, "::1"});
    EXPECT_EQ(port.LocalPort(), 0);
}

// Idle peers that fill every place do not keep a scrape out: the oldest
// gives way.
TEST_F(ClientStatusPortTest, IdlePeersDoNotKeepAScrapeOut) {
    port.Follow({test::FreePort(), "127.0.0.1"});
    const uint16_t at = port.LocalPort();
    // Two more idle peers than there are places, each sending a request head that never ends, so
    // the scrape gets in only if the oldest gives way.
    std::vector<common::TTcpSocket> idle(common::TStatusHttpPort::kMaxConnections + 2);
    for (common::TTcpSocket& socket : idle) {
        ASSERT_EQ(socket.Connect("127.0.0.1", at, 1000), 0);
        ASSERT_EQ(socket.WriteAll("GET /metr", 9), 0);  // a head that never ends
    }
    EXPECT_EQ(Fetch(at, "/metrics").first, "200");
}

}  // namespace
}  // namespace brivanta::client
