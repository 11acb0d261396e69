// Outages of every kind shorter than the client's buffer, at random: none may
// be heard. It streams in real time for over a minute, so it runs alone.

#include <gtest/gtest.h>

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
using testkit::PlayerHolds;
using testkit::ServerSettings;
using testkit::WaitFor;
using testkit::WriteCountingSource;

// Thirty outages shorter than the buffer, of every kind, at random: the
// client comes back each time before its player runs dry, and every frame of
// the source is heard once, in order.
TEST_F(ClientServerTest, OutagesShorterThanTheBufferAreNeverHeard) {
    constexpr int kCuts = 30;
    WriteCountingSource(config.wavInPath, 44100 * 110);
    const uint16_t port = StartServer(ServerSettings("Virtual WAV input", "PCM", 1, 0));
    testkit::StreamRelay relay(port);
    TSetting settings = ClientSettings("Virtual WAV output", relay.Port());
    settings.Buffer = 3.0;
    StartClient(settings);
    ASSERT_TRUE(WaitFor(10, [&] { return client->Status().state == csOnline; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));  // past the pre-fill

    testkit::BufferSampler sampler(client);
    std::string history;  // each cut and the least buffer it left, for a failure message
    const double refilled = BufferLevelsFor(30).Target - 0.1;
    std::mt19937 random(2102);
    const testkit::Outage kinds[] = {testkit::Outage::Close, testkit::Outage::Reset,
                                     testkit::Outage::Stall, testkit::Outage::Refuse};
    for (int cut = 0; cut < kCuts; ++cut) {
        const int outageMs = std::uniform_int_distribution<int>(100, 2500)(random);
        sampler.CutBegins();
        relay.Interrupt(kinds[cut % 4], outageMs);
        // Back online and the buffer refilled to its target before the next
        // cut (the backlog arrives faster than real time, so this is soon).
        ASSERT_TRUE(WaitFor(10,
                            [&] {
                                const auto status = client->Status();
                                return status.state == csOnline && PlayerHolds(status) > refilled;
                            }))
            << "after cut " << cut;
        history += "cut " + std::to_string(cut) + " kind " + std::to_string(cut % 4) + " " +
                   std::to_string(outageMs) + " ms, least " +
                   std::to_string(sampler.LeastThisCut()) + " s\n";
    }
    sampler.Stop();
    const TClientStatus status = client->Status();
    StopClient();

    EXPECT_GT(sampler.Least(), 0.0) << "the player ran dry\n" << history << testkit::LogText(lines);
    const auto frames = PlayedFrames(config.wavOutPath);
    ASSERT_GT(frames.size(), 44100u * 30);
    ExpectContinuous(frames, status);
}

}  // namespace
}  // namespace brivanta::client
