#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ChildProgram.h"
#include "LoopbackListener.h"
#include "TempDir.h"
#include "TestCertificate.h"
#include "audio/SystemDevices.h"
#include "common/Scramble.h"
#include "common/TcpSocket.h"
#include "protocol/StreamTestKit.h"
#include "server/engine/BrivantaServer.h"

namespace brivanta::server {
namespace {

constexpr char kIcecastBinary[] = "/usr/bin/icecast2";
constexpr char kFfmpegBinary[] = "/usr/bin/ffmpeg";
constexpr char kSourcePassword[] = "source-secret";
constexpr char kMount[] = "/brivanta";

// Waits (at most `seconds`) until `done` holds.
bool WaitLong(const std::function<bool()>& done, int seconds = 20) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A real Icecast 2 on 127.0.0.1 with a configuration of its own in `dir`;
// with a tlsPort, also a TLS port with the certificate and key of tlsPem.
class Icecast {
  public:
    Icecast(const test::TempDir& dir, uint16_t port, uint16_t tlsPort = 0,
            const std::string& tlsPem = {})
        : port_(port) {
        const std::filesystem::path logs = dir.Root() / "icecast-log";
        std::filesystem::create_directories(logs);
        // As root Icecast changes to nobody, which must reach its log folder.
        chmod(dir.Root().c_str(), 0755);
        chmod(logs.c_str(), 0777);
        const std::string owner =
            geteuid() == 0 ? "<changeowner><user>nobody</user><group>nogroup</group></changeowner>"
                           : "";
        const std::string tlsSocket =
            tlsPort == 0 ? ""
                         : "<listen-socket><port>" + std::to_string(tlsPort) +
                               "</port><bind-address>127.0.0.1</bind-address><ssl>1</ssl>"
                               "</listen-socket>";
        const std::string tlsPath =
            tlsPort == 0 ? "" : "<ssl-certificate>" + tlsPem + "</ssl-certificate>";
        config_ = dir.Path("icecast.xml");
        test::WriteFileText(
            config_,
            "<icecast><location>test</location><admin>test@localhost</admin>"
            "<limits><clients>20</clients><sources>2</sources><source-timeout>10</source-timeout>"
            "<burst-on-connect>1</burst-on-connect></limits>"
            "<authentication><source-password>" +
                std::string(kSourcePassword) +
                "</source-password><admin-user>admin</admin-user>"
                "<admin-password>admin-secret</admin-password></authentication>"
                "<hostname>127.0.0.1</hostname><listen-socket><port>" +
                std::to_string(port) +
                "</port><bind-address>127.0.0.1</bind-address></listen-socket>" + tlsSocket +
                "<paths>" + tlsPath + "<basedir>" + dir.Root().string() + "</basedir><logdir>" +
                logs.string() +
                "</logdir><webroot>/usr/share/icecast2/web</webroot>"
                "<adminroot>/usr/share/icecast2/admin</adminroot></paths>"
                "<logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog>"
                "<loglevel>3</loglevel></logging>"
                "<security><chroot>0</chroot>" +
                owner + "</security></icecast>\n");
    }

    // Starts it and waits until it takes connections.
    bool Start() {
        program_ = std::make_unique<test::ChildProgram>(kIcecastBinary,
                                                        std::vector<std::string>{"-c", config_});
        return WaitLong([&] {
            common::TTcpSocket socket;
            return socket.Connect("127.0.0.1", port_, 1000) == 0;
        });
    }
    void Kill() {
        program_->Signal(SIGKILL);
        program_->Wait();
        program_.reset();
    }

    // The body of a GET on the server ("" when it cannot be read).
    std::string Get(const std::string& path) const {
        common::TTcpSocket socket;
        if (socket.Connect("127.0.0.1", port_, 2000) != 0) {
            return {};
        }
        socket.SetReadTimeout(2000);
        const std::string request = "GET " + path + " HTTP/1.0\r\n\r\n";
        socket.WriteAll(request.data(), request.size());
        std::string response;
        char c = 0;
        while (socket.ReadExactly(&c, 1) == 0) {
            response.push_back(c);
        }
        const size_t body = response.find("\r\n\r\n");
        return body == std::string::npos ? std::string() : response.substr(body + 4);
    }

    uint16_t Port() const { return port_; }

