#include "server/outputs/OutputSet.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "ChildProgram.h"
#include "LoopbackListener.h"
#include "MetricsTextCheck.h"
#include "ShellOutput.h"
#include "TestCertificate.h"
#include "common/Clock.h"
#include "common/TcpSocket.h"
#include "protocol/StreamTestKit.h"
#include "server/settings/SettingChanges.h"

namespace brivanta::server {
namespace {

const protocol::TStreamParams kParams{common::TWaveFormatEx{85, 2, 44100, 16000, 1, 0, 12},
                                      "MPEG Layer-3 Codec", "128 kBit/s, 44,100 Hz, Stereo"};

// Every output on loopback: the set under test, over a queue and a registry
// of the test's own.
struct OutputSetTest : ::testing::Test {
    common::TVirtualClock clock{100000};
    testkit::LogSink outLog;
    testkit::LogSink connectLog;
    TStreamQueue queue;
    TListenerRegistry registry{clock};
    TOutputSet outputs{queue, registry, "127.0.0.1",
                       TPortLogs{outLog.Writer(), connectLog.Writer()}, [] {}};
    int icecastFd = -1;
    uint16_t icecastPort = 0;

    ~OutputSetTest() override {
        outputs.Stop();
        if (icecastFd >= 0) {
            close(icecastFd);
        }
    }

    static TSetting StreamOnly() {
        TSetting settings;
        settings.Port = 0;  // a free one
        settings.MaxConnections = 4;
        settings.Password = "secret";
        return settings;
    }

    TSetting Everything() {
        TSetting settings = StreamOnly();
        settings.Http.Port = test::FreePort();
        settings.Http.Mount = "/stream";
        settings.ExtMode = 1;
        settings.ExtPort = test::FreePort();
        settings.ExtPass = "lan";
        icecastFd = test::ListenOnLoopback(4, icecastPort);
        settings.Icecast.Host = "127.0.0.1";
        settings.Icecast.Port = icecastPort;
        settings.Icecast.Mount = "/live";
        settings.Icecast.User = "source";
        settings.Icecast.Password = "hackme";
        return settings;
    }

    // Whether the Icecast output connects to the test's listener within a while.
    bool IcecastConnects() const {
        pollfd ready{icecastFd, POLLIN, 0};
        if (poll(&ready, 1, 5000) != 1) {
            return false;
        }
        const int fd = accept(icecastFd, nullptr, nullptr);
        if (fd >= 0) {
            close(fd);
        }
        return fd >= 0;
    }

    // The status code and the body of a request by curl ("000" when nothing answered).
    static std::pair<std::string, std::string> Fetch(uint16_t port, const std::string& path,
                                                     const std::string& method = "GET") {
        test::ChildProgram curl("/usr/bin/curl",
                                {"-sS", "--max-time", "10", "-X", method, "-w", "\n%{http_code}",
                                 "http://127.0.0.1:" + std::to_string(port) + path});
        curl.Wait();
        const std::string text = curl.Text();
        const size_t split = text.rfind('\n');
        return {text.substr(split + 1), text.substr(0, split)};
    }

    static bool Accepts(uint16_t port, const std::string& host = "127.0.0.1") {
        common::TTcpSocket socket;
        return socket.Connect(host, port, 1000) == 0;
    }
};

// 127.0.0.2 stands for another of the machine's addresses: every 127/8
// address reaches the loopback interface, but a socket bound to one of them
// takes that one only. The set's stream port listens on 127.0.0.1 here.
TEST_F(OutputSetTest, TheLanPortListensOnItsBindAddress) {
    const struct {
        std::string bind;
        bool onStreamAddress;
        bool onOtherAddress;
    } cases[] = {
        {"", true, false},  // a file without the key: the stream port's address
        {"0.0.0.0", true, true},
        {"127.0.0.2", false, true},
        {"lan.example", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bind);
        TSetting settings = StreamOnly();
        settings.ExtMode = 1;
        settings.ExtPort = test::FreePort();
        settings.ExtBind = c.bind;
        ASSERT_TRUE(outputs.Start(settings, TEncodedStream{kParams, 417}));
        EXPECT_EQ(Accepts(settings.ExtPort), c.onStreamAddress);
        EXPECT_EQ(Accepts(settings.ExtPort, "127.0.0.2"), c.onOtherAddress);
        outputs.Stop();
    }
    EXPECT_TRUE(outLog.Has("LAN port not opened: ExtBind=lan.example is not an IP address"));
}

// A member of the set as the next output would be: it counts what the set
// asks of it, and reports a port while it runs.
struct CountingOutput final : IStreamOutput {
    int starts = 0, stops = 0;
    uint32_t musicBlockAlign = 0;
    uint32_t changes = 0;

