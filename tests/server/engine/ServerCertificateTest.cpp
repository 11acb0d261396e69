// The server's TLS certificate over time: the engine on its own loop thread
// in real time, on a virtual device, with its certificate files replaced
// beneath it as a renewal does, and a real TLS peer (openssl s_client)
// reading the certificate the stream port serves.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "LoopbackListener.h"
#include "ShellOutput.h"
#include "TempDir.h"
#include "common/TlsCertificate.h"
#include "protocol/StreamTestKit.h"
#include "server/ServerEngineFixture.h"
#include "server/engine/BrivantaServer.h"
#include "server/engine/ServerAlarms.h"

namespace brivanta::server {
namespace {

struct ServerCertificateTest : test::ServerEngineTest {
    const std::string certificate = dir.Path("server.crt");
    const std::string key = dir.Path("server.key");
    const uint16_t streamPort = test::FreePort();
    const uint16_t httpPort = test::FreePort();
    int made = 0;

    // A new pair valid for `days`, renamed over the files the server reads,
    // as a renewal puts them; its fingerprint. keyOnly: only the new key
    // arrives (a renewal half done: it does not match the certificate).
    std::string Renew(int days, bool keyOnly = false) {
        const std::string folder = dir.Path("made" + std::to_string(++made));
        std::filesystem::create_directory(folder);
        common::TlsFingerprint fingerprint{};
        std::string error;
        EXPECT_TRUE(
            common::MakeSelfSignedCertificate(folder + "/server.crt", folder + "/server.key",
                                              {"localhost", "127.0.0.1"}, days, fingerprint, error))
            << error;
        EXPECT_EQ(std::rename((folder + "/server.key").c_str(), key.c_str()), 0);
        if (!keyOnly) {
            EXPECT_EQ(std::rename((folder + "/server.crt").c_str(), certificate.c_str()), 0);
        }
        return common::TlsFingerprintText(fingerprint);
    }
    std::string Settings(int maxListeners = 100, bool streamTls = true,
                         bool httpTls = false) const {
        return "[setting]\nName=Test FM\nDevice=Virtual tone\nPort=" + std::to_string(streamPort) +
               "\nAuto=1\nDelay=0\nExtPort=0\nTls=" + (streamTls ? "1" : "0") +
               "\nTlsCertificate=" + certificate + "\nTlsKey=" + key +
               "\n[Http]\nPort=" + std::to_string(httpPort) +
               "\nMaxListeners=" + std::to_string(maxListeners) + "\nTls=" + (httpTls ? "1" : "0") +
               "\n[Codec]\nDriver=MPEG Layer-3 (LAME)\nTag=85\nFormatIndex=11\n";
    }
    void Reload(const std::string& settings) {
        std::ofstream(settingsPath) << settings;
        engine->RequestReload();
    }
    bool WaitFor(const std::function<bool(const TServerState&)>& done) {
        return testkit::WaitUntil([&] { return done(*engine->State()); });
    }
    bool LoggedStarting(const std::string& start) {
        return log.WaitForMatch([&](const std::string& seen) { return seen.starts_with(start); });
    }
    common::TAlarm Alarm(TServerAlarm alarm) { return engine->State()->alarms.at(alarm); }
    // The fingerprint of the certificate a TLS peer is served on the stream port.
    // s_client leaves at the greeting, which refuses its address for half a
    // second, and a refused address is closed before its TLS handshake: a
    // look that comes too soon after the last is made again.
    std::string Served() {
        std::string printed;
        for (int tries = 0; tries < 20 && printed.empty(); ++tries) {
            if (tries > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
            printed = test::ShellOutput(
                "openssl s_client -connect 127.0.0.1:" + std::to_string(streamPort) +
                " </dev/null 2>/dev/null | openssl x509 -noout -fingerprint -sha256 2>/dev/null");
        }
        const size_t equals = printed.find('=');
        return equals == std::string::npos ? printed : printed.substr(equals + 1, 95);
    }
    // The status report over HTTPS from `port`, the certificate checked
    // against the file; "" when no TLS connection answered.
    std::string HttpsStatus(uint16_t port) const {
        return test::ShellOutput("curl -s --max-time 5 --cacert " + certificate +
                                 " https://127.0.0.1:" + std::to_string(port) + "/status.json");
    }
    // The server starts while its key cannot be used (keyAtStart: none, or
    // the file's text), keeping each TLS port shut; the right key is
    // written and the server reloaded with the same settings: every port
    // speaks TLS with it.
    void StartsWithAnUnusableKeyAndReloads(bool streamTls, const std::string* keyAtStart) {
        const std::string right = Renew(30);
        const std::string rightKey = key + ".right";
        ASSERT_EQ(std::rename(key.c_str(), rightKey.c_str()), 0);
        if (keyAtStart) {
            std::ofstream(key) << *keyAtStart;
        }
        StartServer(Settings(100, streamTls, true));
        ASSERT_TRUE(LoggedStarting("TLS: Cannot use the key " + key));
        if (streamTls) {
            ASSERT_TRUE(WaitFor([](const TServerState& s) {
                return s.alarms.size() > alStreamOutputDown && s.alarms[alStreamOutputDown].raised;
            }));
        } else {
            ASSERT_TRUE(LoggedStarting("HTTP port not opened: HTTPS needs the certificate"));
            ASSERT_TRUE(WaitFor([](const TServerState& s) { return s.online; }));
        }
        EXPECT_EQ(HttpsStatus(httpPort), "");

        ASSERT_EQ(std::rename(rightKey.c_str(), key.c_str()), 0);
        Reload(Settings(100, streamTls, true));
        ASSERT_TRUE(LoggedStarting(std::string("TLS 1.3 on ") +
                                   (streamTls ? "the stream port and " : "") +
                                   "the HTTP port; certificate fingerprint " + right));
        ASSERT_TRUE(WaitFor([](const TServerState& s) { return s.online; }));
        EXPECT_NE(HttpsStatus(httpPort).find("\"state\":\"online\""), std::string::npos);
        if (streamTls) {
            EXPECT_EQ(Served(), right);
        }
        EXPECT_FALSE(Alarm(alStreamOutputDown).raised);
    }
};

// Both ports with TLS, the key not there yet at the start.
TEST_F(ServerCertificateTest, AReloadOpensTheTlsPortsOnceTheMissingKeyIsThere) {
    StartsWithAnUnusableKeyAndReloads(true, nullptr);
}

// Only the HTTP port with TLS, the key garbage at the start: the stream port
// runs plain meanwhile, the HTTPS port opens at the reload.
TEST_F(ServerCertificateTest, AReloadOpensTheHttpsPortOnceTheKeyIsRight) {
    const std::string garbage = "not a key\n";
    StartsWithAnUnusableKeyAndReloads(false, &garbage);
}

// A reload that restarts the ports while the key does not match the
// certificate keeps the running ports on the certificate they have; once the
// files are right, the next reload serves them, and a renewal at the same
// paths is served without any setting changed. The alarm of the
// certificate's end follows the certificate served.
TEST_F(ServerCertificateTest, AReloadWithABrokenKeyKeepsThePortsAndRenewedFilesAreServed) {
    const std::string ending = Renew(10);
    StartServer(Settings());
    ASSERT_TRUE(WaitFor([](const TServerState& s) { return s.online; }));
    EXPECT_EQ(Served(), ending);
    ASSERT_TRUE(WaitFor([](const TServerState& s) {
        return s.alarms.size() > alTlsCertificateExpiring &&
               s.alarms[alTlsCertificateExpiring].raised;
    }));
    EXPECT_TRUE(Alarm(alTlsCertificateExpiring)
                    .text.starts_with("the certificate " + certificate + " ends on "))
        << Alarm(alTlsCertificateExpiring).text;

    // The engine's own look at the files may find the broken key before the
    // reload does; the line that counts is the reload's.
    Renew(30, true);
    Reload(Settings(50));  // an [Http] change restarts both ports
    ASSERT_TRUE(log.WaitForMatchAfter("Settings changed", [&](const std::string& seen) {
        return seen.starts_with("TLS: Cannot use the key " + key);
    }));
    EXPECT_TRUE(engine->State()->online);
    EXPECT_EQ(engine->State()->streamPort, streamPort);
    EXPECT_EQ(Served(), ending);
    EXPECT_FALSE(Alarm(alStreamOutputDown).raised);

    const std::string renewed = Renew(30);
    Reload(Settings(50));  // the same settings: the restart left undone is made now
    ASSERT_TRUE(LoggedStarting("TLS 1.3 on the stream port; certificate fingerprint " + renewed));
    EXPECT_EQ(Served(), renewed);
    ASSERT_TRUE(
        WaitFor([](const TServerState& s) { return !s.alarms[alTlsCertificateExpiring].raised; }));
    EXPECT_TRUE(LoggedStarting("Alarm cleared: TLS certificate expiring: the certificate " +
                               certificate + " ends on "));

    const std::string again = Renew(60);
    Reload(Settings(50));
    ASSERT_TRUE(LoggedStarting("TLS 1.3 on the stream port; certificate fingerprint " + again));
    EXPECT_EQ(Served(), again);
    EXPECT_TRUE(engine->State()->online);
    EXPECT_FALSE(Alarm(alStreamOutputDown).raised);
}

// Without a reload: the server looks at its certificate files by itself. A
// renewal half done (the new key before its certificate) is said once and
// leaves the certificate served; once both files are there they are served,
// and the port stays open throughout.
TEST_F(ServerCertificateTest, ARenewalAtTheSamePathsIsServedWithoutAReload) {
    certificateLookMs = 100;
    const std::string first = Renew(30);
    StartServer(Settings());
    ASSERT_TRUE(WaitFor([](const TServerState& s) { return s.online; }));
    EXPECT_EQ(Served(), first);

    Renew(30, true);
    ASSERT_TRUE(LoggedStarting("TLS: Cannot use the key " + key));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a few more looks
    EXPECT_EQ(Served(), first);
    const auto lines = log.Lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.starts_with("TLS: "); }),
              1);

