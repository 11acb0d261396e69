/*
 * Tests for the event loop in two modes. With a virtual clock, AdvanceVirtual and RunDue step time
 * by hand, so posted tasks, periodic timers (AddTimer), one-shot delays (PostAfter) and watched
 * descriptors are checked at exact millisecond stamps. With the system clock, Run executes on a
 * separate thread, and the tests check that a ready descriptor or a Post from another thread wakes
 * a sleeping loop and that Quit ends Run. An error handler receives exception text from tasks, and
 * TakeLongestTaskUs reports the slowest task since it was last taken.
 */
#include "common/EventLoop.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace brivanta::common {
namespace {

// A fixture with a virtual clock starting at 0. Record stamps each event with the clock time, so
// expectations check both order and timing.
struct EventLoopTest : ::testing::Test {
    TVirtualClock clock{0};
    TEventLoop loop{clock};
    std::vector<std::string> events;

    void Record(const std::string& what) {
        events.push_back(what + "@" + std::to_string(clock.NowMs()));
    }
};

TEST_F(EventLoopTest, RunsPostedTasksInOrderAndTimersOnTime) {
    loop.Post([&] { Record("a"); });
    loop.Post([&] { Record("b"); });
    loop.AddTimer(40, [&] { Record("t40"); });
    loop.PostAfter(30, [&] { Record("once"); });
    // Trace over 100 ms: a and b at 0, the one-shot at 30, the periodic timer at 40 and 80 (its
    // next turn, 120, is past the end). The clock stops exactly at 100.
    loop.AdvanceVirtual(clock, 100);
    EXPECT_EQ(events, (std::vector<std::string>{"a@0", "b@0", "once@30", "t40@40", "t40@80"}));
    EXPECT_EQ(clock.NowMs(), 100);
}

TEST_F(EventLoopTest, RemovedTimerStopsEvenFromItsOwnTask) {
    TEventLoop::TimerId id = 0;
    int fired = 0;
    // id is read by reference when the timer fires at 10, 20 and 30. The third firing removes the
    // timer itself, so nothing fires from 40 to 200. Removing it again, or removing an id never
    // issued, does nothing.
    id = loop.AddTimer(10, [&] {
        if (++fired == 3) {
            loop.RemoveTimer(id);
        }
    });
    loop.AdvanceVirtual(clock, 200);
    EXPECT_EQ(fired, 3);
    loop.RemoveTimer(id);  // again: nothing happens
    loop.RemoveTimer(12345);
}

TEST_F(EventLoopTest, TaskPostedByATaskRunsInTheSamePass) {
    loop.Post([&] {
        Record("outer");
        // Posted from inside a running task, this still runs in the same RunDue call.
        loop.Post([&] { Record("inner"); });
    });
    loop.RunDue();
    EXPECT_EQ(events, (std::vector<std::string>{"outer@0", "inner@0"}));
}

TEST_F(EventLoopTest, ATimerThatFallsBehindDoesNotBurst) {
    int fired = 0;
    loop.AddTimer(10, [&] { ++fired; });
    // Ten periods are missed at once. RunDue fires the timer once, not ten times, and one period
    // later it fires once more.
    clock.Advance(100);  // ten periods pass without the loop running
    loop.RunDue();
    EXPECT_EQ(fired, 1);
    loop.AdvanceVirtual(clock, 10);
    EXPECT_EQ(fired, 2);
}

TEST_F(EventLoopTest, AnEscapingExceptionIsReportedAndTheLoopGoesOn) {
    std::string error;
    loop.SetErrorHandler([&](const std::string& text) { error = text; });
    // The exception's text reaches the handler, and the task posted after it still runs.
    loop.Post([] { throw std::runtime_error("boom"); });
    loop.Post([&] { Record("after"); });
    loop.RunDue();
    EXPECT_EQ(error, "boom");
    EXPECT_EQ(events, (std::vector<std::string>{"after@0"}));
}

// A pipe whose read end the loop watches.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int ends[2];
        EXPECT_EQ(pipe(ends), 0);
        read = ends[0];
        write = ends[1];
    }
    ~Pipe() {
        close(read);
        close(write);
    }
    // The global ::write is named explicitly because the member called write hides it.
    void Put(char byte) const { EXPECT_EQ(::write(write, &byte, 1), 1); }
    std::string TakeAll() const {
        char bytes[64];
        const auto got = ::read(read, bytes, sizeof bytes);
        return got > 0 ? std::string(bytes, static_cast<size_t>(got)) : std::string();
    }
};

