#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "PassThroughContainer.h"
#include "TestCertificate.h"
#include "TlsSessionFailure.h"
#include "common/Clock.h"
#include "common/TcpSocket.h"
#include "common/TlsContext.h"
#include "protocol/StreamTestKit.h"
#include "server/net/LoginMachine.h"
#include "server/net/RefusalLog.h"
#include "server/outputs/NetPorts.h"

namespace brivanta::server {
namespace {

const protocol::TStreamParams kParams{common::TWaveFormatEx{85, 2, 44100, 16000, 1, 0, 12},
                                      "MPEG Layer-3 Codec", "128 kBit/s"};
constexpr const char* kPassword = "p&w d";
constexpr const char* kPasswordInQuery = "p%26w%20d";

// The HTTP port with a listen password and a status port of its own, on
// loopback over a pass-through container; players are plain sockets from
// chosen 127.x.y.z addresses, or curl.
struct HttpAccessTest : ::testing::Test {
    common::TVirtualClock clock{100000};
    testkit::LogSink outLog;
    testkit::LogSink connectLog;
    TStreamQueue queue;
    TListenerRegistry registry{clock};
    TNetPorts server{queue, registry, TPortLogs{outLog.Writer(), connectLog.Writer()}};
    THttpPortConfig config;

    void SetUp() override {
        config.stationName = "Studio \"A\"";
        config.containerFactory = &PassThroughContainer::Create;
        config.listenPassword = kPassword;
    }
    void TearDown() override { server.Stop(); }

    void StartServer(const std::string& httpBind = "127.0.0.1") {
        registry.SetSlotCount(16);
        queue.SetStreamParams(kParams);
        ASSERT_EQ(server.Start("127.0.0.1", 0, 16, &config, httpBind), 0);
        ASSERT_EQ(server.HttpResult(), 0);
    }

    // The answer to one request from `local`: its head, or with wholeBody
    // everything up to the server's close.
    std::string Get(const std::string& target, const std::string& headers = {},
                    const std::string& local = "127.0.0.1", uint16_t port = 0,
                    bool wholeBody = false) {
        common::TTcpSocket socket;
        if (socket.Connect("127.0.0.1", port != 0 ? port : server.HttpLocalPort(), 2000, local) !=
            0) {
            return "(not connected)";
        }
        socket.SetReadTimeout(5000);
        const std::string head = "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n";
        EXPECT_EQ(socket.WriteAll(head.data(), head.size()), 0);
        std::string bytes;
        char c = 0;
        while ((wholeBody || bytes.find("\r\n\r\n") == std::string::npos) &&
               socket.ReadExactly(&c, 1) == 0) {
            bytes += c;
        }
        return bytes;
    }

