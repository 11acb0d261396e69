// Origin -> relay -> client in real time over loopback, on a counting source:
// the relay passes the origin's blocks on under their numbers, bridges a cut
// shorter than its buffer without a gap, and relays chain; it follows its
// origin's format, switches at a reload, and survives a hostile origin.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "LoopbackListener.h"
#include "TestCertificate.h"
#include "client/ClientServerFixture.h"
#include "client/ScriptedServer.h"
#include "client/StreamRelay.h"
#include "common/TcpSocket.h"
#include "server/engine/BrivantaServer.h"

namespace brivanta::client {
namespace {

using testkit::ClientServerTest;
using testkit::ExpectContinuous;
using testkit::PlayedFrames;
using testkit::ServerSettings;
using testkit::WaitFor;
using testkit::WriteCountingSource;

// A server engine on a loop thread of its own, whose state the test reads.
class ServerEngineOnThread {
  public:
    ServerEngineOnThread(common::IClock& clock, audio::IWaveBackend& devices)
        : devices_(devices), host_(clock) {}
    ~ServerEngineOnThread() {
        host_.StopThread([this] { engine_->Close(); });
    }

    void Start(const std::string& path, const std::string& settings) {
        std::ofstream(path) << settings;
        server::TBrivantaServer::Options options;
        options.settingsPath = path;
        options.bindAddress = "127.0.0.1";
        options.onLogShown = [this](const server::TLogEntry& entry) { log.Writer()(entry.Text); };
        engine_ = std::make_unique<server::TBrivantaServer>(host_, devices_, options);
        host_.Post([this] { engine_->Start(); });
        host_.StartThread();
    }

    void Run() { engine_->RequestRun(); }
    // Writes new settings and has the engine read them, as a reload does.
    void Reload(const std::string& path, const std::string& settings) {
        std::ofstream(path) << settings;
        engine_->RequestReload();
    }

    std::shared_ptr<const server::TServerState> State() const { return engine_->State(); }
    bool Online() const { return State()->online; }

    brivanta::testkit::LogSink log;

  private:
    audio::IWaveBackend& devices_;
    common::TEngineHost host_;
    std::unique_ptr<server::TBrivantaServer> engine_;
};

// A server's log, one line each, for a failure message.
std::string LogText(brivanta::testkit::LogSink& log) {
    std::string text;
    for (const auto& line : log.Lines()) {
        text += line + "\n";
    }
    return text;
}

// The counting source's or the tone's settings streamed as PCM at `rate` Hz.
std::string PcmSettings(const std::string& device, int rate = 44100, uint16_t port = 0) {
    std::string settings = ServerSettings(device, "PCM", 1, 0, port);
    settings.insert(settings.find("[Codec]"), "Bitrate=" + std::to_string(rate) + "\n");
    return settings;
}

// A relay of the origin at `source` with the given buffer, on `port` (0:
// any free one).
std::string RelaySettings(uint16_t sourcePort, double bufferSeconds = 3.0, uint16_t port = 0) {
    return "[setting]\nName=Relay FM\nPort=" + std::to_string(port) +
           "\nExtPort=0\nAuto=1\nPassword=\n[Relay]\nSource=127.0.0.1:" +
           std::to_string(sourcePort) + "\nBuffer=" + std::to_string(bufferSeconds) + "\n";
}

// Blocks apart that two reads of two queues a moment apart may be: the
// origin appends one every 23 ms.
constexpr int kSeqSlack = 20;
// Blocks the origin may append within one work tick (40 ms) of its engine.
constexpr int kTickBlocks = 2;

struct RelayChainTest : ClientServerTest {
    ServerEngineOnThread origin{clock, devices};

    uint16_t StartOrigin() {
        origin.Start(dir.Path("Origin.ini"), ServerSettings("Virtual WAV input", "PCM", 1, 0));
        EXPECT_TRUE(WaitFor(10, [&] { return origin.Online(); }));
        return origin.State()->streamPort;
    }

