// Two paths through two relays to one server, cut one at a time: the merged
// stream is heard whole. It streams in real time for minutes, so it runs alone.

#include <gtest/gtest.h>

#include <iostream>
#include <random>
#include <thread>

#include "client/ClientServerFixture.h"
#include "client/StreamRelay.h"
#include "client/playback/RateControl.h"

namespace brivanta::client {
namespace {

using testkit::ClientServerTest;
using testkit::ExpectContinuous;
using testkit::PlayedFrames;
using testkit::ServerSettings;
using testkit::WaitFor;
using testkit::WriteCountingSource;

bool BothPathsOnline(const TClientStatus& status) {
    return status.paths.size() == 2 && status.paths[0].state == csOnline &&
           status.paths[1].state == csOnline;
}

// Sixty cuts of 0.1 to 5 s, of every kind, on one path or the other, never
// both at once, with a buffer of 1 s: every frame of the source is heard once,
// in order, and the player never runs dry.
TEST_F(ClientServerTest, CutsOnOnePathAtATimeAreNeverHeard) {
    constexpr int kCuts = 60;
    WriteCountingSource(config.wavInPath, 44100 * 240);
    const uint16_t port = StartServer(ServerSettings("Virtual WAV input", "PCM", 1, 0));
    // Two networks: the server sees each path come from an address of its own.
    testkit::StreamRelay relays[] = {testkit::StreamRelay(port, "127.0.0.1"),
                                     testkit::StreamRelay(port, "127.0.0.2")};
    TSetting settings = ClientSettings("Virtual WAV output", relays[0].Port());
    settings.Paths = 2;
    settings.Backup1 = "127.0.0.1:" + std::to_string(relays[1].Port());
    StartClient(settings);
    ASSERT_TRUE(WaitFor(10, [&] { return BothPathsOnline(client->Status()); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the pre-fill

    testkit::BufferSampler sampler(client);
    std::mt19937 random(2502);
    const testkit::Outage kinds[] = {testkit::Outage::Close, testkit::Outage::Reset,
                                     testkit::Outage::Stall, testkit::Outage::Refuse};
    std::string history;  // each cut and the least buffer it left, for a failure message
    for (int cut = 0; cut < kCuts; ++cut) {
        const int outageMs = std::uniform_int_distribution<int>(100, 5000)(random);
        sampler.CutBegins();
        const auto startedMs = clock.NowMs();
        relays[cut % 2].Interrupt(kinds[(cut / 2) % 4], outageMs);
        ASSERT_TRUE(WaitFor(10, [&] { return BothPathsOnline(client->Status()); }))
            << "after cut " << cut;
        history += "cut " + std::to_string(cut) + " at " + std::to_string(startedMs) + " path " +
                   std::to_string(cut % 2 + 1) + " kind " + std::to_string((cut / 2) % 4) + " " +
                   std::to_string(outageMs) + " ms, least " +
                   std::to_string(sampler.LeastThisCut()) + " s\n";
    }
    sampler.Stop();
    const TClientStatus status = client->Status();
    StopClient();

    std::string serverLines;
    for (const std::string& line : serverLog.Lines()) {
        serverLines += line + "\n";
    }
    EXPECT_GT(sampler.Least(), 0.0) << "the player ran dry\n"
                                    << history << lines.TimedText() << "server:\n"
                                    << serverLines;
    EXPECT_GT(status.paths[0].first, 0u);
    EXPECT_GT(status.paths[1].first, 0u);
    EXPECT_GT(status.paths[0].duplicates + status.paths[1].duplicates, 0u);
    EXPECT_GE(status.paths[0].reconnects + status.paths[1].reconnects, kCuts / 2u)
        << testkit::LogText(lines);
    std::cout << "least buffered " << sampler.Least() << " s; path 1 first "
              << status.paths[0].first << ", duplicates " << status.paths[0].duplicates
              << ", reconnects " << status.paths[0].reconnects << "; path 2 first "
              << status.paths[1].first << ", duplicates " << status.paths[1].duplicates
              << ", reconnects " << status.paths[1].reconnects << "\n";
    const auto frames = PlayedFrames(config.wavOutPath);
    ASSERT_GT(frames.size(), 44100u * 60);
    ExpectContinuous(frames, status);
}

}  // namespace
}  // namespace brivanta::client