    static std::string StatusOf(const std::string& response) { return response.substr(0, 13); }
};

// Runs curl (the real program) against url while music keeps being queued;
// a stream is cut after a second. Returns the response head, the body and
// the status code at the end.
std::string Curl(TStreamQueue& queue, const std::string& args) {
    std::string output;
    std::atomic<bool> done{false};
    std::thread player([&] {
        const std::string command = "curl -s --max-time 1 -D - -w '\\n#%{http_code}' " + args;
        if (FILE* pipe = popen(command.c_str(), "r")) {
            char buffer[4096];
            size_t got = 0;
            while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
                output.append(buffer, got);
            }
            pclose(pipe);
        }
        done = true;
    });
    while (!done) {
        queue.Append("tone;", 5, protocol::btMusic);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    player.join();
    return output;
}

std::string CurlCode(const std::string& output) {
    const size_t at = output.rfind("\n#");
    return at == std::string::npos ? "" : output.substr(at + 2);
}

// The password by HTTP Basic (any user) and by the query, from curl; a
// wrong one refuses its address, and only that address, before its next
// password is looked at.
TEST_F(HttpAccessTest, CurlListensWithThePasswordAndAWrongOneRefusesOnlyItsAddress) {
    StartServer();
    const std::string url = "'http://127.0.0.1:" + std::to_string(server.HttpLocalPort());
    const std::string user = std::string("-u 'any:") + kPassword + "' ";

    const std::string asked = Curl(queue, url + "/stream'");
    EXPECT_EQ(CurlCode(asked), "401");
    EXPECT_NE(asked.find("WWW-Authenticate: Basic realm=\"Studio 'A'\"\r\n"), std::string::npos)
        << asked;
    // A missing password is no failed login (the line would come before the answer).
    for (const std::string& line : outLog.Lines()) {
        EXPECT_EQ(line.find("password"), std::string::npos) << line;
    }

    for (const std::string& args :
         {user + url + "/stream'", url + "/stream?x=1&password=" + kPasswordInQuery + "'"}) {
        SCOPED_TRACE(args);
        const std::string streamed = Curl(queue, args);
        EXPECT_EQ(CurlCode(streamed), "200");
        EXPECT_NE(streamed.find("\r\n\r\nHEADtone;"), std::string::npos) << streamed;
    }

    EXPECT_EQ(CurlCode(Curl(queue, "-u any:wrong " + url + "/stream'")), "401");
    EXPECT_TRUE(outLog.Has("Invalid listen password from 127.0.0.1"));
    const std::string refused = Curl(queue, user + url + "/stream'");
    EXPECT_EQ(CurlCode(refused), "429");
    EXPECT_NE(refused.find("Retry-After: 2\r\n"), std::string::npos) << refused;

    const std::string other = Curl(queue, "--interface 127.0.0.2 " + user + url + "/stream'");
    EXPECT_EQ(CurlCode(other), "200");
    // The reports are not behind the listen password.
    EXPECT_EQ(CurlCode(Curl(queue, url + "/metrics'")), "200");
    // The refusal after the wrong password came in the same minute: counted.
    server.Stop();
    EXPECT_TRUE(outLog.Has("Refused 1 more logins from 127.0.0.1 in the last minute"));
}

// HTTPS with the station's certificate: curl trusts it as its CA and
// listens with the password; a plain request on the port gets nothing.
TEST_F(HttpAccessTest, CurlListensOverHttpsAndPlainHttpGetsNothing) {
    const test::TestCertificate certificate;
    std::string error;
    auto tls = common::TTlsContext::ForServer(certificate.Certificate(), certificate.Key(), error);
    ASSERT_TRUE(tls) << error;
    server.Http().SetTls(tls);
    StartServer();
    const std::string port = std::to_string(server.HttpLocalPort());
    const std::string secure = "--cacert " + certificate.Certificate() +
                               " 'https://localhost:" + port +
                               "/stream?password=" + kPasswordInQuery + "'";
    const std::string streamed = Curl(queue, secure);
    EXPECT_EQ(CurlCode(streamed), "200");
    EXPECT_NE(streamed.find("\r\n\r\nHEADtone;"), std::string::npos) << streamed;
    EXPECT_EQ(CurlCode(Curl(queue, "--cacert " + certificate.Certificate() +
                                       " 'https://localhost:" + port + "/stream'")),
              "401");
    EXPECT_EQ(CurlCode(Curl(queue, "'http://127.0.0.1:" + port +
                                       "/stream?password=" + kPasswordInQuery + "'")),
              "000");
}

// When no TLS session can be made for a connection (out of memory), the
// HTTPS port and the TLS stream port end it at once with a line, even when
// the peer says nothing: a plain request with the password gets no answer,
// a plain login no greeting.
TEST_F(HttpAccessTest, APortWhoseTlsSessionCannotBeMadeEndsTheConnectionWithALine) {
    const test::TestCertificate certificate;
    std::string error;
    auto tls = common::TTlsContext::ForServer(certificate.Certificate(), certificate.Key(), error);
    ASSERT_TRUE(tls) << error;
    server.Http().SetTls(tls);
    server.Stream().SetTls(tls);
    StartServer();
    const test::TlsSessionFailure failure;

    common::TTcpSocket silent;
    ASSERT_EQ(silent.Connect("127.0.0.1", server.HttpLocalPort(), 2000), 0);
    EXPECT_TRUE(outLog.WaitFor("HTTP 127.0.0.1: No TLS session could be made: malloc failure"));
    EXPECT_EQ(Get("/stream?password=" + std::string(kPasswordInQuery)), "");

    common::TTcpSocket login;
    ASSERT_EQ(login.Connect("127.0.0.1", server.LocalPort(), 2000), 0);
    login.SetReadTimeout(5000);
    char greeting = 0;
    EXPECT_NE(login.ReadExactly(&greeting, 1), 0);
    EXPECT_TRUE(outLog.WaitFor("127.0.0.1: No TLS session could be made: malloc failure"));
}

// A wrong password's refusal lasts its time, then the address is heard again.
TEST_F(HttpAccessTest, TheRefusalEndsAfterItsTime) {
    StartServer();
    EXPECT_EQ(StatusOf(Get("/stream?password=wrong")), "HTTP/1.0 401 ");
    EXPECT_EQ(StatusOf(Get("/stream?password=" + std::string(kPasswordInQuery))), "HTTP/1.0 429 ");
    std::this_thread::sleep_for(
        std::chrono::milliseconds(TLoginMachine::kRefuseAnswerTenths * 100));
    EXPECT_EQ(StatusOf(Get("/stream?password=" + std::string(kPasswordInQuery))), "HTTP/1.0 200 ");
}

// With a status port of its own the reports are served there only; the
// main port answers them with 404 and the status port answers nothing else.
TEST_F(HttpAccessTest, TheStatusPortServesTheReportsAndOnlyThem) {
    config.statusBind = "127.0.0.1";
    // A free port for the status port: taken from a socket opened and closed.
    {
        int fd = -1;
        uint16_t free = 0;
        ASSERT_EQ(common::OpenListener("127.0.0.1", 0, true, fd, free), 0);
        close(fd);
        config.statusPort = free;
    }
    config.listenPassword.clear();
    StartServer();
    ASSERT_EQ(server.Http().StatusResult(), 0);
    const uint16_t status = server.Http().StatusLocalPort();
    EXPECT_EQ(status, config.statusPort);
    const std::string metrics = Get("/metrics", {}, "127.0.0.1", status, true);
    EXPECT_EQ(StatusOf(metrics), "HTTP/1.0 200 ");
    EXPECT_NE(metrics.find("brivanta_up 1"), std::string::npos) << metrics;
    EXPECT_EQ(StatusOf(Get("/status.json", {}, "127.0.0.1", status)), "HTTP/1.0 200 ");
    EXPECT_EQ(StatusOf(Get("/stream", {}, "127.0.0.1", status)), "HTTP/1.0 404 ");
    EXPECT_EQ(StatusOf(Get("/metrics")), "HTTP/1.0 404 ");
    EXPECT_EQ(StatusOf(Get("/status.json")), "HTTP/1.0 404 ");
}

// The HTTP port listens on its own address: bound to 127.0.0.2 it is not
// reached on 127.0.0.1, where the stream port listens.
TEST_F(HttpAccessTest, TheHttpPortListensOnItsBindAddressOnly) {
    config.listenPassword.clear();
    StartServer("127.0.0.2");
    common::TTcpSocket socket;
    EXPECT_NE(socket.Connect("127.0.0.1", server.HttpLocalPort(), 2000), 0);
    common::TTcpSocket there;
    ASSERT_EQ(there.Connect("127.0.0.2", server.HttpLocalPort(), 2000), 0);
    const std::string head = "GET /metrics HTTP/1.0\r\n\r\n";
    ASSERT_EQ(there.WriteAll(head.data(), head.size()), 0);
    char status[13] = {};
    there.SetReadTimeout(5000);
    ASSERT_EQ(there.ReadExactly(status, 12), 0);
    EXPECT_EQ(std::string(status), "HTTP/1.0 200");
}

// Wrong passwords from many addresses: a minute's lines are bounded, and
// the addresses not said are summed up in one line (here when the port
// stops, before the minute is over).
TEST_F(HttpAccessTest, AFloodOfWrongPasswordsWritesABoundedNumberOfLines) {
    StartServer();
    constexpr int kAddresses = 200;
    for (int i = 0; i < kAddresses; ++i) {
        const std::string local =
            "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
        ASSERT_EQ(StatusOf(Get("/stream", "Authorization: Basic eDp3cm9uZw==\r\n", local)),
                  "HTTP/1.0 401 ");  // x:wrong
        ASSERT_EQ(StatusOf(Get("/stream?password=again", {}, local)), "HTTP/1.0 429 ");
    }
    const auto lines = outLog.Lines();
    const auto count = [&](const std::string& start) {
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& line) { return line.rfind(start, 0) == 0; });
    };
    EXPECT_EQ(count("Invalid listen password from "), TRefusalLog::kMaxAddressesSaid);
    EXPECT_EQ(count("HTTP listener refused"), 0);
    server.Stop();
    const std::string others = std::to_string(kAddresses - TRefusalLog::kMaxAddressesSaid);
    EXPECT_TRUE(outLog.Has("Refused " + std::to_string(2 * (kAddresses - 30)) +
                           " more logins from " + others + " other addresses in the last minute"));
    EXPECT_TRUE(outLog.Has("Refused 1 more logins from 127.0.1.1 in the last minute"));
    EXPECT_LE(outLog.Lines().size(), lines.size() + TRefusalLog::kMaxAddressesSaid + 1);
}

}  // namespace
}  // namespace brivanta::server
