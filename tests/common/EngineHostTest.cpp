/*
 * Tests for the engine host and the state publisher. The host runs commands posted from any thread
 * on its one loop thread. Call blocks until its own command has run, then returns that command's
 * value or rethrows its exception. StopThread runs a last command on the loop thread before it
 * returns. The publisher hands out snapshots that stay unchanged after later publishes, calls
 * listeners in the order they subscribed once a snapshot is current, and sends a listener's
 * exception text to its error handler.
 */
#include "common/EngineHost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/StatePublisher.h"

namespace brivanta::common {
namespace {

// Four threads each post 500 numbered commands, and each command appends its number to its own
// poster's vector. The test checks only that each poster's commands keep their order, because
// commands from different posters may interleave in any way.
TEST(EngineHostTest, CommandsFromManyThreadsRunOnTheLoopThreadInTheirOrder) {
    TSystemClock clock;
    TEngineHost host(clock);
    host.StartThread();
    constexpr int kThreads = 4;
    constexpr int kCommands = 500;
    std::vector<std::vector<int>> seen(kThreads);  // loop thread only
    std::atomic<int> offLoop{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kCommands; ++i) {
                host.Post([&, t, i] {
                    // This stays 0 only if every command runs on the loop thread; it is atomic
                    // because a command run elsewhere could race with the others.
                    offLoop += host.OnLoopThread() ? 0 : 1;
                    seen[t].push_back(i);
                });
            }
        });
    }
    for (auto& poster : posters) {
        poster.join();
    }
    // Call waits for its own command, so every earlier one has run too.
    EXPECT_EQ(host.Call([&] {
        // Read on the loop thread; the expected total is 4 × 500 = 2000.
        return seen[0].size() + seen[1].size() + seen[2].size() + seen[3].size();
    }),
              size_t{kThreads * kCommands});
    bool lastRan = false;
    // The closing command records whether it ran on the loop thread; after StopThread returns, the
    // test thread itself is not the loop thread (checked at the end).
    host.StopThread([&] { lastRan = host.OnLoopThread(); });
    EXPECT_TRUE(lastRan);
    EXPECT_EQ(offLoop, 0);
    for (const auto& order : seen) {
        // The size check comes first, so a lost command fails here instead of leaving a shorter
        // vector that is still sorted.
        ASSERT_EQ(order.size(), size_t{kCommands});
        EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    }
    EXPECT_FALSE(host.OnLoopThread());
}

// The exception thrown inside the command reaches the caller of Call, and the loop still serves
// the next Call, which returns 7.
TEST(EngineHostTest, ACallRethrowsAndTheLoopGoesOn) {
    TSystemClock clock;
    TEngineHost host(clock);
    host.StartThread();
    EXPECT_THROW(host.Call([]() -> int { throw std::runtime_error("broken command"); }),
                 std::runtime_error);
    EXPECT_EQ(host.Call([] { return 7; }), 7);
}

struct Counter {
    int value = 0;
    std::vector<int> history;
};

// The snapshot taken before Publish keeps value 1 and history {1} after {2, {1, 2}} is published.
// Only Current moves to the new state.
TEST(StatePublisherTest, ASnapshotNeverChangesOnceTaken) {
    TStatePublisher<Counter> publisher(Counter{1, {1}});
    const auto before = publisher.Current();
    publisher.Publish(Counter{2, {1, 2}});
    EXPECT_EQ(before->value, 1);
    EXPECT_EQ(before->history, std::vector<int>{1});
    EXPECT_EQ(publisher.Current()->value, 2);
}

// Trace: Publish(1) calls "a", then "once", which removes itself, then the throwing listener,
// whose text goes to the handler, then "late". After late is removed, Publish(2) calls only "a"
// and the thrower. That gives four calls and two errors. The handler set after the thrower
// subscribed still gets its failures.
TEST(StatePublisherTest, ListenersSeeEachPublishAfterItIsCurrent) {
    TStatePublisher<Counter> publisher;
    std::vector<std::string> calls;
    TStatePublisher<Counter>::SubscriptionId once = 0;
    publisher.Subscribe([&](const auto& snapshot) {
        // Pointer equality: the listener receives the same snapshot Current returns, so Current is
        // updated before any listener runs.
        EXPECT_EQ(publisher.Current(), snapshot);
        calls.push_back("a" + std::to_string(snapshot->value));
    });
    once = publisher.Subscribe([&](const auto& snapshot) {
        calls.push_back("once" + std::to_string(snapshot->value));
        // once is captured by reference, so the id assigned from Subscribe's return is the one
        // read here at publish time.
        publisher.Unsubscribe(once);  // from within its own call
    });
    publisher.Subscribe([&](const auto&) { throw std::runtime_error("window gone"); });
    std::vector<std::string> errors;
    publisher.SetErrorHandler([&](const std::string& text) { errors.push_back(text); });
    const auto late = publisher.Subscribe(
        [&](const auto& snapshot) { calls.push_back("late" + std::to_string(snapshot->value)); });

    publisher.Publish(Counter{1, {}});
    publisher.Unsubscribe(late);
    publisher.Publish(Counter{2, {}});
    EXPECT_EQ(calls, (std::vector<std::string>{"a1", "once1", "late1", "a2"}));
    EXPECT_EQ(errors, (std::vector<std::string>{"State listener failed: window gone",
                                                "State listener failed: window gone"}));
}

// A window unsubscribing on its own thread while the loop publishes: once
// Unsubscribe returns, its listener never runs again.
TEST(StatePublisherTest, NoCallAfterUnsubscribeReturnsFromAnotherThread) {
    // A second thread publishes without pause while the main thread waits for 100 calls,
    // unsubscribes, and then sets the flag. Any call that sees the flag counts as late.
    TStatePublisher<Counter> publisher;
    std::atomic<bool> unsubscribed{false};
    std::atomic<int> lateCalls{0};
    std::atomic<int> calls{0};
    const auto id = publisher.Subscribe([&](const auto&) {
        ++calls;
        lateCalls += unsubscribed ? 1 : 0;
    });
    std::atomic<bool> stop{false};
    std::thread loop([&] {
        for (int i = 0; !stop; ++i) {
            publisher.Publish(Counter{i, {}});
        }
    });
    while (calls < 100) {
        std::this_thread::yield();
    }
    publisher.Unsubscribe(id);
    unsubscribed = true;
    // The count taken right after Unsubscribe returned; it must not grow afterwards.
    const int callsAtUnsubscribe = calls;
    // Waiting until the published value reaches 1000 makes sure many publishes happen after
    // Unsubscribe, so a listener that was still registered would be caught.
    while (publisher.Current()->value < 1000) {
        std::this_thread::yield();
    }
    stop = true;
    loop.join();
    EXPECT_EQ(lateCalls, 0);
    EXPECT_EQ(calls, callsAtUnsubscribe);
}

}  // namespace
}  // namespace brivanta::common
