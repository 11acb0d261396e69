// The client across numberings, on a virtual clock against real stream
// servers on loopback: a server that numbers its stream anew on a live
// connection (a relay whose origin restarted), two paths to servers that
// number their streams apart (two origins fed the same input), and what a
// fresh client shows it holds while its pre-fill silence plays.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "LoopbackStreamServers.h"
#include "TempDir.h"
#include "audio/WavWriter.h"

namespace brivanta::client {
namespace {

using testkit::StreamServer;

const std::vector<uint8_t> kTenMs(1764, 0);

struct StreamNumberingTest : testkit::VirtualClientTest {
    // The least the client held while streaming, from the first sample on,
    // and whether its fallback file played meanwhile.
    double leastBuffered = 1e9;
    bool fallbackPlayed = false;

    // Streams `ms` from the servers given, 10 ms of audio a cycle, sampling
    // the buffer after each cycle.
    void StreamSampled(std::initializer_list<StreamServer*> servers, int64_t ms) {
        for (int64_t t = 0; t < ms; t += TBrivantaClient::kCyclePauseMs) {
            Stream(servers, TBrivantaClient::kCyclePauseMs);
            leastBuffered = std::min(leastBuffered, client->Status().buffered);
            fallbackPlayed = fallbackPlayed || client->Status().fallback;
        }
    }
    // Streams until the client has taken a block (at most 3 s).
    void UntilStreaming(std::initializer_list<StreamServer*> servers) {
        for (int i = 0; i < 300 && client->Status().nextSeq == -1; ++i) {
            Stream(servers, TBrivantaClient::kCyclePauseMs);
        }
        ASSERT_NE(client->Status().nextSeq, -1) << LogText();
    }
    static void NumberFrom(StreamServer& server, uint16_t seq) {
        server.queue.AppendAs(seq, kTenMs.data(), kTenMs.size(), protocol::btMusic);
    }
    std::string LogText() const {
        std::string text;
        for (const auto& line : lines.Texts()) {
            text += line + "\n";
        }
        return text;
    }
    size_t LinesWith(const std::string& part) const {
        const auto texts = lines.Texts();
        return static_cast<size_t>(std::count_if(texts.begin(), texts.end(), [&](const auto& line) {
            return line.find(part) != std::string::npos;
        }));
    }
};

struct Renumbering {
    uint16_t first;  // the server's numbers before
    uint16_t anew;   // and after it numbers its stream anew
};

struct LonePathRenumberedTest : StreamNumberingTest, ::testing::WithParamInterface<Renumbering> {};

// One path; its server numbers the stream anew on the live connection, the
// new numbers far behind the client's next one, or tens of thousands ahead:
// the client plays on with its buffer, counts no lost block and says so once.
TEST_P(LonePathRenumberedTest, PlaysOnWithItsBufferAndCountsNoGap) {
    StreamServer server{serverClock};
    server.Start();
    TSetting settings = Settings(server.port_);
    Create(settings);
    NumberFrom(server, GetParam().first);
    UntilStreaming({&server});
    Stream({&server}, 4000);  // past the fresh start's padding
    const uint64_t connects = client->Status().connects;

    NumberFrom(server, GetParam().anew);
    StreamSampled({&server}, 4000);

    const TClientStatus status = client->Status();
    EXPECT_EQ(status.state, csOnline);
    EXPECT_GT(leastBuffered, 1.0) << LogText();
    EXPECT_EQ(status.blocksLost, 0u);
    EXPECT_EQ(status.connects, connects) << LogText();
    EXPECT_EQ(status.nextSeq, GetParam().anew + 400 + 1);
    EXPECT_EQ(LinesWith("The server numbers its stream anew"), 1u) << LogText();
}

INSTANTIATE_TEST_SUITE_P(BehindAndAhead, LonePathRenumberedTest,
                         ::testing::Values(Renumbering{3000, 100}, Renumbering{40000, 5}));

// Path 1 to server A, path 2 to server B, each numbering its own stream (B's
// numbers behind A's), with a fallback file. A is killed: B carries the
// stream on within the buffer; A comes back and stands by; B is killed: A
// carries it on. The file plays only once neither delivers.
TEST_F(StreamNumberingTest, TwoPathsToIndependentServersPlayOnWhicheverDelivers) {
    test::TempDir dir;
    const std::string fallback = dir.Path("station-id.wav");
    {
        const std::vector<int16_t> tone(44100 * 2, 8000);
        audio::TWavWriter writer;
        std::string error;
        ASSERT_TRUE(writer.Create(fallback, 44100, 2, error)) << error;
        ASSERT_TRUE(writer.Append(tone.data(), tone.size()));
    }
    StreamServer a{serverClock};
    StreamServer b{serverClock};
    a.Start();
    b.Start();
    TSetting settings = Settings(a.port_);
    settings.Buffer = 1;
    settings.Paths = 2;
    settings.Backup1 = b.Text();
    settings.FallbackFile = fallback;
    Create(settings);
    NumberFrom(a, 30000);
    NumberFrom(b, 1000);
    UntilStreaming({&a, &b});
    Stream({&a, &b}, 61000);  // the drift estimate settles
    TClientStatus status = client->Status();
    EXPECT_TRUE(status.driftPpm.has_value());
    ASSERT_EQ(status.paths.size(), 2u);
    EXPECT_EQ(status.paths[1].state, csOnline) << LogText();
    EXPECT_EQ(LinesWith("Path 2: The server numbers its blocks apart"), 1u) << LogText();
    EXPECT_GT(status.paths[1].standby, 0u);
    EXPECT_EQ(status.paths[1].duplicates, 0u);

    const uint16_t aPort = a.port_;
    a.ports.Stop();
    StreamSampled({&b}, 3000);
    EXPECT_GT(leastBuffered, 0.5) << "A killed\n" << LogText();
    EXPECT_EQ(LinesWith("Path 2: The stream goes on from this path's server"), 1u) << LogText();
    EXPECT_FALSE(client->Status().driftPpm.has_value());  // B's clock is estimated afresh

    a.Start(aPort);
    StreamSampled({&a, &b}, 3000);
    status = client->Status();
    EXPECT_EQ(status.paths[0].state, csOnline) << LogText();

    b.ports.Stop();
    StreamSampled({&a}, 3000);
    EXPECT_GT(leastBuffered, 0.5) << "B killed\n" << LogText();
    EXPECT_EQ(LinesWith("Path 1: The stream goes on from this path's server"), 1u) << LogText();

    status = client->Status();
    EXPECT_EQ(status.state, csOnline);
    EXPECT_EQ(status.blocksLost, 0u);
    EXPECT_GT(status.paths[0].first, 0u);
    EXPECT_GT(status.paths[1].first, 0u);
    EXPECT_FALSE(fallbackPlayed) << LogText();

    // Neither delivers: the file, ready all along, plays.
    a.ports.Stop();
    StreamSampled({}, 3000);
    EXPECT_TRUE(fallbackPlayed) << LogText();
}

// Half a second after its first block, a fresh client holds about half a
// second of the stream; the silence it starts with is no audio of it.
TEST_F(StreamNumberingTest, AFreshClientShowsTheStreamAudioItHolds) {
    StreamServer server{serverClock};
    server.Start();
    TSetting settings = Settings(server.port_);
    settings.Buffer = 3;
    Create(settings);
    UntilStreaming({&server});
    Stream({&server}, 500);
    TClientStatus status = client->Status();
    EXPECT_GT(status.buffered, 0.3);
    EXPECT_LT(status.buffered, 0.8);
    EXPECT_NEAR(status.buffered + status.prefill, 3.0, 0.3);  // the player is full
    Stream({&server}, 4000);  // the silence has played: the stream fills the buffer
    status = client->Status();
    EXPECT_EQ(status.prefill, 0.0);
    EXPECT_GT(status.buffered, 2.5);
}

}  // namespace
}  // namespace brivanta::client