  private:
    uint16_t port_;
    std::string config_;
    std::unique_ptr<test::ChildProgram> program_;
};

// `seconds` of the mount as an independent player decodes it: 16-bit stereo
// at 44100 Hz.
std::vector<int16_t> ListenWithFfmpeg(uint16_t port, int seconds) {
    const std::string command =
        std::string(kFfmpegBinary) +
        " -nostdin -v error -rw_timeout 10000000 -i http://127.0.0.1:" + std::to_string(port) +
        kMount + " -t " + std::to_string(seconds) + " -f s16le -ac 2 -ar 44100 - 2>/dev/null";
    std::vector<int16_t> pcm;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        return pcm;
    }
    int16_t samples[4096];
    size_t got = 0;
    while ((got = fread(samples, sizeof samples[0], 4096, pipe)) > 0) {
        pcm.insert(pcm.end(), samples, samples + got);
    }
    pclose(pipe);
    return pcm;
}

// The left channel's frequency over its whole cycles and its RMS level in
// dBFS, after the first tenth of a second (the decoder's lead-in).
struct Tone {
    double hz = 0;
    double dbfs = -100;
};
Tone Measure(const std::vector<int16_t>& pcm) {
    constexpr size_t kSkip = 4410;
    constexpr int kHysteresis = 1000;
    Tone tone;
    int cycles = 0;
    size_t first = 0;
    size_t last = 0;
    bool below = false;
    double sum = 0;
    size_t count = 0;
    for (size_t i = kSkip; i < pcm.size() / 2; ++i) {
        const int sample = pcm[2 * i];
        sum += static_cast<double>(sample) * sample;
        ++count;
        if (sample < -kHysteresis) {
            below = true;
        } else if (below && sample > kHysteresis) {
            below = false;
            first = cycles++ == 0 ? i : first;
            last = i;
        }
    }
    if (cycles >= 2) {
        tone.hz = (cycles - 1) * 44100.0 / static_cast<double>(last - first);
    }
    if (count > 0 && sum > 0) {
        tone.dbfs = 10 * std::log10(sum / static_cast<double>(count) / (32768.0 * 32768.0));
    }
    return tone;
}

struct IcecastIntegrationTest : ::testing::Test {
    test::TempDir dir;
    common::TSystemClock clock;
    common::TEngineHost host{clock};
    std::unique_ptr<audio::IWaveBackend> backend = audio::MakeSystemBackend(clock, {});
    std::unique_ptr<TBrivantaServer> engine;
    testkit::LogSink log;

    void SetUp() override {
        if (access(kIcecastBinary, X_OK) != 0 || access(kFfmpegBinary, X_OK) != 0) {
            GTEST_SKIP() << "needs icecast2 and ffmpeg";
        }
    }
    void TearDown() override {
        if (engine) {
            host.StopThread([this] { engine->Close(); });
        }
    }

    // A server streaming the virtual tone as MP3 to Icecast on `port`, with
    // the LAN port open for the title; icecastKeys are more lines of the
    // section "Icecast".
    void StartServer(uint16_t icecastPort, const std::string& icecastKeys = {}) {
        const std::string settingsPath = dir.Path("BrivantaServer.ini");
        test::WriteFileText(settingsPath,
                            "[setting]\nName=Brivanta Test FM\nDevice=Virtual tone\nPort=0\n"
                            "Auto=1\nDelay=0\nPassword=\nExtMode=1\nExtPort=0\nExtPass=" +
                                common::ScramblePassword("ext") +
                                "\n[Codec]\nDriver=MPEG Layer-3 (LAME)\nTag=85\nFormatIndex=11\n"
                                "[Icecast]\nHost=127.0.0.1\nPort=" +
                                std::to_string(icecastPort) + "\nMount=" + kMount +
                                "\nPassword=" + common::ScramblePassword(kSourcePassword) +
                                "\nDescription=Integration test\n" + icecastKeys);
        TBrivantaServer::Options options;
        options.settingsPath = settingsPath;
        options.bindAddress = "127.0.0.1";
        options.onLogShown = [writer = log.Writer()](const TLogEntry& entry) {
            writer(entry.Text);
        };
        engine = std::make_unique<TBrivantaServer>(host, *backend, options);
        host.Post([this] { engine->Start(); });
        host.StartThread();
    }