    const std::string renewed = Renew(30);
    ASSERT_TRUE(LoggedStarting("TLS 1.3 on the stream port; certificate fingerprint " + renewed));
    EXPECT_EQ(Served(), renewed);
    EXPECT_TRUE(engine->State()->online);
    EXPECT_FALSE(log.Has("Settings changed"));

    // A restart of the ports refused at a reload is made by a later look,
    // once the files are right.
    const auto httpStarts = [&] {
        const auto all = log.Lines();
        return std::count_if(all.begin(), all.end(), [&](const std::string& line) {
            return line.starts_with("HTTP port " + std::to_string(httpPort) + ": GET ");
        });
    };
    const auto startsBefore = httpStarts();
    Renew(30, true);
    Reload(Settings(50));
    ASSERT_TRUE(LoggedStarting("TLS: Cannot use the key " + key +
                               ": key values mismatch; the "
                               "ports run on as they were"));
    const std::string fixed = Renew(30);
    ASSERT_TRUE(LoggedStarting("TLS 1.3 on the stream port; certificate fingerprint " + fixed));
    EXPECT_TRUE(testkit::WaitUntil([&] { return httpStarts() == startsBefore + 1; }));
    EXPECT_EQ(Served(), fixed);
    EXPECT_TRUE(engine->State()->online);
}