    void Start(const TSetting&, const TEncodedStream& stream) override {
        ++starts;
        musicBlockAlign = stream.musicBlockAlign;
    }
    void Stop() override { ++stops; }
    void ApplySettings(const TSetting&, const TEncodedStream&, uint32_t changed) override {
        changes |= changed;
    }
    void ReportPorts(TOutputPorts& ports) const override {
        if (starts > stops) {
            ports.external = 9999;
        }
    }
};

TEST_F(OutputSetTest, AMemberAddedToTheSetIsStartedSetUpAndStoppedWithIt) {
    auto added = std::make_unique<CountingOutput>();
    const CountingOutput& member = *added;
    outputs.Add(std::move(added));

    ASSERT_TRUE(outputs.Start(StreamOnly(), TEncodedStream{kParams, 417}));
    EXPECT_EQ(member.starts, 1);
    EXPECT_EQ(member.musicBlockAlign, 417u);
    EXPECT_EQ(outputs.ListeningPorts().external, 9999);

    outputs.ApplySettings(StreamOnly(), scIcecast | scExternal);
    EXPECT_EQ(member.changes, static_cast<uint32_t>(scIcecast | scExternal));

    outputs.Stop();
    EXPECT_EQ(member.stops, 1);
    EXPECT_EQ(outputs.ListeningPorts().external, 0);
}

TEST_F(OutputSetTest, StartsEveryOutputTheSettingsAskForAndStopsThemAll) {
    const TSetting settings = Everything();
    ASSERT_TRUE(outputs.Start(settings, TEncodedStream{kParams, 417}));
    EXPECT_TRUE(outputs.Online());
    EXPECT_EQ(registry.SlotCount(), 4);
    EXPECT_EQ(queue.StreamParams(), kParams);

    const TOutputSet::Ports ports = outputs.ListeningPorts();
    EXPECT_NE(ports.stream, 0);
    EXPECT_EQ(ports.http, settings.Http.Port);
    EXPECT_EQ(ports.external, settings.ExtPort);
    EXPECT_TRUE(Accepts(ports.stream));
    EXPECT_TRUE(Accepts(ports.http));
    EXPECT_TRUE(Accepts(ports.external));
    EXPECT_TRUE(
        outLog.WaitFor("HTTP port " + std::to_string(settings.Http.Port) + ": GET /stream"));
    EXPECT_TRUE(IcecastConnects());

    outputs.Stop();
    EXPECT_FALSE(outputs.Online());
    const TOutputSet::Ports stopped = outputs.ListeningPorts();
    EXPECT_EQ(stopped.stream, 0);
    EXPECT_EQ(stopped.http, 0);
    EXPECT_EQ(stopped.external, 0);
    EXPECT_FALSE(Accepts(ports.stream));
    EXPECT_FALSE(Accepts(ports.external));
    // The HTTP port's number is held by the stopped server's status port.
    EXPECT_EQ(outputs.StandbyPort(), ports.http);
    EXPECT_EQ(Fetch(ports.http, "/stream").first, "503");
}

// Stopped, the server still answers monitoring on its HTTP port: brivanta_up
// 0 and the Icecast output off; the mount answers 503, other requests as
// the running port does. Started, the HTTP port takes the number back.
TEST_F(OutputSetTest, AStoppedServerAnswersStatusAndMetricsOnItsHttpPort) {
    TSetting settings = StreamOnly();
    settings.Http.Port = test::FreePort();
    settings.Http.Mount = "/live";
    outputs.Standby(settings);
    const uint16_t port = settings.Http.Port;
    ASSERT_EQ(outputs.StandbyPort(), port);

    const auto [metricsCode, metrics] = Fetch(port, "/metrics");
    EXPECT_EQ(metricsCode, "200");
    EXPECT_EQ(test::CheckMetricsText(metrics), "") << metrics;
    EXPECT_NE(metrics.find("brivanta_up 0\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("brivanta_icecast_state{state=\"off\"} 1\n"), std::string::npos);
    const auto [statusCode, status] = Fetch(port, "/status.json");
    EXPECT_EQ(statusCode, "200");
    EXPECT_EQ(status.rfind("{\"state\":\"offline\"", 0), 0u) << status;
    const std::pair<const char*, const char*> refusals[] = {
        {"/live", "503"}, {"/elsewhere", "404"}, {"/metrics", "405"}};
    for (const auto& [path, code] : refusals) {
        EXPECT_EQ(Fetch(port, path, path == std::string("/metrics") ? "POST" : "GET").first, code)
            << path;
    }

    ASSERT_TRUE(outputs.Start(settings, TEncodedStream{kParams, 417}));
    EXPECT_EQ(outputs.StandbyPort(), 0);
    EXPECT_EQ(outputs.ListeningPorts().http, port);
    EXPECT_NE(Fetch(port, "/metrics").second.find("brivanta_up 1\n"), std::string::npos);
    outputs.Stop();
    EXPECT_NE(Fetch(port, "/metrics").second.find("brivanta_up 0\n"), std::string::npos);

    // A new port in the settings moves it; none closes it.
    settings.Http.Port = test::FreePort();
    outputs.ApplySettings(settings, scHttp);
    EXPECT_EQ(outputs.StandbyPort(), settings.Http.Port);
    EXPECT_FALSE(Accepts(port));
    settings.Http.Port = 0;
    outputs.ApplySettings(settings, scHttp);
    EXPECT_EQ(outputs.StandbyPort(), 0);
}

// With a status port of its own the reports move there, running or
// stopped; the HTTP port answers them with 404 and, stopped, is closed.
TEST_F(OutputSetTest, TheStatusPortServesTheReportsRunningAndStopped) {
    TSetting settings = StreamOnly();
    settings.Http.Port = test::FreePort();
    settings.Http.Mount = "/live";
    settings.Http.StatusPort = test::FreePort();
    settings.Http.StatusBind = "127.0.0.1";
    const uint16_t http = settings.Http.Port;
    const uint16_t status = settings.Http.StatusPort;
    outputs.Standby(settings);
    ASSERT_EQ(outputs.StandbyPort(), status);
    EXPECT_FALSE(Accepts(http));
    EXPECT_NE(Fetch(status, "/metrics").second.find("brivanta_up 0\n"), std::string::npos);
    EXPECT_EQ(Fetch(status, "/live").first, "404");

    ASSERT_TRUE(outputs.Start(settings, TEncodedStream{kParams, 417}));
    EXPECT_TRUE(outLog.WaitFor("HTTP status port " + std::to_string(status) +
                               ": GET /status.json, /metrics"));
    EXPECT_NE(Fetch(status, "/metrics").second.find("brivanta_up 1\n"), std::string::npos);
    EXPECT_EQ(Fetch(http, "/metrics").first, "404");
    EXPECT_EQ(Fetch(http, "/status.json").first, "404");
    outputs.Stop();
    EXPECT_EQ(outputs.StandbyPort(), status);
}

// With [Http] Tls=1 the stopped server answers monitoring over HTTPS with
// the HTTP port's certificate, never in plain HTTP: at once, after a
// reload switched Tls on, and, while the key cannot be used, shut (logged)
// until a look at the files finds it right.
TEST_F(OutputSetTest, AStoppedServerAnswersOverHttpsWhenTheHttpPortSpeaksTls) {
    const test::TestCertificate certificate;
    TSetting settings = StreamOnly();
    settings.Http.Port = test::FreePort();
    settings.TlsCertificate = certificate.Certificate();
    settings.TlsKey = certificate.Key();
    const uint16_t port = settings.Http.Port;
    const auto https = [&] {
        return test::ShellOutput("curl -s --max-time 5 --cacert " + certificate.Certificate() +
                                 " https://127.0.0.1:" + std::to_string(port) + "/status.json");
    };
    const auto offline = [](const std::string& status) {
        return status.starts_with("{\"state\":\"offline\"");
    };
    outputs.Standby(settings);
    EXPECT_EQ(Fetch(port, "/status.json").first, "200");

    settings.Http.Tls = true;  // a reload switches it on
    outputs.ApplySettings(settings, scHttp);
    EXPECT_TRUE(offline(https()));
    EXPECT_EQ(Fetch(port, "/status.json").first, "000");

    // The ports keep the number over HTTPS while the stream runs, and hand
    // it back to the stopped server's port.
    ASSERT_TRUE(outputs.Start(settings, TEncodedStream{kParams, 417}));
    outputs.Stop();
    EXPECT_TRUE(offline(https()));

    outputs.Close();  // a new start with a key not there yet
    TOutputSet later{queue, registry, "127.0.0.1", TPortLogs{outLog.Writer(), connectLog.Writer()},
                     [] {}};
    const std::string key = certificate.Key() + ".later";
    settings.TlsKey = key;
    later.Standby(settings);
    EXPECT_TRUE(outLog.WaitForMatch([&](const std::string& line) {
        return line.starts_with("HTTP port " + std::to_string(port) +
                                " (status while the stream is stopped): not opened, HTTPS needs "
                                "the certificate: Cannot use the key " +
                                key);
    }));
    EXPECT_EQ(later.StandbyPort(), 0);
    EXPECT_EQ(Fetch(port, "/status.json").first, "000");
    ASSERT_EQ(link(certificate.Key().c_str(), key.c_str()), 0);
    later.FollowCertificate(settings);
    EXPECT_TRUE(offline(https()));
}

// An address setting that is no address: the HTTP port stays shut with a
// line that names it, and the stream port runs.
TEST_F(OutputSetTest, ABindAddressThatIsNoAddressIsLoggedAndTheStreamRuns) {
    TSetting settings = StreamOnly();
    settings.Http.Port = test::FreePort();
    settings.Http.Bind = "localhost:80";
    ASSERT_TRUE(outputs.Start(settings, TEncodedStream{kParams, 417}));
    EXPECT_TRUE(
        outLog.Has("HTTP port not opened: [Http] Bind=localhost:80 is not an IP "
                   "address; the stream port runs without it"));
    EXPECT_TRUE(Accepts(outputs.ListeningPorts().stream));
    EXPECT_EQ(outputs.ListeningPorts().http, 0);
    EXPECT_FALSE(Accepts(settings.Http.Port));
    outputs.Stop();
    EXPECT_TRUE(outLog.WaitFor("HTTP port " + std::to_string(settings.Http.Port) +
                               " (status while the stream is stopped): localhost:80 is not an "
                               "IP address"));
}

// The Icecast output's state reaches the status reports: a server that
// refuses the connection shows as failed, with the reason.
TEST_F(OutputSetTest, TheIcecastStateIsReported) {
    TSetting settings = StreamOnly();
    settings.Http.Port = test::FreePort();
    settings.Icecast.Host = "127.0.0.1";
    settings.Icecast.Port = test::FreePort();  // nothing listens there
    settings.Icecast.Mount = "/live";
    ASSERT_TRUE(outputs.Start(settings, TEncodedStream{kParams, 417}));
    ASSERT_TRUE(outLog.WaitForMatch(
        [](const std::string& line) { return line.rfind("Icecast: cannot connect", 0) == 0; }));
    const std::string status = Fetch(settings.Http.Port, "/status.json").second;
    EXPECT_NE(status.find("\"icecast\":{\"state\":\"failed\",\"target\":\"127.0.0.1:" +
                          std::to_string(settings.Icecast.Port) +
                          "/live\",\"error\":\"Icecast: cannot connect"),
              std::string::npos)
        << status;
    const std::string metrics = Fetch(settings.Http.Port, "/metrics").second;
    EXPECT_NE(metrics.find("brivanta_icecast_up 0\n"), std::string::npos);
    EXPECT_NE(metrics.find("brivanta_icecast_state{state=\"failed\"} 1\n"), std::string::npos);
}

TEST_F(OutputSetTest, AStreamPortThatCannotOpenStartsNoOtherOutput) {
    auto added = std::make_unique<CountingOutput>();
    const CountingOutput& member = *added;
    outputs.Add(std::move(added));
    uint16_t taken = 0;
    const int holder = test::ListenOnLoopback(4, taken);
    TSetting settings = Everything();
    settings.Port = taken;
    EXPECT_FALSE(outputs.Start(settings, TEncodedStream{kParams, 417}));
    close(holder);
    EXPECT_FALSE(outputs.Online());
    EXPECT_EQ(outputs.ListeningPorts().external, 0);
    EXPECT_EQ(outputs.ListeningPorts().http, 0);
    pollfd ready{icecastFd, POLLIN, 0};
    EXPECT_EQ(poll(&ready, 1, 300), 0) << "the Icecast output did not start";
    EXPECT_EQ(member.starts, 0);  // nor an added member
}

// A port that cannot listen names the address and port it tried, after the
// words each port's line had before.
TEST_F(OutputSetTest, APortThatCannotListenNamesItsAddressAndPort) {
    uint16_t taken = 0;
    const int holder = test::ListenOnLoopback(4, taken);
    const std::string where =
        "Cannot listen on 127.0.0.1:" + std::to_string(taken) + ": Address already in use";
    const struct {
        const char* port;
        void (*take)(TSetting& settings, uint16_t port);
        std::string line;
    } cases[] = {
        {"stream", [](TSetting& s, uint16_t p) { s.Port = p; }, where},
        {"HTTP", [](TSetting& s, uint16_t p) { s.Http.Port = p; },
         "HTTP port " + std::to_string(taken) + ": " + where},
        {"HTTP status",
         [](TSetting& s, uint16_t p) {
             s.Http.Port = test::FreePort();
             s.Http.StatusPort = p;
         },
         "HTTP status port " + std::to_string(taken) + ": " + where},
        {"LAN",
         [](TSetting& s, uint16_t p) {
             s.ExtMode = 1;
             s.ExtPort = p;
         },
         "External server:" + where},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        TSetting settings = StreamOnly();
        c.take(settings, taken);
        outputs.Start(settings, TEncodedStream{kParams, 417});
        EXPECT_TRUE(outLog.WaitFor(c.line));
        outputs.Stop();
    }

    // Stopped, the status port that holds the HTTP port's number.
    TSetting settings = StreamOnly();
    settings.Http.Port = taken;
    outputs.Standby(settings);
    EXPECT_TRUE(outLog.WaitFor("HTTP port " + std::to_string(taken) +
                               " (status while the stream is stopped): " + where));
    close(holder);
}

// The stream port with TLS: its fingerprint is logged for the clients to
// pin; a certificate it cannot use keeps it shut, never plain in its place.
TEST_F(OutputSetTest, TlsStartsWithItsFingerprintOrTheStreamPortStaysShut) {
    const test::TestCertificate certificate;
    TSetting settings = StreamOnly();
    settings.Tls = true;
    settings.TlsCertificate = certificate.Certificate();
    settings.TlsKey = certificate.Key();
    ASSERT_TRUE(outputs.Start(settings, TEncodedStream{kParams, 417}));
    EXPECT_TRUE(outLog.Has("TLS 1.3 on the stream port; certificate fingerprint " +
                           certificate.FingerprintText()));
    outputs.Stop();

    settings.TlsKey = "/nonexistent/server.key";
    EXPECT_FALSE(outputs.Start(settings, TEncodedStream{kParams, 417}));
    EXPECT_FALSE(outputs.Online());
    EXPECT_EQ(outputs.ListeningPorts().stream, 0);
    const auto lines = outLog.Lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("TLS: Cannot use the key /nonexistent/server.key");
    }));
}