    // Waits for a log line that starts with `start`, from line `from` on;
    // returns the number of lines seen then (0 when it did not come).
    size_t WaitForLog(const std::string& start, size_t from = 0) {
        size_t found = 0;
        WaitLong([&] {
            const auto lines = log.Lines();
            for (size_t i = from; i < lines.size(); ++i) {
                if (lines[i].rfind(start, 0) == 0) {
                    found = i + 1;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // Sends a title as an external data block of type 1 through the LAN port.
    void SendTitle(const std::string& title) {
        common::TTcpSocket socket;
        ASSERT_EQ(socket.Connect("127.0.0.1", engine->State()->externalPort, 2000), 0);
        std::string line;
        ASSERT_EQ(common::ReadLine(socket, line, 5000, 100), 0);
        const std::string password = "ext\r\n";
        socket.WriteAll(password.data(), password.size());
        ASSERT_EQ(common::ReadLine(socket, line, 5000, 100), 0);
        std::string packet;
        const size_t length = title.size() + 1;
        packet.push_back(static_cast<char>(length & 0xFF));
        packet.push_back(static_cast<char>(length >> 8));
        packet.push_back(1);
        packet += title;
        ASSERT_EQ(socket.WriteAll(packet.data(), packet.size()), 0);
        socket.FinishSending(2000);
    }
};

// The server feeds a real Icecast: a player reads the tone back through it,
// the title shows in Icecast's status, and a restart of Icecast is survived
// with the back-off in the log.
TEST_F(IcecastIntegrationTest, FeedsIcecastSendsTitlesAndSurvivesItsRestart) {
    const uint16_t port = test::FreePort();
    Icecast icecast(dir, port);
    ASSERT_TRUE(icecast.Start());
    StartServer(port);
    const std::string where = "127.0.0.1:" + std::to_string(port) + kMount;
    size_t seen = WaitForLog("Icecast: connected to " + where);
    ASSERT_GT(seen, 0u) << testing::PrintToString(log.Lines());

    const Tone tone = Measure(ListenWithFfmpeg(port, 3));
    EXPECT_NEAR(tone.hz, 1000.0, 10.0);
    EXPECT_NEAR(tone.dbfs, -15.0, 2.0);  // a sine at -12 dBFS peak

    SendTitle("Test Artist - Töne");
    EXPECT_TRUE(WaitLong([&] {
        return icecast.Get("/status-json.xsl").find("\"title\":\"Test Artist - Töne\"") !=
               std::string::npos;
    })) << icecast.Get("/status-json.xsl")
        << testing::PrintToString(log.Lines());
    EXPECT_NE(icecast.Get("/status-json.xsl").find("\"server_name\":\"Brivanta Test FM\""),
              std::string::npos);

    icecast.Kill();
    seen = WaitForLog("Icecast: connection lost (", seen);
    ASSERT_GT(seen, 0u) << testing::PrintToString(log.Lines());
    EXPECT_NE(log.Lines()[seen - 1].find("retry in 0.5 s"), std::string::npos);
    seen = WaitForLog("Icecast: cannot connect to 127.0.0.1:" + std::to_string(port), seen);
    ASSERT_GT(seen, 0u);
    EXPECT_NE(log.Lines()[seen - 1].find("(Connection refused), retry in 1 s"), std::string::npos)
        << log.Lines()[seen - 1];

    ASSERT_TRUE(icecast.Start());
    ASSERT_GT(WaitForLog("Icecast: connected to " + where, seen), 0u)
        << testing::PrintToString(log.Lines());
    EXPECT_NEAR(Measure(ListenWithFfmpeg(port, 2)).hz, 1000.0, 10.0);
    // The title is set again on the new connection.
    EXPECT_TRUE(WaitLong([&] {
        return icecast.Get("/status-json.xsl").find("\"title\":\"Test Artist - Töne\"") !=
               std::string::npos;
    })) << testing::PrintToString(log.Lines());
}

// The server feeds a real Icecast on its TLS port, the certificate pinned by
// its fingerprint: a player reads the tone back through Icecast and the title
// sent over TLS shows in its status.
TEST_F(IcecastIntegrationTest, FeedsIcecastOverTlsAndSendsTitles) {
    const test::TestCertificate certificate;
    // Icecast takes the certificate and its key from one file.
    const std::string pem = dir.Path("icecast.pem");
    test::WriteFileText(
        pem, test::ReadFileText(certificate.Certificate()) + test::ReadFileText(certificate.Key()));
    chmod(pem.c_str(), 0644);  // read by Icecast after it changed to nobody
    const uint16_t port = test::FreePort();
    uint16_t tlsPort = test::FreePort();
    while (tlsPort == port) {
        tlsPort = test::FreePort();
    }
    Icecast icecast(dir, port, tlsPort, pem);
    ASSERT_TRUE(icecast.Start());
    StartServer(tlsPort, "Tls=1\nServerFingerprint=" + certificate.FingerprintText() + "\n");
    ASSERT_GT(WaitForLog("Icecast: connected to 127.0.0.1:" + std::to_string(tlsPort) + kMount +
                         " over TLS"),
              0u)
        << testing::PrintToString(log.Lines());

    EXPECT_NEAR(Measure(ListenWithFfmpeg(port, 3)).hz, 1000.0, 10.0);
    SendTitle("Test Artist - Über TLS");
    EXPECT_TRUE(WaitLong([&] {
        return icecast.Get("/status-json.xsl").find("\"title\":\"Test Artist - Über TLS\"") !=
               std::string::npos;
    })) << icecast.Get("/status-json.xsl")
        << testing::PrintToString(log.Lines());
}

}  // namespace
}  // namespace brivanta::server