    // Each relay's queue ends at about the origin's number. The relay is
    // read first: each state is published on its engine's work tick, so the
    // origin's may lag the blocks it has already sent by a tick.
    void ExpectOriginsNumbers(const ServerEngineOnThread& relay) {
        const int relaySeq = relay.State()->seq;
        const int originSeq = origin.State()->seq;
        EXPECT_GT(relaySeq, 0);
        EXPECT_LE(relaySeq, originSeq + kTickBlocks);
        EXPECT_GE(relaySeq, originSeq - kSeqSlack) << "the relay numbers blocks itself";
    }
};

// Cuts of 2 s between the relay and the origin, of every kind, with a relay
// buffer of 3 s: each is bridged by a resume at the relay's next number, so
// the relay's queue never starts again and the listener hears every frame.
TEST_F(RelayChainTest, TheListenerPlaysTheOriginsBlocksUnderTheOriginsNumbersThroughCuts) {
    const testkit::Outage kinds[] = {testkit::Outage::Close, testkit::Outage::Reset,
                                     testkit::Outage::Stall, testkit::Outage::Refuse};
    WriteCountingSource(config.wavInPath, 44100 * 60);
    const uint16_t originPort = StartOrigin();
    // The origin's numbers run well ahead of anything the relay would count.
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    testkit::StreamRelay cut(originPort);
    ServerEngineOnThread relay(clock, devices);
    relay.Start(dir.Path("Relay.ini"), RelaySettings(cut.Port()));
    ASSERT_TRUE(WaitFor(10, [&] { return relay.Online(); })) << testkit::LogText(lines);
    const std::string viaCut = "127.0.0.1:" + std::to_string(cut.Port());
    EXPECT_TRUE(relay.log.Has("Relay: connected to origin " + viaCut));
    // The state that says online may come before the one that counts the
    // first block.
    ASSERT_TRUE(WaitFor(5, [&] { return relay.State()->queue > 0; }));
    const auto started = relay.State();
    const uint16_t firstSeq = started->seq - started->queue + 1;

    TSetting settings = ClientSettings("Virtual WAV output", relay.State()->streamPort);
    settings.Buffer = 3.0;
    StartClient(settings);
    ASSERT_TRUE(WaitFor(10, [&] { return client->Status().state == csOnline; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));  // past the pre-fill
    ExpectOriginsNumbers(relay);
    const int clientNext = client->Status().nextSeq;
    EXPECT_GE(clientNext, origin.State()->seq - 200) << "the client's numbers are not the origin's";

    testkit::BufferSampler sampler(client);
    const auto losses = [&] {
        const auto log = relay.log.Lines();
        return std::count_if(log.begin(), log.end(), [&](const std::string& line) {
            return line.starts_with("Relay: lost origin " + viaCut);
        });
    };
    for (size_t k = 0; k < std::size(kinds); ++k) {
        SCOPED_TRACE("cut " + std::to_string(k));
        cut.Interrupt(kinds[k], 2000);
        EXPECT_TRUE(WaitFor(5, [&] { return losses() == static_cast<long>(k + 1); }));
        ASSERT_TRUE(WaitFor(10, [&] {
            return relay.State()->seq >= origin.State()->seq - kSeqSlack &&
                   client->Status().buffered > 2.0;
        })) << LogText(relay.log);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    sampler.Stop();
    const TClientStatus status = client->Status();
    const auto relayState = relay.State();
    StopClient();

    // The relay's queue went on from its first block without starting again.
    ASSERT_LT(relayState->queue, 2048) << "the queue is full: it no longer shows a restart";
    EXPECT_EQ(relayState->seq - relayState->queue + 1, firstSeq) << LogText(relay.log);
    EXPECT_GT(sampler.Least(), 0.0) << "the player ran dry\n" << testkit::LogText(lines);
    const auto frames = PlayedFrames(config.wavOutPath);
    ASSERT_GT(frames.size(), 44100u * 8);
    ExpectContinuous(frames, status);
}

TEST_F(RelayChainTest, RelaysChainFromOriginThroughTwoRelaysToAListener) {
    WriteCountingSource(config.wavInPath, 44100 * 30);
    const uint16_t originPort = StartOrigin();
    ServerEngineOnThread hub(clock, devices);
    hub.Start(dir.Path("Hub.ini"), RelaySettings(originPort));
    ASSERT_TRUE(WaitFor(10, [&] { return hub.Online(); }));
    ServerEngineOnThread site(clock, devices);
    site.Start(dir.Path("Site.ini"), RelaySettings(hub.State()->streamPort));
    ASSERT_TRUE(WaitFor(10, [&] { return site.Online(); }));

    StartClient(ClientSettings("Virtual WAV output", site.State()->streamPort));
    ASSERT_TRUE(WaitFor(10, [&] { return client->Status().state == csOnline; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    ExpectOriginsNumbers(hub);
    ExpectOriginsNumbers(site);
    const TClientStatus status = client->Status();
    StopClient();
    const auto frames = PlayedFrames(config.wavOutPath);
    ASSERT_GT(frames.size(), 44100u);
    ExpectContinuous(frames, status);
}

// The origin's stream port speaks TLS and the relay pins its certificate:
// the relay's settings reach its input, the relay takes the origin's blocks
// over TLS and its own (plain) listener plays them without a gap.
TEST_F(RelayChainTest, ARelayTakesATlsOriginsStreamByItsPinnedFingerprint) {
    const test::TestCertificate certificate;
    WriteCountingSource(config.wavInPath, 44100 * 30);
    std::string originSettings = ServerSettings("Virtual WAV input", "PCM", 1, 0);
    originSettings.insert(originSettings.find("[Codec]"),
                          "Tls=1\nTlsCertificate=" + certificate.Certificate() +
                              "\nTlsKey=" + certificate.Key() + "\n");
    origin.Start(dir.Path("Origin.ini"), originSettings);
    ASSERT_TRUE(WaitFor(10, [&] { return origin.Online(); })) << LogText(origin.log);
    const uint16_t originPort = origin.State()->streamPort;
    ServerEngineOnThread relay(clock, devices);
    relay.Start(dir.Path("Relay.ini"), RelaySettings(originPort) + "Tls=1\nServerFingerprint=" +
                                           certificate.FingerprintText() + "\n");
    ASSERT_TRUE(WaitFor(10, [&] { return relay.Online(); })) << LogText(relay.log);
    const std::string at = "origin 127.0.0.1:" + std::to_string(originPort);
    EXPECT_TRUE(relay.log.Has("Relay: relaying " + at + " (buffer 3.0 s, TLS)"));
    EXPECT_TRUE(relay.log.Has("Relay: connected to " + at));

    StartClient(ClientSettings("Virtual WAV output", relay.State()->streamPort));
    ASSERT_TRUE(WaitFor(10, [&] { return client->Status().state == csOnline; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    ExpectOriginsNumbers(relay);
    const TClientStatus status = client->Status();
    StopClient();
    const auto frames = PlayedFrames(config.wavOutPath);
    ASSERT_GT(frames.size(), 44100u);
    ExpectContinuous(frames, status);
}

// The origin reloads its settings with another sample rate: the relay takes
// the new stream, and its listener logs in anew for it.
TEST_F(RelayChainTest, TheRelayFollowsTheOriginsNewFormatToItsListener) {
    const std::string originPath = dir.Path("Origin.ini");
    const uint16_t originPort = test::FreePort();  // the same after the restart
    origin.Start(originPath, PcmSettings("Virtual tone", 44100, originPort));
    ASSERT_TRUE(WaitFor(10, [&] { return origin.Online(); }));
    ServerEngineOnThread relay(clock, devices);
    // The relay's port stays the same when its outputs start again.
    relay.Start(dir.Path("Relay.ini"), RelaySettings(originPort, 3.0, test::FreePort()));
    ASSERT_TRUE(WaitFor(10, [&] { return relay.Online(); }));
    StartClient(ClientSettings("Virtual null output", relay.State()->streamPort));
    const auto playing = [&](const std::string& rate) {
        const TClientStatus status = client->Status();
        return status.state == csOnline && status.bitrate.find(rate) != std::string::npos;
    };
    ASSERT_TRUE(WaitFor(10, [&] { return playing("44100 Hz"); })) << client->Status().bitrate;

    origin.Reload(originPath, PcmSettings("Virtual tone", 48000, originPort));
    EXPECT_TRUE(relay.log.WaitForMatch([](const std::string& line) {
        return line.starts_with("Relay: the origin's stream is now PCM") &&
               line.find("48000 Hz") != std::string::npos;
    })) << LogText(relay.log);
    EXPECT_TRUE(WaitFor(15, [&] { return playing("48000 Hz"); }))
        << client->Status().bitrate << "\n"
        << testkit::LogText(lines);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ExpectOriginsNumbers(relay);
}

// The origin restarts under a live relay: its numbers start again at 1. The
// relay says so and ends its listeners' connections; the listener logs in
// again, resumes at the new numbers as after a restart of its own server,
// and plays on from its buffer without a gap counted.
TEST_F(RelayChainTest, AListenerOfARelayPlaysOnAcrossARestartOfTheOrigin) {
    const uint16_t originPort = test::FreePort();  // the same after the restart
    auto first = std::make_unique<ServerEngineOnThread>(clock, devices);
    first->Start(dir.Path("Origin.ini"), PcmSettings("Virtual tone", 44100, originPort));
    ASSERT_TRUE(WaitFor(10, [&] { return first->Online(); }));
    ServerEngineOnThread relay(clock, devices);
    relay.Start(dir.Path("Relay.ini"), RelaySettings(originPort));
    ASSERT_TRUE(WaitFor(10, [&] { return relay.Online(); }));
    TSetting settings = ClientSettings("Virtual null output", relay.State()->streamPort);
    settings.Buffer = 3.0;
    StartClient(settings);
    ASSERT_TRUE(WaitFor(10, [&] { return client->Status().state == csOnline; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(3200));  // past the pre-fill
    const TClientStatus before = client->Status();
    ASSERT_GT(before.nextSeq, 100);

    testkit::BufferSampler sampler(client);
    first.reset();
    ServerEngineOnThread second(clock, devices);
    second.Start(dir.Path("Origin2.ini"), PcmSettings("Virtual tone", 44100, originPort));
    ASSERT_TRUE(WaitFor(10, [&] { return second.Online(); }));
    EXPECT_TRUE(relay.log.WaitForMatch([](const std::string& line) {
        return line == "Relay: the origin numbers its stream anew: the listeners log in again";
    })) << LogText(relay.log);
    const auto resumed = [&] {
        const TClientStatus status = client->Status();
        const int originNext = second.State()->seq + 1;
        return status.state == csOnline && std::abs(status.nextSeq - originNext) <= kSeqSlack &&
               status.buffered > 2.0;
    };
    EXPECT_TRUE(WaitFor(10, resumed)) << testkit::LogText(lines) << LogText(relay.log);
    sampler.Stop();
    const TClientStatus after = client->Status();
    EXPECT_GT(sampler.Least(), 0.0) << "the player ran dry\n" << testkit::LogText(lines);
    EXPECT_EQ(after.blocksLost, before.blocksLost);
    EXPECT_EQ(after.connects, before.connects + 1) << testkit::LogText(lines);
}

// A server turned into a relay by its settings, and back: each switch is
// logged, the relay takes the origin's numbers, and without a source the
// server streams its own input again.
TEST_F(RelayChainTest, AServerSwitchesBetweenRelayAndOriginAtASettingsReload) {
    WriteCountingSource(config.wavInPath, 44100 * 30);
    const uint16_t originPort = StartOrigin();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::string path = dir.Path("Switching.ini");
    const std::string own = PcmSettings("Virtual tone");
    ServerEngineOnThread server(clock, devices);
    server.Start(path, own);
    ASSERT_TRUE(WaitFor(10, [&] { return server.Online(); }));
    ASSERT_TRUE(WaitFor(5, [&] { return server.State()->seq > 0; }));
    EXPECT_LT(server.State()->seq, origin.State()->seq - kSeqSlack) << "numbers of its own";

    const std::string source = "127.0.0.1:" + std::to_string(originPort);
    server.Reload(path, own + "[Relay]\nSource=" + source + "\n");
    EXPECT_TRUE(server.log.WaitFor("Relay: connected to origin " + source)) << LogText(server.log);
    ASSERT_TRUE(WaitFor(10, [&] {
        return server.Online() && server.State()->seq >= origin.State()->seq - kSeqSlack;
    })) << LogText(server.log);
    ExpectOriginsNumbers(server);

    EXPECT_EQ(server.State()->labDevice, "Relay of " + source);

    server.Reload(path, own);
    EXPECT_TRUE(server.log.WaitFor("Relay: stopped relaying origin " + source));
    EXPECT_TRUE(WaitFor(10, [&] {
        return server.Online() && server.State()->labDevice == "Virtual tone";
    })) << LogText(server.log);
    const auto log = server.log.Lines();
    const auto relaying =
        std::find(log.begin(), log.end(), "Relay: relaying origin " + source + " (buffer 3.0 s)");
    EXPECT_NE(relaying, log.end()) << LogText(server.log);
    EXPECT_EQ(std::count(log.begin(), log.end(), "Prepare device and stream"), 2)
        << LogText(server.log);
}

// The relay's stream port is taken when the origin's first block comes: the
// relay stops and says so, and Run relays again once the port is free.
TEST_F(RelayChainTest, ARelayWhosePortIsTakenStopsAndRunsAgainOnceItIsFree) {
    WriteCountingSource(config.wavInPath, 44100 * 20);
    const uint16_t originPort = StartOrigin();
    uint16_t port = test::FreePort();
    const int taken = test::ListenOnLoopback(4, port);
    ASSERT_GE(taken, 0);
    ServerEngineOnThread relay(clock, devices);
    relay.Start(dir.Path("Relay.ini"), RelaySettings(originPort, 3.0, port));
    const std::string source = "127.0.0.1:" + std::to_string(originPort);
    EXPECT_TRUE(relay.log.WaitFor("Relay: stopped relaying origin " + source))
        << LogText(relay.log);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(relay.Online());
    EXPECT_EQ(relay.State()->queue, 0u);

    close(taken);
    relay.Run();
    ASSERT_TRUE(WaitFor(10, [&] { return relay.Online(); })) << LogText(relay.log);
    EXPECT_EQ(relay.State()->streamPort, port);
    ASSERT_TRUE(WaitFor(5, [&] { return relay.State()->seq > 0; }));
    ExpectOriginsNumbers(relay);
}

// A hostile origin: absurd stream parameters, then random blocks of odd
// lengths. The relay passes them on under the origin's numbers as it would
// any stream (its listeners judge the stream as they would the origin's),
// and it keeps running: its HTTP port declines a container and says so, its
// status still answers.
TEST_F(RelayChainTest, ARelayOfAHostileOriginKeepsRunning) {
    const protocol::TStreamParams absurd{common::TWaveFormatEx{1, 200, 4000000000u, 0, 0, 0, 0},
                                         "PCM", "nonsense"};
    testkit::ScriptedServer hostile([&](const testkit::ScriptedServer::Connection& c) {
        c.Send(protocol::EncodeServerAnnouncement(46000.5, absurd));
        std::mt19937 random(1);
        for (uint16_t seq = 1; !c.Cut(); ++seq) {
            protocol::Bytes payload(seq % 4096 | 1);
            for (auto& byte : payload) {
                byte = static_cast<uint8_t>(random());
            }
            protocol::Bytes block;
            protocol::EncodeBlockHeader(
                {static_cast<uint16_t>(payload.size()), seq, protocol::btMusic}, block);
            block.insert(block.end(), payload.begin(), payload.end());
            if (!c.Send(block)) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const uint16_t httpPort = test::FreePort();
    ServerEngineOnThread relay(clock, devices);
    relay.Start(dir.Path("Relay.ini"),
                RelaySettings(hostile.Port()) + "[Http]\nPort=" + std::to_string(httpPort) + "\n");
    ASSERT_TRUE(WaitFor(10, [&] { return relay.Online() && relay.State()->seq > 50; }))
        << LogText(relay.log);

    const auto get = [&](const std::string& path) {
        common::TTcpSocket socket;
        EXPECT_EQ(socket.Connect("127.0.0.1", httpPort, 2000), 0);
        const std::string request = "GET " + path + " HTTP/1.0\r\n\r\n";
        EXPECT_EQ(socket.WriteAll(request.data(), request.size()), 0);
        std::string answer(64, '\0');
        size_t got = 0;
        WaitFor(2, [&] {
            return socket.ReadAvailable(answer.data(), answer.size(), got) != 0 || got > 0;
        });
        return answer.substr(0, got);
    };
    const std::string answer = get("/stream");
    EXPECT_TRUE(answer.starts_with("HTTP/1.0 503")) << answer;
    EXPECT_TRUE(relay.log.WaitForMatch([](const std::string& line) {
        return line.starts_with("HTTP port: no container for nonsense");
    })) << LogText(relay.log);
    EXPECT_TRUE(get("/status.json").starts_with("HTTP/1.0 200 OK"));
    const int seq = relay.State()->seq;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(relay.Online());
    EXPECT_NE(relay.State()->seq, seq) << "the relay stopped taking blocks";
}

}  // namespace
}  // namespace brivanta::client
