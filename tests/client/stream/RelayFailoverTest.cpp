// Origin -> relay -> client as real BrivantaServer processes on loopback, on
// a counting source: the client plays the origin's blocks under the origin's
// numbers, and when the relay is killed outright it goes on from the origin,
// as its backup server or as its second path, with no frame lost or heard
// twice. It streams in real time for about half a minute, so it runs alone.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>

#include "LoopbackListener.h"
#include "ServerProcess.h"
#include "client/ClientServerFixture.h"

namespace brivanta::client {
namespace {

using testkit::ClientServerTest;
using testkit::ExpectContinuous;
using testkit::PlayedFrames;
using testkit::ServerProcess;
using testkit::WaitFor;

// A relay of the origin at originPort, on port.
std::string RelaySettings(uint16_t port, uint16_t originPort) {
    return "[setting]\nName=Relay FM\nPort=" + std::to_string(port) +
           "\nExtPort=0\nAuto=1\nDelay=0\nPassword=\n[Relay]\nSource=127.0.0.1:" +
           std::to_string(originPort) + "\nBuffer=3\n";
}

struct RelayFailoverTest : ClientServerTest {
    // The servers' link sockets go to a folder of the test's, and the
    // origin's virtual WAV input reads the counting source; both set before
    // any child starts.
    const bool environmentSet = setenv("XDG_RUNTIME_DIR", dir.Root().c_str(), 1) == 0 &&
                                setenv("BRIVANTA_WAV_IN", config.wavInPath.c_str(), 1) == 0;
    const uint16_t originPort = test::FreePort();
    const uint16_t relayPort = test::FreePort();
    ServerProcess origin{dir.Root() / "origin", originPort,
                         testkit::ServerSettings("Virtual WAV input", "PCM", 1, 0, originPort)};
    ServerProcess relay{dir.Root() / "relay", relayPort, RelaySettings(relayPort, originPort)};

    // The origin streams the counting source, and a while later the relay
    // passes it on, so that numbers of the relay's own would be far from
    // the origin's.
    void StartOriginAndRelay() {
        testkit::WriteCountingSource(config.wavInPath, 44100 * 60);
        ASSERT_TRUE(origin.Start(250)) << origin.Output();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        ASSERT_TRUE(relay.Start()) << relay.Output();
    }
    TSetting RelayThenOrigin() const {
        TSetting settings = ClientSettings("Virtual WAV output", relay.Port());
        settings.IP = "127.0.0.1";
        settings.Backup1 = origin.Text();
        return settings;
    }
    // The next block the client asks for is the origin's newest but for the
    // client's buffer (1 s: some 45 blocks) and the status line's age.
    void ExpectOriginsNumbers() {
        const int originSeq = origin.SeqNow();
        const int clientNext = client->Status().nextSeq;
        EXPECT_GT(originSeq, 60) << origin.Output();
        EXPECT_LE(clientNext, originSeq + 20);
        EXPECT_GE(clientNext, originSeq - 80) << "the client's numbers are not the origin's";
    }
};

TEST_F(RelayFailoverTest, TheRelayKilledTheClientGoesOnFromTheOriginAsItsBackup) {
    StartOriginAndRelay();
    StartClient(RelayThenOrigin());
    ASSERT_TRUE(WaitFor(15, [&] {
        const auto status = client->Status();
        return status.state == csOnline && status.server == relay.Text();
    })) << testkit::LogText(lines);
    std::this_thread::sleep_for(std::chrono::seconds(3));  // past the silence it starts with
    ExpectOriginsNumbers();

    testkit::BufferSampler sampler(client);
    relay.Kill();
    EXPECT_TRUE(WaitFor(10, [&] {
        const auto status = client->Status();
        return status.state == csOnline && status.server == origin.Text();
    })) << testkit::LogText(lines);
    EXPECT_EQ(lines.Count("Switched from " + relay.Text() + " to " + origin.Text() +
                          " (two failed attempts)"),
              1u)
        << testkit::LogText(lines);
    std::this_thread::sleep_for(std::chrono::seconds(4));
    ExpectOriginsNumbers();
    sampler.Stop();
    const TClientStatus status = client->Status();
    StopClient();

    EXPECT_GT(sampler.Least(), 0.0) << "the player ran dry\n" << testkit::LogText(lines);
    const auto frames = PlayedFrames(config.wavOutPath);
    ASSERT_GT(frames.size(), 44100u * 6);
    ExpectContinuous(frames, status);
}

// Path 1 through the relay, path 2 straight from the origin: the relay
// killed, and later started again with an empty queue, is never heard.
TEST_F(RelayFailoverTest, TheRelayKilledAndBackOnPathOneIsNeverHeard) {
    StartOriginAndRelay();
    TSetting settings = RelayThenOrigin();
    settings.Paths = 2;
    StartClient(settings);
    const auto bothOnline = [&] {
        const auto status = client->Status();
        return status.paths.size() == 2 && status.paths[0].state == csOnline &&
               status.paths[1].state == csOnline;
    };
    ASSERT_TRUE(WaitFor(15, bothOnline)) << testkit::LogText(lines);
    std::this_thread::sleep_for(std::chrono::seconds(3));  // past the pre-fill
    ExpectOriginsNumbers();

    testkit::BufferSampler sampler(client);
    relay.Kill();
    EXPECT_TRUE(WaitFor(5, [&] { return client->Status().paths[0].state != csOnline; }));
    std::this_thread::sleep_for(std::chrono::seconds(4));
    const TPathStatus beforeReturn = client->Status().paths[0];
    ASSERT_TRUE(relay.Start()) << relay.Output();
    EXPECT_TRUE(WaitFor(15, bothOnline)) << testkit::LogText(lines);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    sampler.Stop();
    const TClientStatus status = client->Status();
    StopClient();

    EXPECT_GT(sampler.Least(), 0.0) << "the player ran dry\n" << lines.TimedText();
    // The relay passes the origin's blocks on a little later than the origin
    // itself: back, its path brings them too, mostly second, under the
    // stream's own numbers.
    const TPathStatus& relayPath = status.paths[0];
    EXPECT_GT(relayPath.first + relayPath.duplicates,
              beforeReturn.first + beforeReturn.duplicates + 40)
        << lines.TimedText();
    EXPECT_EQ(relayPath.standby, 0u);
    EXPECT_GT(status.paths[1].first, 0u);
    const auto frames = PlayedFrames(config.wavOutPath);
    ASSERT_GT(frames.size(), 44100u * 8);
    ExpectContinuous(frames, status);
}

}  // namespace
}  // namespace brivanta::client