TEST_F(EventLoopTest, AWatchedDescriptorIsServedAtTheVirtualStepWhereItBecameReady) {
    Pipe pipe;
    // The handler receives the ready events. The byte is written by a task due at 20, the loop
    // serves the descriptor at that same step, and a task posted from the handler also runs at 20.
    loop.WatchFd(pipe.read, POLLIN, [&](short events) {
        EXPECT_TRUE(events & POLLIN);
        Record("read " + pipe.TakeAll());
        loop.Post([&] { Record("posted"); });  // runs in the same pass
    });
    loop.PostAfter(20, [&] { pipe.Put('x'); });
    loop.AdvanceVirtual(clock, 50);
    EXPECT_EQ(events, (std::vector<std::string>{"read x@20", "posted@20"}));
}

// Both pipes are ready in the same pass. The first handler unwatches the second, which must not be
// served in this pass or the next, even though its byte is never read. The expectation needs the
// first watch to be served before the second.
TEST_F(EventLoopTest, AnUnwatchedDescriptorIsNoLongerServedEvenLaterInTheSamePass) {
    Pipe first;
    Pipe second;
    TEventLoop::WatchId secondWatch = 0;
    int secondServed = 0;
    loop.WatchFd(first.read, POLLIN, [&](short) {
        first.TakeAll();
        loop.Unwatch(secondWatch);
    });
    secondWatch = loop.WatchFd(second.read, POLLIN, [&](short) { ++secondServed; });
    first.Put('a');
    second.Put('b');
    loop.RunDue();
    loop.RunDue();
    EXPECT_EQ(secondServed, 0);
    loop.Unwatch(secondWatch);  // again: nothing happens
}

// With only a one-minute timer pending, the loop would sleep until it was due. Writing to the pipe
// must wake it at once, and the handler quits, so the served time is no earlier than the write.
TEST(EventLoopRealTime, ADescriptorReadyWakesTheSleepingLoopAtOnce) {
    TSystemClock clock;
    TEventLoop loop(clock);
    Pipe pipe;
    loop.AddTimer(60000, [] {});  // the next task is a minute away
    std::atomic<int64_t> servedAt{0};
    loop.WatchFd(pipe.read, POLLIN, [&](short) {
        pipe.TakeAll();
        servedAt = clock.NowMs();
        loop.Quit();
    });
    std::thread driver([&] { loop.Run(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int64_t written = clock.NowMs();
    pipe.Put('x');
    driver.join();  // would hang for the minute if the loop slept through
    EXPECT_GE(servedAt.load(), written);
}

// No timer is set and the watched pipe stays empty, so the loop waits on its descriptors. The Post
// from the main thread must break that wait.
TEST(EventLoopRealTime, ATaskPostedFromAnotherThreadWakesALoopThatWatches) {
    TSystemClock clock;
    TEventLoop loop(clock);
    Pipe pipe;
    loop.WatchFd(pipe.read, POLLIN, [&](short) { pipe.TakeAll(); });
    std::thread driver([&] { loop.Run(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    loop.Post([&] { loop.Quit(); });
    driver.join();  // nothing else is due: only the wake ends the poll
}

// A 30 ms sleep gives at least 30000 µs. After the take, the measure starts over, and a throwing
// task is measured too, well under that mark.
TEST(EventLoopRealTime, KeepsTheLongestTaskUntilTaken) {
    TSystemClock clock;
    TEventLoop loop(clock);
    loop.Post([] { std::this_thread::sleep_for(std::chrono::milliseconds(30)); });
    loop.Post([] {});
    loop.RunDue();
    EXPECT_GE(loop.TakeLongestTaskUs(), 30000);
    // Taken: counted afresh, a task that throws as well.
    loop.Post([] { throw std::runtime_error("x"); });
    loop.RunDue();
    EXPECT_LT(loop.TakeLongestTaskUs(), 30000);
}

// 4 posters × 100 tasks = 400. Quit is posted after every poster has joined, so it queues behind
// all 400 and runs last.
TEST(EventLoopRealTime, RunsTasksPostedFromOtherThreadsUntilQuit) {
    TSystemClock clock;
    TEventLoop loop(clock);
    std::atomic<int> ran{0};
    std::thread driver([&] { loop.Run(); });
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
        posters.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                loop.Post([&] { ++ran; });
            }
        });
    }
    for (auto& p : posters) {
        p.join();
    }
    loop.Post([&] { loop.Quit(); });
    driver.join();
    EXPECT_EQ(ran.load(), 400);
}

// Quit before Run makes Run return without waiting for the one-second timer; otherwise the test
// would block.
TEST(EventLoopRealTime, QuitBeforeRunReturnsAtOnce) {
    TSystemClock clock;
    TEventLoop loop(clock);
    loop.AddTimer(1000, [] {});
    loop.Quit();
    loop.Run();
}

}  // namespace
}  // namespace brivanta::common