TEST_F(OutputSetTest, ChangedSettingsReachTheRunningOutputsOnly) {
    ASSERT_TRUE(outputs.Start(StreamOnly(), TEncodedStream{kParams, 417}));
    EXPECT_EQ(outputs.ListeningPorts().http, 0);
    EXPECT_EQ(outputs.ListeningPorts().external, 0);

    TSetting changed = Everything();
    changed.MaxConnections = 7;
    outputs.ApplySettings(changed, scMaxConnections | scHttp | scExternal | scIcecast);
    EXPECT_EQ(registry.SlotCount(), 7);
    const TOutputSet::Ports ports = outputs.ListeningPorts();
    EXPECT_NE(ports.stream, 0);
    EXPECT_EQ(ports.http, changed.Http.Port);
    EXPECT_EQ(ports.external, changed.ExtPort);
    EXPECT_TRUE(Accepts(ports.http));
    EXPECT_TRUE(IcecastConnects());

    // Unchanged parts are left as they are: the LAN input keeps listening.
    TSetting lanOff = changed;
    lanOff.ExtMode = 0;
    outputs.ApplySettings(lanOff, scHttp);
    EXPECT_EQ(outputs.ListeningPorts().external, changed.ExtPort);
    outputs.ApplySettings(lanOff, scExternal);
    EXPECT_EQ(outputs.ListeningPorts().external, 0);

    // Stopped, the set starts nothing for a change.
    outputs.Stop();
    outputs.ApplySettings(changed, scHttp | scExternal | scIcecast);
    EXPECT_FALSE(outputs.Online());
    EXPECT_EQ(outputs.ListeningPorts().external, 0);
    EXPECT_EQ(outputs.ListeningPorts().http, 0);
}

}  // namespace
}  // namespace brivanta::server
