#include "server/net/Reactor.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/StreamTestKit.h"

namespace brivanta::server {
namespace {

// A hosted client that records what reaches it, on the reactor's thread.
struct Recorder : IReactorClient {
    std::mutex mutex;
    std::vector<uint64_t> keys;
    std::atomic<int> passes{0};
    std::atomic<int> stops{0};
    std::function<void(uint64_t)> onEvent;

    void OnEvent(uint64_t key, uint32_t, int64_t) override {
        {
            std::lock_guard lock(mutex);
            keys.push_back(key);
        }
        if (onEvent) {
            onEvent(key);
        }
    }
    void OnPassEnd(int64_t) override { ++passes; }
    void OnStop() override { ++stops; }
    std::vector<uint64_t> Keys() {
        std::lock_guard lock(mutex);
        return keys;
    }
};

struct SocketPair {
    int ends[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends), 0); }
    ~SocketPair() {
        close(ends[0]);
        close(ends[1]);
    }
};

struct ReactorTest : ::testing::Test {
    testkit::LogSink log;
    TReactor reactor{log.Writer()};
};

TEST_F(ReactorTest, EachHostedClientGetsTheEventsOfItsOwnDescriptorsByItsOwnKeys) {
    Recorder first;
    Recorder second;
    const uint8_t firstTag = reactor.Host(first);
    const uint8_t secondTag = reactor.Host(second);
    EXPECT_NE(firstTag, secondTag);
    SocketPair a;
    SocketPair b;
    // The same key under two tags: the clients never see each other's events.
    ASSERT_EQ(reactor.Watch(firstTag, 7, a.ends[0], EPOLLIN), 0);
    ASSERT_EQ(reactor.Watch(secondTag, 7, b.ends[0], EPOLLIN), 0);
    first.onEvent = [&](uint64_t) {
        char byte = 0;
        [[maybe_unused]] auto got = read(a.ends[0], &byte, 1);
    };
    second.onEvent = [&](uint64_t) {
        char byte = 0;
        [[maybe_unused]] auto got = read(b.ends[0], &byte, 1);
    };
    ASSERT_EQ(reactor.Start(), 0);
    ASSERT_EQ(write(b.ends[1], "x", 1), 1);
    ASSERT_TRUE(testkit::WaitUntil([&] { return second.Keys().size() == 1; }));
    EXPECT_TRUE(first.Keys().empty());
    ASSERT_EQ(write(a.ends[1], "y", 1), 1);
    ASSERT_TRUE(testkit::WaitUntil([&] { return first.Keys().size() == 1; }));
    EXPECT_EQ(first.Keys()[0], 7u);
    EXPECT_EQ(second.Keys()[0], 7u);
    EXPECT_GT(first.passes.load(), 0);
    reactor.Stop();
    EXPECT_EQ(first.stops.load(), 1);
    EXPECT_EQ(second.stops.load(), 1);
}

TEST_F(ReactorTest, AWakeFromAnyThreadRunsItsHandlerOnceForManySignals) {
    std::atomic<int> runs{0};
    std::atomic<bool> onLoopThread{true};
    std::thread::id loopThread;
    const TReactor::WakeId wake = reactor.AddWake([&](int64_t) {
        if (runs.load() == 0) {
            loopThread = std::this_thread::get_id();  // before the count the test waits on
        }
        ++runs;
    });
    const TReactor::WakeId other = reactor.AddWake([&](int64_t) { onLoopThread = false; });
    // Signalled before the start: it runs once the loop is up.
    reactor.Wake(wake);
    ASSERT_EQ(reactor.Start(), 0);
    ASSERT_TRUE(testkit::WaitUntil([&] { return runs.load() == 1; }));
    EXPECT_NE(loopThread, std::this_thread::get_id());
    std::vector<std::thread> signallers;
    for (int i = 0; i < 4; ++i) {
        signallers.emplace_back([&] {
            for (int n = 0; n < 100; ++n) {
                reactor.Wake(wake);
            }
        });
    }
    for (auto& thread : signallers) {
        thread.join();
    }
    ASSERT_TRUE(testkit::WaitUntil([&] { return runs.load() >= 2; }));
    EXPECT_LE(runs.load(), 401);
    EXPECT_TRUE(onLoopThread.load()) << "a wake-up runs only its own handler";
    (void)other;
    reactor.Stop();
}

TEST_F(ReactorTest, TimersRunInDueOrderAndACancelledOneNeverRuns) {
    std::mutex mutex;
    std::vector<std::string> order;
    const auto note = [&](const std::string& name) {
        std::lock_guard lock(mutex);
        order.push_back(name);
    };
    std::atomic<bool> done{false};
    const TReactor::WakeId arm = reactor.AddWake([&](int64_t now) {
        reactor.AddTimer(now + 60, [&](int64_t) {
            note("late");
            done = true;
        });
        reactor.AddTimer(now + 20, [&](int64_t) { note("early"); });
        const TReactor::TimerId cancelled =
            reactor.AddTimer(now + 40, [&](int64_t) { note("cancelled"); });
        reactor.AddTimer(now + 30, [&, cancelled](int64_t) {
            note("canceller");
            reactor.CancelTimer(cancelled);
        });
    });
    ASSERT_EQ(reactor.Start(), 0);
    const int64_t before = TReactor::NowMs();
    reactor.Wake(arm);
    ASSERT_TRUE(testkit::WaitUntil([&] { return done.load(); }));
    EXPECT_GE(TReactor::NowMs() - before, 60);
    reactor.Stop();
    EXPECT_EQ(order, (std::vector<std::string>{"early", "canceller", "late"}));
}

TEST_F(ReactorTest, AnErrorThatEscapesAClientIsLoggedAndTheLoopGoesOn) {
    std::atomic<int> runs{0};
    const TReactor::WakeId wake = reactor.AddWake([&](int64_t) {
        if (runs++ == 0) {
            throw std::runtime_error("boom");
        }
    });
    ASSERT_EQ(reactor.Start(), 0);
    reactor.Wake(wake);
    ASSERT_TRUE(log.WaitFor("Stream sender: boom"));
    reactor.Wake(wake);
    ASSERT_TRUE(testkit::WaitUntil([&] { return runs.load() == 2; }));
    reactor.Stop();
    EXPECT_FALSE(reactor.Running());
    // It starts again after a stop.
    ASSERT_EQ(reactor.Start(), 0);
    reactor.Wake(wake);
    ASSERT_TRUE(testkit::WaitUntil([&] { return runs.load() == 3; }));
}

}  // namespace
}  // namespace brivanta::server
