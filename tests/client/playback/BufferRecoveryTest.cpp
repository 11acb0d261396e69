// The client engine against servers that leave its buffer far from the
// target, on a virtual clock: however the buffer was left, once the stream
// runs steadily again the held audio is back near the target within
// 2 x Buffer + 10 s.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <set>
#include <string>

#include "audio/VirtualDevices.h"
#include "client/ClientTestKit.h"
#include "client/PacedServer.h"
#include "client/engine/BrivantaClient.h"

namespace brivanta::client {
namespace {

using testkit::PacedServer;
using testkit::ToneBlock;

const protocol::TStreamParams kPcm{common::MakePcmFormat(44100, 2, 16), "PCM",
                                   "1411 kbit/s, 44100 Hz, Stereo, 16 bit"};

// A steady stream in real time, from number 1000 whatever the client asked
// to resume at.
constexpr PacedServer::Plan kSteadyStream{-1, 1000, false, std::nullopt, 0};

struct BufferRecoveryTest : ::testing::Test {
    static constexpr double kBufferSeconds = 3.0;
    common::TVirtualClock clock{100000};
    common::TEngineHost host{clock};
    common::TEventLoop& loop = host.Loop();
    audio::TVirtualBackend devices{clock, audio::TVirtualDeviceConfig{}};
    testkit::RecordingLink link;
    testkit::TimedLines lines{clock};
    TClientLog log{clock, lines.Sink()};
    std::unique_ptr<TBrivantaClient> client;
    int64_t steadySince = -1;         // when the first steady connection was accepted
    std::set<std::string> textsSeen;  // the status texts after that

    void StartClient(uint16_t port) {
        TSetting settings = testkit::DefaultSettings();
        settings.Device = "Virtual null output";
        settings.Mode = 1;
        settings.Buffer = kBufferSeconds;
        settings.Port = port;
        client = std::make_unique<TBrivantaClient>(
            host, testkit::MakeEnvironment(clock, devices, link, log));
        client->Start(settings);
    }
    void TearDown() override {
        if (client) {
            client->Close();
        }
    }
    // Engine and server take turns, one main cycle at a time.
    void Run(PacedServer& server, int64_t ms) {
        for (int64_t t = 0; t < ms; t += TBrivantaClient::kCyclePauseMs) {
            server.Serve(clock.NowMs());
            loop.AdvanceVirtual(clock, TBrivantaClient::kCyclePauseMs);
        }
    }
    PacedServer::Plan Steady(int64_t now) {
        if (steadySince < 0) {
            steadySince = now;
        }
        return kSteadyStream;
    }

    // Runs until 2 x Buffer + 10 s after the stream became steady, then 5 s
    // more, and expects the held audio within 15 % of the target from the
    // deadline on.
    void ExpectBackNearTheTarget(PacedServer& server) {
        for (int i = 0; i < 6000 && steadySince < 0; ++i) {
            Run(server, TBrivantaClient::kCyclePauseMs);
        }
        ASSERT_TRUE(steadySince >= 0) << "the stream never became steady";
        const double target = BufferLevelsFor(BufferTenths(kBufferSeconds)).Target;
        const int64_t deadline =
            steadySince + static_cast<int64_t>((2 * kBufferSeconds + 10) * 1000);
        int64_t backSince = -1;  // since when the held audio stays near the target
        std::string trace;
        while (clock.NowMs() < deadline + 5000) {
            Run(server, 500);
            const TClientStatus status = client->Status();
            textsSeen.insert(status.stateText);
            const bool near = std::abs(status.buffered - target) <= 0.15 * target;
            backSince = near ? (backSince < 0 ? clock.NowMs() : backSince) : -1;
            trace += std::to_string((clock.NowMs() - steadySince) / 1000.0) +
                     " s: " + std::to_string(status.buffered) + " s " + status.stateText + "\n";
        }
        EXPECT_GE(backSince, 0) << trace;
        EXPECT_LE(backSince, deadline) << trace;
        EXPECT_EQ(client->Status().stateText, "Online");
    }
};

// A server that refuses the password after 20 blocks of every connection
// leaves the client resuming with a fraction of its buffer; once it turns good
// (at a login that resumes, so with audio still held) its stream runs in real
// time and brings no backlog to fill the buffer.
TEST_F(BufferRecoveryTest, AThinBufferIsRebuiltOnceTheStreamIsSteady) {
    const int64_t goodFrom = clock.NowMs() + 10000;
    PacedServer server(
        kPcm,
        [&](int64_t now, uint16_t resumeSeq) {
            if (now < goodFrom || resumeSeq == protocol::kSeqNewest) {
                return PacedServer::Plan{20, 1, false, uint8_t{protocol::lrInvalidPassword}, 3000};
            }
            return Steady(now);
        },
        ToneBlock);
    StartClient(server.Port());
    ExpectBackNearTheTarget(server);
    EXPECT_GE(server.Accepted(), 4);
    EXPECT_TRUE(textsSeen.contains("Increase"));
}

// A burst after the login, then a steady stream: the overfull buffer drains
// to the target. Coming at 100 blocks a second (2.3 times real time, one
// block a main cycle), 400 blocks (9 s of audio) come in before the overflow
// gate closes and leave the buffer overfull when the stream turns steady;
// 2000 (46 s) pass the gate and are cut down while they arrive. Coming all at
// once, as a real server writes a resuming listener what it lacks, either
// burst fills the buffer to the overflow level (3 x target) in one pass: the
// gate drops the rest, so both leave the buffer at that level, overfull when
// the stream turns steady, and the gate's drain and a cut bring it back.
TEST_F(BufferRecoveryTest, AnOverfullBufferDrainsOnceTheStreamIsSteady) {
    constexpr int64_t kAllAtOnce = 0;
    struct Burst {
        int blocks;
        bool overfullWhenSteady;
        int64_t everyMs = TBrivantaClient::kCyclePauseMs;
    };
    for (const Burst burst : {Burst{400, true}, Burst{2000, false}, Burst{400, true, kAllAtOnce},
                              Burst{2000, true, kAllAtOnce}}) {
        SCOPED_TRACE(std::to_string(burst.blocks) + " blocks, one every " +
                     std::to_string(burst.everyMs) + " ms");
        bool burstSent = false;
        steadySince = -1;
        textsSeen.clear();
        PacedServer server(
            kPcm,
            [&](int64_t now, uint16_t) {
                if (!std::exchange(burstSent, true)) {
                    return PacedServer::Plan{burst.blocks, 1,    true,
                                             std::nullopt, 5000, burst.everyMs};
                }
                return Steady(now);
            },
            ToneBlock);
        StartClient(server.Port());
        ExpectBackNearTheTarget(server);
        EXPECT_EQ(textsSeen.contains("Overtake"), burst.overfullWhenSteady);
        client->Close();
        client.reset();
    }
}

}  // namespace
}  // namespace brivanta::client