// Files that cannot be used at the start keep the stream port shut with the
// alarm raised, the status port answering on the HTTP port's number; the
// server tries again by itself and goes on the air once the files are right.
TEST_F(ServerCertificateTest, AStreamPortShutForItsCertificateIsTriedAgainUntilTheFilesAreRight) {
    Renew(30);
    Renew(30, true);
    StartServer(Settings());
    ASSERT_TRUE(WaitFor([](const TServerState& s) {
        return !s.alarms.empty() && s.alarms[alStreamOutputDown].raised;
    }));
    EXPECT_FALSE(engine->State()->online);
    EXPECT_NE(
        test::ShellOutput("curl -s http://127.0.0.1:" + std::to_string(httpPort) + "/status.json")
            .find("\"state\":\"offline\""),
        std::string::npos);

    const std::string right = Renew(30);
    ASSERT_TRUE(WaitFor([](const TServerState& s) { return s.online; }));
    EXPECT_FALSE(Alarm(alStreamOutputDown).raised);
    EXPECT_EQ(Served(), right);
}

// A stopped server (Auto=0) answers monitoring on the HTTP port's number; a
// reload that switches [Http] Tls on puts that port on HTTPS with the HTTP
// port's certificate, and plain HTTP gets no answer there any more.
TEST_F(ServerCertificateTest, AReloadSwitchingHttpsOnPutsTheStoppedServersStatusOnHttps) {
    Renew(30);
    const auto stopped = [this](bool httpTls) {
        std::string settings = Settings(100, false, httpTls);
        return settings.replace(settings.find("Auto=1"), 6, "Auto=0");
    };
    StartServer(stopped(false));
    ASSERT_TRUE(LoggedStarting("Ready, not streaming until started (Auto=0)"));
    const std::string plain =
        "curl -s --max-time 5 http://127.0.0.1:" + std::to_string(httpPort) + "/status.json";
    EXPECT_NE(test::ShellOutput(plain).find("\"state\":\"offline\""), std::string::npos);

    Reload(stopped(true));
    ASSERT_TRUE(LoggedStarting("Settings changed"));  // the reload was applied
    EXPECT_NE(HttpsStatus(httpPort).find("\"state\":\"offline\""), std::string::npos);
    EXPECT_EQ(test::ShellOutput(plain), "");
    EXPECT_FALSE(engine->State()->online);
}

// The alarm is raised from 14 days before the certificate's end on.
TEST(CertificateEnd, ExpiringFromFourteenDaysBeforeTheEnd) {
    const int64_t end = 1800000000;  // 2027-01-15 08:00 UTC
    const struct {
        int64_t before;
        bool expiring;
    } cases[] = {
        {kCertificateWarningDays * 86400 + 1, false},
        {kCertificateWarningDays * 86400, true},
        {0, true},
        {-86400, true},  // already ended
    };
    for (const auto& c : cases) {
        const TCertificateEnd verdict =
            CertificateEnd("/etc/brivanta/server.crt", end, end - c.before);
        EXPECT_EQ(verdict.expiring, c.expiring) << c.before;
        EXPECT_EQ(verdict.text,
                  "the certificate /etc/brivanta/server.crt ends on 2027-01-15 08:00 UTC");
    }
}

}  // namespace
}  // namespace brivanta::server
