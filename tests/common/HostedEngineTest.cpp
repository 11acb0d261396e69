/*
 * Tests for the hosted engine base through a minimal counter engine. Request methods post commands
 * to the host's loop, and each command runs with the engine itself. Publish with an editing
 * function makes one new snapshot and notifies subscribers. CommitIfDifferent publishes nothing
 * when the state is unchanged. Commands still queued after MarkClosed, or after the engine is
 * destroyed, do nothing. The host is never started here; the tests run its loop directly with
 * RunDue.
 */
#include "common/HostedEngine.h"

#include <gtest/gtest.h>

#include <memory>

namespace brivanta::common {
namespace {

struct Counter {
    int value = 0;
    bool operator==(const Counter&) const = default;
};

// The smallest engine: a command that adds one, publishing by Publish or by
// the draft.
class CounterEngine : public THostedEngine<CounterEngine, Counter> {
  public:
    explicit CounterEngine(TEngineHost& host) : THostedEngine(host) {}
    void RequestAdd() {
        // The command edits a copy of the state and publishes it, so each call yields one
        // snapshot.
        PostCommand([](CounterEngine& engine) { engine.Publish([](Counter& c) { ++c.value; }); });
    }
    void RequestSame() {
        // Nothing has been edited, so the commit finds no difference and publishes nothing.
        PostCommand([](CounterEngine& engine) { engine.CommitIfDifferent(); });
    }
    void Close() { MarkClosed(); }
};

struct HostedEngineTest : ::testing::Test {
    TVirtualClock clock;
    TEngineHost host{clock};
    std::unique_ptr<CounterEngine> engine = std::make_unique<CounterEngine>(host);
    int published = 0;

    void SetUp() override {
        engine->Subscribe([this](const auto&) { ++published; });
    }
    // Runs the queued commands on the test thread through the host's loop, without a loop thread.
    void RunPosted() { host.Loop().RunDue(); }
};

TEST_F(HostedEngineTest, EachCommandPublishesOneSnapshotThatNeverChanges) {
    const auto before = engine->State();
    engine->RequestAdd();
    engine->RequestAdd();
    RunPosted();
    EXPECT_EQ(engine->State()->value, 2);
    EXPECT_EQ(before->value, 0);
    EXPECT_EQ(published, 2);

    engine->RequestSame();  // nothing differs: nothing is published
    RunPosted();
    EXPECT_EQ(published, 2);
}

// Two cases: Close before the loop runs, so the queued add is dropped and the value stays 0; and
// an engine destroyed before its queued command runs, which must neither run the command nor
// crash. published counts only the first engine's listener, so it stays 0.
TEST_F(HostedEngineTest, CommandsLeftInTheLoopDoNothingOnceClosedOrGone) {
    engine->RequestAdd();
    engine->Close();
    RunPosted();
    EXPECT_EQ(engine->State()->value, 0);

    auto second = std::make_unique<CounterEngine>(host);
    second->RequestAdd();
    second.reset();
    RunPosted();  // the posted command finds the engine gone
    EXPECT_EQ(published, 0);
}

}  // namespace
}  // namespace brivanta::common
