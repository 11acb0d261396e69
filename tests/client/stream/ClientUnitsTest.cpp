// The small units of the client engine: the retry delay, the scheduler of
// external data, the stream connection and the status texts.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackListener.h"
#include "client/external/ExternalScheduler.h"
#include "client/report/ClientStatus.h"
#include "client/stream/FailureLog.h"
#include "client/stream/RetryDelay.h"
#include "client/stream/StreamConnection.h"

namespace brivanta::client {
namespace {

TEST(RetryDelayTest, GrowsByAStepPerFailureUpToFiftyAndAnExplicitWaitIsTakenInFull) {
    struct Case {
        int32_t steps;   // asked for
        int64_t waitMs;  // from now
        int32_t stepsAfter;
    };
    TRetryDelay delay;
    delay.Restart(0);
    int64_t now = 1000;
    const std::vector<Case> cases = {
        {0, 0, 1},     {0, 100, 2}, {0, 200, 3}, {80, 8000, 50},  // waited in full once,
        {0, 5000, 50},                                            // capped for the next
        {3, 300, 3},   {0, 300, 4},
    };
    for (const Case& c : cases) {
        delay.Delay(c.steps, now, {}, false);
        EXPECT_EQ(delay.At(), now + c.waitMs) << c.steps;
        EXPECT_EQ(delay.Steps(), c.stepsAfter) << c.steps;
        EXPECT_FALSE(c.waitMs > 0 && delay.Due(now));
        EXPECT_TRUE(delay.Due(now + c.waitMs));
        now += 10000;
    }
    delay.ClearSteps();
    delay.Delay(0, now, {}, false);
    EXPECT_EQ(delay.At(), now);
}

// A failure hurries, where it may, while the player plays what it holds and
// no other path is online; so does a wait under way once the last online path
// is lost, unless it is a refusal's.
TEST(RetryDelayTest, AWaitHurriesWhileThePlayerPlaysWhatItHoldsAndNoPathIsOnline) {
    struct Case {
        int64_t atMs;  // since the run's first failure
        int32_t steps;
        bool playing;
        bool otherOnline;
        bool refusal;
        int64_t waitMs;
    };
    const std::vector<Case> cases = {
        {0, 0, true, false, false, 0},
        {100, 0, true, false, false, 100},
        {400, 10, true, false, false, 200},  // an explicit wait, cut
        {700, 0, true, false, false, 200},
        {1000, 15, true, false, true, 1500},  // a refusal: in full
        {1200, 0, true, true, false, 1500},   // another path is online
        {1500, 0, true, false, false, 200},   // it is not any more
        {2500, 0, false, false, false, 1700},
    };
    TRetryDelay delay;
    delay.Restart(0);
    const int64_t begin = 1000;
    for (const Case& c : cases) {
        delay.Delay(c.steps, begin + c.atMs, {c.playing, c.otherOnline}, c.refusal);
        EXPECT_EQ(delay.At() - (begin + c.atMs), c.waitMs) << "at " << c.atMs;
    }
    // The other path is lost during a full wait: it ends within the quick
    // retry of that moment, however often it is asked again.
    delay.Delay(0, 10000, {true, true}, false);
    EXPECT_EQ(delay.At(), 11800);
    delay.Hurry(10100);
    delay.Hurry(10250);
    EXPECT_EQ(delay.At(), 10300);
    delay.Delay(20, 20000, {true, true}, true);
    delay.Hurry(20100);
    EXPECT_EQ(delay.At(), 22000);
}

// One failure of a run is logged, its repeats are counted; a failure not met
// in the run yet is logged at once after the count of what came before; a
// failure met before in the run (servers in turn) is counted too; a login
// ends the run with the count of what was held back.
TEST(FailureLogTest, EachFailureOfARunIsLoggedOnceAndItsRepeatsAreCounted) {
    using Lines = std::vector<std::string>;
    struct Case {
        int64_t atMs;
        std::string failure;  // empty: the run ends (a login)
        Lines logged;
    };
    const std::vector<Case> cases = {
        {0, "refused", {"refused"}},
        {100, "refused", {}},
        {300, "refused", {}},
        {5300, "reset", {"refused (2 more times in the last 6 seconds)", "reset"}},
        {5400, "refused", {}},
        {5500, "reset", {}},
        {605400, "refused", {"refused (2 more times in the last 10 minutes)"}},
        {606000, "", {"reset (1 more time in the last 10 minutes)"}},
        {607000, "refused", {"refused"}},
        {608000, "", {}},
    };
    TFailureLog log;
    for (const Case& c : cases) {
        const Lines logged =
            c.failure.empty() ? log.EndRun(c.atMs) : log.Failure(c.failure, c.atMs);
        EXPECT_EQ(logged, c.logged) << "at " << c.atMs;
    }
}

TEST(ExternalSchedulerTest, SendsBlocksWhenDueInQueueOrderAndReportsAnOverflowOncePerFilling) {
    TExternalScheduler scheduler;
    const protocol::Bytes small(10, 'a');
    const auto header = [](uint8_t type, size_t size) {
        return protocol::TBlockHeader{static_cast<uint16_t>(size), 1, type};
    };
    // Due at 1000 + heard - 50: the second block falls due first.
    EXPECT_EQ(scheduler.Add(header(5, 10), small, 1000, 500), TExternalScheduler::Queued::Yes);
    EXPECT_EQ(scheduler.Add(header(6, 10), small, 1010, 100), TExternalScheduler::Queued::Yes);
    EXPECT_EQ(scheduler.Add(header(protocol::btMusic, 10), small, 1020, 0),
              TExternalScheduler::Queued::Yes);
    std::vector<uint8_t> sent;
    const auto send = [&](const TExternalBlock& block) { sent.push_back(block.Type); };
    scheduler.SendDue(1059, send);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(scheduler.Blocks().size(), 2u);  // the audio block is never sent
    scheduler.SendDue(1060, send);
    EXPECT_EQ(sent, std::vector<uint8_t>{6});
    scheduler.SendDue(1450, send);
    EXPECT_EQ(sent, (std::vector<uint8_t>{6, 5}));

    const protocol::Bytes big(65535, 'b');
    const size_t fit = TExternalScheduler::kMaxBytes / big.size();
    for (int filling = 0; filling < 2; ++filling) {
        for (size_t i = 0; i < fit; ++i) {
            ASSERT_EQ(scheduler.Add(header(7, big.size()), big, 2000, 0),
                      TExternalScheduler::Queued::Yes);
        }
        EXPECT_EQ(scheduler.Add(header(7, big.size()), big, 2000, 0),
                  TExternalScheduler::Queued::DroppedFirst);
        EXPECT_EQ(scheduler.Add(header(7, big.size()), big, 2000, 0),
                  TExternalScheduler::Queued::Dropped);
        scheduler.SendDue(5000, [](const TExternalBlock&) {});  // empties: reported again
        EXPECT_TRUE(scheduler.Blocks().empty());
    }
}

testing::AssertionResult ConnectsWithinASecond(TStreamConnection& connection) {
    int error = 0;
    auto progress = connection.PollConnect(error);
    for (int i = 0; i < 500 && progress == TStreamConnection::Progress::Pending; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        progress = connection.PollConnect(error);
    }
    if (progress != TStreamConnection::Progress::Connected) {
        return testing::AssertionFailure() << "not connected, error " << error;
    }
    return testing::AssertionSuccess();
}

// The loop watches the socket and reads what has come; a read must never
// wait, so the socket is non-blocking from its creation to its close.
TEST(StreamConnectionTest, TheSocketStaysNonBlockingOnceConnectedAndAReadOfNothingReturnsAtOnce) {
    uint16_t port = 0;
    const int listener = test::ListenOnLoopback(1, port);
    TStreamConnection connection;
    connection.Start("127.0.0.1", port);
    ASSERT_TRUE(ConnectsWithinASecond(connection));
    const int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    EXPECT_TRUE(fcntl(connection.Socket().Fd(), F_GETFL) & O_NONBLOCK);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(connection.Fill(), 0);  // nothing sent yet: returns at once
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
    EXPECT_TRUE(connection.Received().empty());
    close(accepted);
    close(listener);
}

// A host with two networks: each path goes out from the local address it is
// given (here a second loopback address), not the one the system would choose.
TEST(StreamConnectionTest, AConnectionGoesOutFromItsLocalAddress) {
    uint16_t port = 0;
    const int listener = test::ListenOnLoopback(1, port);
    TStreamConnection connection;
    connection.Start("127.0.0.1", port, common::TNetAddress::Parse("127.0.0.2"));
    ASSERT_TRUE(ConnectsWithinASecond(connection));
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    const int accepted = accept(listener, reinterpret_cast<sockaddr*>(&peer), &size);
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(ntohl(peer.sin_addr.s_addr), 0x7F000002u);
    close(accepted);
    close(listener);
}

TEST(ClientStatusTest, EachPathIsShownWithItsStateOnceThereAreTwo) {
    TClientStatus status;
    status.server = "a:2102";
    status.paths = {{"a:2102", csOnline, 812, 790, 3, 40}};
    EXPECT_EQ(ServerRowText(status), "a:2102");
    EXPECT_EQ(PathLines(status), "");
    status.paths.push_back({"[2001:db8::1]:2102", csConnect, 20, 0, 1});
    EXPECT_EQ(ServerRowText(status), "a:2102 (Online), [2001:db8::1]:2102 (Connect)");
    EXPECT_EQ(PathLines(status),
              "Path 1: a:2102, Online, 812 first, 790 duplicates, 3 reconnects\n"
              "Path 2: [2001:db8::1]:2102, Connect, 20 first, 0 duplicates, 1 reconnects");
    const std::string json = StatusJson(status);
    EXPECT_NE(json.find("\"paths\":[{\"server\":\"a:2102\",\"state\":\"online\",\"first\":812,"
                        "\"duplicates\":790,\"reconnects\":3,\"standby\":40},{"),
              std::string::npos)
        << json;
}

}  // namespace
}  // namespace brivanta::client
