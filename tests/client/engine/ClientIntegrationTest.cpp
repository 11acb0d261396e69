// A real server engine and a real client engine streaming to each other over
// loopback on virtual devices, both in real time on their own loop threads.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "LoopbackListener.h"
#include "client/ClientServerFixture.h"
#include "client/EnginesOnThreads.h"
#include "client/StreamRelay.h"

namespace brivanta::client {
namespace {

using testkit::ClientServerTest;
using testkit::ExpectContinuous;
using testkit::PlayedFrames;
using testkit::PlayerHolds;
using testkit::ServerSettings;
using testkit::WaitFor;
using testkit::WaitUntil;
using testkit::WriteCountingSource;

TEST_F(ClientServerTest, TheClientComesOnlineAndItsBufferSettlesInTheBand) {
    const uint16_t port =
        StartServer(ServerSettings("Virtual tone", "MPEG Layer-3 (LAME)", 85, 11));
    StartClient(ClientSettings("Virtual null output", port));
    ASSERT_TRUE(WaitUntil([&] { return client->Status().state == csOnline; }));
    EXPECT_TRUE(serverLog.WaitFor("Stream open for 127.0.0.1"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // past the start

    // The queue as sampled over 1.5 s; each sample may sit a block above or
    // below the band, the average may not.
    double sum = 0;
    int samples = 0;
    for (; samples < 75; ++samples) {
        sum += PlayerHolds(client->Status());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const TClientStatus status = client->Status();
    const TBufferLevels levels = BufferLevelsFor(10);
    EXPECT_GT(sum / samples, levels.Low - 0.1);
    EXPECT_LT(sum / samples, levels.High + 0.1);
    EXPECT_EQ(status.state, csOnline);
    EXPECT_EQ(status.stateText, "Online");
    EXPECT_EQ(status.connects, 1u);
    EXPECT_EQ(status.correctedChunks, 0u);  // steady: nothing was resampled
    EXPECT_EQ(status.droppedBytes, 0u);
    EXPECT_EQ(status.codec, "MPEG Layer-3 (LAME)");
    EXPECT_EQ(status.bitrate, "128 kbit/s, 44100 Hz, Stereo");
    EXPECT_EQ(lines.Count("Connected to 127.0.0.1:" + std::to_string(port) +
                          ": MPEG Layer-3 (LAME), 128 kbit/s, 44100 Hz, Stereo"),
              1u);
    EXPECT_GT(status.nextSeq, 0);
    EXPECT_NEAR(status.leftDb, -12.0, 1.0);  // the tone at -12 dBFS
}

// The server listens on both families as the programs start it; a client
// given ::1 in brackets, as a user may write it, streams over IPv6.
TEST_F(ClientServerTest, AClientStreamsOverIPv6FromADualStackServer) {
    if (!test::HasIPv6Loopback()) {
        GTEST_SKIP() << "no IPv6 loopback";
    }
    server.BindTo("0.0.0.0");
    const uint16_t port =
        StartServer(ServerSettings("Virtual tone", "MPEG Layer-3 (LAME)", 85, 11));
    TSetting settings = ClientSettings("Virtual null output", port);
    settings.IP = "[::1]";
    StartClient(settings);
    ASSERT_TRUE(WaitUntil([&] { return client->Status().state == csOnline; }));
    EXPECT_TRUE(serverLog.WaitFor("Stream open for ::1"));
    EXPECT_EQ(client->Status().server, "[::1]:" + std::to_string(port));
    const auto texts = lines.Texts();
    const std::string connected = "Connected to [::1]:" + std::to_string(port) + ": ";
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(),
                            [&](const std::string& line) { return line.starts_with(connected); }));
    EXPECT_TRUE(WaitUntil([&] { return client->Status().nextSeq > 0; }));
}

TEST_F(ClientServerTest, StopLetsThePlayerRunDryAndPlayMeanwhileResumes) {
    const uint16_t port =
        StartServer(ServerSettings("Virtual tone", "MPEG Layer-3 (LAME)", 85, 11));
    TSetting settings = ClientSettings("Virtual null output", port);
    settings.Buffer = 3.0;
    StartClient(settings);
    ASSERT_TRUE(WaitUntil([&] { return client->Status().state == csOnline; }));
    ASSERT_TRUE(WaitUntil([&] { return client->Status().nextSeq > 0; }));
    client->RequestStop();
    ASSERT_TRUE(WaitUntil([&] { return client->Status().state == csStop; }));
    EXPECT_TRUE(serverLog.WaitFor("Disconnect 127.0.0.1"));
    EXPECT_GT(PlayerHolds(client->Status()), 2.0);  // still playing what it holds
    EXPECT_NE(client->Status().nextSeq, -1);

    client->RequestPlay();
    EXPECT_TRUE(serverLog.WaitFor("Restore connect 127.0.0.1"));
    EXPECT_TRUE(WaitUntil([&] { return client->Status().connects == 2; }));
    EXPECT_EQ(lines.Count("Manual stop"), 1u);
    EXPECT_EQ(lines.Count("Restore connection"), 1u);
    EXPECT_EQ(lines.Count("Start player"), 0u);  // autoplay started the first time
}

TEST_F(ClientServerTest, AStoppedPlayerRunsDryAndCloses) {
    const uint16_t port =
        StartServer(ServerSettings("Virtual tone", "MPEG Layer-3 (LAME)", 85, 11));
    TSetting settings = ClientSettings("Virtual null output", port);
    settings.Buffer = 0.3;
    StartClient(settings);
    ASSERT_TRUE(WaitUntil([&] { return client->Status().nextSeq > 0; }));
    client->RequestStop();
    // Once empty the player is finished: a later Play starts afresh.
    ASSERT_TRUE(WaitUntil([&] { return client->Status().nextSeq == -1; }));
    EXPECT_EQ(client->Status().buffered, 0.0);
    client->RequestPlay();
    EXPECT_TRUE(WaitUntil([&] { return client->Status().connects == 2; }));
    EXPECT_EQ(lines.Count("Start player"), 1u);
}

TEST_F(ClientServerTest, AfterACutConnectionTheClientResumesWithoutLosingASample) {
    WriteCountingSource(config.wavInPath, 44100 * 8);
    const uint16_t port = StartServer(ServerSettings("Virtual WAV input", "PCM", 1, 0));
    testkit::StreamRelay relay(port);
    StartClient(ClientSettings("Virtual WAV output", relay.Port()));
    ASSERT_TRUE(WaitUntil([&] { return client->Status().state == csOnline; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    const int nextSeqBefore = client->Status().nextSeq;
    relay.DropAll();
    ASSERT_TRUE(WaitFor(10, [&] { return client->Status().connects == 2; }));
    EXPECT_TRUE(serverLog.WaitFor("Restore connect 127.0.0.1"));
    EXPECT_GE(lines.Count("Disconnect from server"), 1u);
    ASSERT_TRUE(WaitFor(10, [&] { return client->Status().nextSeq > nextSeqBefore + 20; }));
    // The audio received after the cut is heard about a buffer later.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const TClientStatus status = client->Status();
    StopClient();

    const auto frames = PlayedFrames(config.wavOutPath);
    ASSERT_GT(frames.size(), 44100u * 2);  // 1.5 s before the cut, then 1 s after it
    ExpectContinuous(frames, status);
}

// The longest run of silent frames between the first and the last sound.
size_t LongestSilence(const std::string& path) {
    audio::TWavReader reader;
    std::string error;
    EXPECT_TRUE(reader.Open(path, error)) << error;
    size_t longest = 0;
    size_t run = 0;
    bool heard = false;
    int16_t frame[2];
    while (reader.ReadFrames(frame, 1) == 1) {
        if (frame[0] != 0 || frame[1] != 0) {
            longest = heard ? std::max(longest, run) : 0;
            heard = true;
            run = 0;
        } else {
            ++run;
        }
    }
    return longest;
}

// A server restarted on its port numbers its blocks afresh: the client, still
// playing what it holds, asks for a number the new run does not have and goes
// on with the new run's audio after what it holds, without a silence.
TEST_F(ClientServerTest, AServerRestartedOnItsPortIsFollowedWithoutASilence) {
    const uint16_t port = test::FreePort();
    const std::string settings = ServerSettings("Virtual tone", "PCM", 1, 0, port);
    StartServer(settings);
    TSetting clientSettings = ClientSettings("Virtual WAV output", port);
    clientSettings.Buffer = 2.0;
    StartClient(clientSettings);
    ASSERT_TRUE(WaitUntil([&] { return client->Status().state == csOnline; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // past the pre-fill

    server.Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    testkit::ServerOnThread restarted(clock, devices);
    restarted.Start(dir.Path("BrivantaServer.ini"), settings);
    std::atomic<double> leastBuffered{100.0};
    ASSERT_TRUE(WaitFor(10, [&] {
        leastBuffered = std::min<double>(leastBuffered, PlayerHolds(client->Status()));
        return client->Status().connects >= 2;
    }));
    for (int i = 0; i < 300; ++i) {  // the buffer a restart left, played out
        leastBuffered = std::min<double>(leastBuffered, PlayerHolds(client->Status()));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    StopClient();
    restarted.Stop();
    EXPECT_GT(leastBuffered.load(), 0.0);
    EXPECT_LT(LongestSilence(config.wavOutPath), 441u) << "more than 10 ms of silence";
}

}  // namespace
}  // namespace brivanta::client
