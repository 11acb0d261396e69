// A server that stays down, on a virtual clock against real stream servers on
// loopback: what the client logs (each failure once, its repeats counted)
// and when each path tries again (the growing back-off, its own per path).

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "LoopbackStreamServers.h"
#include "TempDir.h"
#include "audio/WavWriter.h"
#include "client/playback/PlaybackPath.h"
#include "client/stream/RetryDelay.h"
#include "common/RepeatedLog.h"
#include "common/TcpSocket.h"

namespace brivanta::client {
namespace {

using testkit::ClosedPort;
using testkit::Gaps;
using testkit::Loopback;
using testkit::StreamServer;

std::string Refused(uint16_t port) {
    return common::SocketErrorText(ECONNREFUSED) + " (" + Loopback(port) + ")";
}

// The wait after failure i of a run: i steps of 100 ms, at most 50. The cycle
// that sees it over moves to Connect and the next one connects, 10 ms later.
int64_t GapAfterFailure(size_t i) {
    const int64_t wait = std::min<int64_t>(static_cast<int64_t>(i), 50) * 100;
    return std::max<int64_t>(wait, 10) + 10;
}

struct ClientOutageLogTest : testkit::VirtualClientTest {
    testkit::FailureTimes failed;

    // Streams `ms` from the servers given, noting the paths' failures.
    void Run(std::initializer_list<StreamServer*> servers, int64_t ms) {
        for (int64_t t = 0; t < ms; t += TBrivantaClient::kCyclePauseMs) {
            Stream(servers, TBrivantaClient::kCyclePauseMs);
            failed.Sample(client->Status(), clock.NowMs());
        }
    }
    // Path 1 to a, started now; path 2 to bPort, where nothing listens yet.
    void CreateTwoPaths(StreamServer& a, uint16_t bPort) {
        a.Start();
        TSetting settings = Settings(a.port_);
        settings.Paths = 2;
        settings.Backup1 = Loopback(bPort);
        Create(settings);
    }
    // Streams until the path is online, at most `ms`.
    bool RunUntilOnline(std::initializer_list<StreamServer*> servers, size_t path, int64_t ms) {
        for (int64_t t = 0; t < ms; t += TBrivantaClient::kCyclePauseMs) {
            const auto status = client->Status();
            if (path < status.paths.size() && status.paths[path].state == csOnline) {
                return true;
            }
            Run(servers, TBrivantaClient::kCyclePauseMs);
        }
        return false;
    }
    std::string LogText() const {
        std::string text;
        for (const auto& line : lines.Texts()) {
            text += line + "\n";
        }
        return text;
    }
    // The lines logged from `since` on that start with `prefix`, but for the
    // alarms (said once when raised).
    std::vector<std::string> Said(int64_t since, const std::string& prefix = "") const {
        std::vector<std::string> said;
        for (const auto& line : lines.Texts(since)) {
            if (line.starts_with(prefix) && !line.starts_with("Alarm ")) {
                said.push_back(line);
            }
        }
        return said;
    }
    // The line logged just before the first one that starts with `prefix`.
    std::string LineBefore(const std::string& prefix) const {
        const auto texts = lines.Texts();
        const auto found = std::find_if(texts.begin(), texts.end(), [&](const std::string& line) {
            return line.starts_with(prefix);
        });
        return found == texts.begin() || found == texts.end() ? "" : *(found - 1);
    }
};

struct LonePathOutage {
    const char* name;
    bool backupDown;  // a backup, down too, beside the primary
};

struct LonePathOutageTest : ClientOutageLogTest, ::testing::WithParamInterface<LonePathOutage> {};

// One path, its server (and its backup) down for a minute: each failure is
// logged once, while the attempts go on with the growing back-off; the
// login once the primary is back counts what was held back.
TEST_P(LonePathOutageTest, AMinuteDownWritesEachFailureOnceAndTheLoginCountsTheRest) {
    const uint16_t primaryPort = ClosedPort();
    const uint16_t backupPort = ClosedPort();
    TSetting settings = Settings(primaryPort);
    if (GetParam().backupDown) {
        settings.Backup1 = Loopback(backupPort);
    }
    Create(settings);
    Run({}, 60000);

    std::vector<std::string> expected;  // after the first failure's line
    if (GetParam().backupDown) {
        // Two attempts at each server in turn; each text is new once.
        const std::string toBackup = "Switched from " + Loopback(primaryPort) + " to " +
                                     Loopback(backupPort) + " (two failed attempts)";
        const std::string toPrimary = "Switched from " + Loopback(backupPort) + " to " +
                                      Loopback(primaryPort) + " (two failed attempts)";
        expected = {Refused(primaryPort) + " (1 more time in the last 1 second)", toBackup,
                    Refused(backupPort),
                    Refused(backupPort) + " (1 more time in the last 1 second)", toPrimary};
    }
    const auto failures = failed.Of(0);
    ASSERT_FALSE(failures.empty());
    EXPECT_EQ(lines.TimesOf(Refused(primaryPort)), std::vector<int64_t>{failures.front()});
    EXPECT_EQ(Said(failures.front() + 1), expected) << LogText();
    const auto gaps = Gaps(failures);
    ASSERT_GE(gaps.size(), 30u);
    for (size_t i = 0; i < gaps.size(); ++i) {
        EXPECT_EQ(gaps[i], GapAfterFailure(i)) << "after failure " << i;
    }

    StreamServer primary{serverClock};
    primary.Start(primaryPort);
    ASSERT_TRUE(RunUntilOnline({&primary}, 0, 20000)) << LogText();
    const std::string before = LineBefore("Connected to " + Loopback(primaryPort));
    EXPECT_TRUE(before.find(" more times in the last ") != std::string::npos) << LogText();
    if (!GetParam().backupDown) {
        // Every failure after the first, counted.
        EXPECT_TRUE(before.starts_with(Refused(primaryPort) + " (" +
                                       std::to_string(failed.Of(0).size() - 1) + " more times"))
            << before;
    }
}

INSTANTIATE_TEST_SUITE_P(Down, LonePathOutageTest,
                         ::testing::Values(LonePathOutage{"PrimaryAlone", false},
                                           LonePathOutage{"WithABackup", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two paths; path 2's server is down while path 1 plays: path 2 backs off to
// its 5 s steps, path 1's audio resets nothing of it, and the log has one
// line of it. Once path 2 has brought audio itself, its next outage starts
// the back-off from nothing again.
TEST_F(ClientOutageLogTest, APathWhoseServerIsDownBacksOffWhileTheOtherPlays) {
    StreamServer a{serverClock};
    const uint16_t bPort = ClosedPort();
    CreateTwoPaths(a, bPort);
    Run({&a}, 150000);

    auto status = client->Status();
    ASSERT_EQ(status.paths.size(), 2u);
    EXPECT_EQ(status.paths[0].state, csOnline);
    EXPECT_TRUE(failed.Of(0).empty()) << LogText();
    EXPECT_GT(status.buffered, 1.0);
    const auto gaps = Gaps(failed.Of(1));
    ASSERT_GE(gaps.size(), 52u);  // into the 5 s steps
    for (size_t i = 0; i < gaps.size(); ++i) {
        EXPECT_EQ(gaps[i], GapAfterFailure(i)) << "after failure " << i;
    }
    EXPECT_EQ(Said(0, "Path 2: "), std::vector<std::string>{"Path 2: " + Refused(bPort)});
    EXPECT_EQ(Said(0, "Path 1: ").size(), 1u);  // its login

    StreamServer b{serverClock};
    b.Start(bPort);
    ASSERT_TRUE(RunUntilOnline({&a, &b}, 1, 10000)) << LogText();
    EXPECT_EQ(LineBefore("Path 2: Connected to"), "Path 2: " + Refused(bPort) + " (" +
                                                      std::to_string(gaps.size()) +
                                                      " more times in the last 2 minutes)");
    Run({&a, &b}, 1000);

    b.ports.Stop();
    const int64_t stoppedAt = clock.NowMs();
    Run({&a}, 2000);
    const auto failures = failed.Of(1);
    const auto lost =
        std::find_if(failures.begin(), failures.end(), [&](int64_t at) { return at >= stoppedAt; });
    ASSERT_GE(failures.end() - lost, 5);
    // The loss waits nothing, each refusal after it a step more.
    EXPECT_EQ(std::vector<int64_t>(lost + 1, lost + 5),
              (std::vector<int64_t>{lost[0] + 20, lost[0] + 130, lost[0] + 340, lost[0] + 650}));
    EXPECT_EQ(lines.Texts(stoppedAt), (std::vector<std::string>{"Path 2: Disconnect from server",
                                                                "Path 2: " + Refused(bPort)}));
    EXPECT_EQ(client->Status().paths[0].state, csOnline);
}

// Two paths; path 2's server is down while path 1 plays, so path 2 waits
// seconds between attempts. Its server comes back during such a wait and
// path 1's goes down: the stream hangs on path 2 now, its wait is cut, and it
// logs in while the player still plays what it held.
TEST_F(ClientOutageLogTest, LosingTheLastOnlinePathCutsTheWaitOfAnother) {
    StreamServer a{serverClock};
    const uint16_t bPort = ClosedPort();
    CreateTwoPaths(a, bPort);
    Run({&a}, 60000);
    ASSERT_GE(Gaps(failed.Of(1)).back(), 3000);

    StreamServer b{serverClock};
    b.Start(bPort);
    a.ports.Stop();
    const int64_t lostAt = clock.NowMs();
    ASSERT_TRUE(RunUntilOnline({&b}, 1, 10000)) << LogText();
    EXPECT_LE(clock.NowMs() - lostAt, TRetryDelay::kResumeRetryMs + 100) << LogText();
    EXPECT_GT(client->Status().buffered, 0.5);
}

// One path: its server refuses connections, then comes up but bans the
// client: the ban is logged in the cycle it comes, after the count of the
// refusals; its repeats are counted; a failure met before in the run is
// counted when it comes back.
TEST_F(ClientOutageLogTest, AChangedFailureIsLoggedAtOnceAfterTheCountOfTheOneBefore) {
    const uint16_t port = ClosedPort();
    Create(Settings(port));
    Run({}, 10000);
    const size_t refusals = failed.Of(0).size();

    StreamServer server{serverClock};
    server.Start(port);
    server::TClientSlot banned;
    banned.address = server::TListenerRegistry::ParseAddress("127.0.0.1");
    server.registry.Refuse(banned, 9);  // the hello then carries 10: 1 s
    const std::string ban = "Connection reject: your IP is banned.";
    for (int i = 0; i < 500 && lines.Count(ban) == 0; ++i) {
        Run({}, TBrivantaClient::kCyclePauseMs);
    }
    ASSERT_EQ(lines.Count(ban), 1u) << LogText();
    const int64_t bannedAt = lines.TimesOf(ban).front();
    EXPECT_EQ(failed.Of(0).back(), bannedAt);  // in the cycle of the failure
    EXPECT_EQ(failed.Of(0).size(), refusals + 1);
    // The connection the server made ends, and the ban is said.
    EXPECT_EQ(lines.Texts(bannedAt),
              (std::vector<std::string>{Refused(port) + " (" + std::to_string(refusals - 1) +
                                            " more times in the last " +
                                            common::SpanText(bannedAt - failed.Of(0).front()) + ")",
                                        "Disconnect from server", ban}));

    Run({}, 5000);
    EXPECT_GE(failed.Of(0).size(), refusals + 4);
    EXPECT_EQ(lines.Count(ban), 1u);

    server.ports.Stop();
    Run({}, 5000);
    EXPECT_EQ(lines.Count(Refused(port)), 1u) << LogText();
    EXPECT_TRUE(lines.Texts(bannedAt + 1).empty()) << LogText();
}

struct LonePathLoss {
    const char* name;
    bool fallback;  // a fallback file, which stands in for the stream for 60 s
};

struct LonePathLossTest : ClientOutageLogTest, ::testing::WithParamInterface<LonePathLoss> {};

// One path streams, then its server goes down. While the player plays on
// what it held, the path retries within 200 ms, so that a short outage is
// not heard; with a fallback file that is the 60 s the file stands in for the
// stream. Then the back-off grows as for a client that holds no audio, and
// the log has one line of the refusals all along.
TEST_P(LonePathLossTest, ThePathHurriesOnlyWhileThePlayerPlaysWhatItHeld) {
    test::TempDir dir;
    StreamServer server{serverClock};
    server.Start();
    TSetting settings = Settings(server.port_);
    if (GetParam().fallback) {
        settings.FallbackFile = dir.Path("station-id.wav");
        const std::vector<int16_t> tone(44100 * 2, 8000);
        audio::TWavWriter writer;
        std::string error;
        ASSERT_TRUE(writer.Create(settings.FallbackFile, 44100, 2, error)) << error;
        ASSERT_TRUE(writer.Append(tone.data(), tone.size()));
    }
    Create(settings);
    Run({&server}, 6000);  // past the fresh start's padding
    ASSERT_EQ(client->Status().state, csOnline) << LogText();
    const double held = testkit::PlayerHolds(client->Status());
    ASSERT_GT(held, 1.5);

    server.ports.Stop();
    const int64_t stoppedAt = clock.NowMs();
    Run({}, 120000);
    const int64_t hurriesUntil =
        stoppedAt + (GetParam().fallback ? TPlaybackPath::kFallbackStandInMs
                                         : static_cast<int64_t>(held * 1000));
    const auto failures = failed.Of(0);
    size_t hurried = 0;
    size_t grown = 0;
    for (size_t i = 1; i < failures.size(); ++i) {
        const int64_t gap = failures[i] - failures[i - 1];
        if (failures[i - 1] < hurriesUntil - 100) {
            EXPECT_LE(gap, 210) << "failure " << i;  // 200 ms and the cycles around it
            ++hurried;
        } else if (failures[i - 1] > hurriesUntil + 100) {
            EXPECT_EQ(gap, GapAfterFailure(i - 1)) << "failure " << i;
            ++grown;
        }
    }
    EXPECT_GT(hurried, 5u);
    EXPECT_GT(grown, 10u);
    std::vector<std::string> said = {"Disconnect from server", Refused(server.port_)};
    if (GetParam().fallback) {
        said.push_back("Fallback on");
    }
    EXPECT_EQ(Said(stoppedAt), said) << LogText();
}

INSTANTIATE_TEST_SUITE_P(Lost, LonePathLossTest,
                         ::testing::Values(LonePathLoss{"PlayerOnly", false},
                                           LonePathLoss{"WithAFallbackFile", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brivanta::client
