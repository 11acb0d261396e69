/*
 * Tests TAlarms built from a table of two kinds, with handlers that record each log line and each
 * announced change in the fixture's vectors. Each alarm starts cleared, in the order of its kind.
 * A raise or clear writes one log line and one change only when it changes the alarm's state, and
 * each raise that does so adds one to the alarm's fourth field. RaisedAlarmsJson lists only raised
 * alarms, in kind order, with their texts escaped.
 */
#include "common/Alarms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brivanta::common {
namespace {

// Each kind pairs a name with a label: the label appears in log lines ("Alarm raised: link down"),
// and the name appears in changes and in the JSON.
constexpr TAlarmKind kKinds[] = {{"link_down", "link down"}, {"buffer_low", "buffer low"}};

struct AlarmsTest : ::testing::Test {
    std::vector<std::string> lines;
    std::vector<TAlarmChange> changes;
    // lines and changes are declared above alarms, so they are built before it and outlive it, and
    // the lambdas that capture this can fill them.
    TAlarms alarms{kKinds, [this](const std::string& line) { lines.push_back(line); },
                   [this](const TAlarmChange& change) { changes.push_back(change); }};
};

TEST_F(AlarmsTest, EachAlarmStartsClearInTheOrderOfItsKinds) {
    ASSERT_EQ(alarms.List().size(), 2u);
    EXPECT_EQ(alarms.List()[0], (TAlarm{"link_down", false, "", 0}));
    EXPECT_EQ(alarms.List()[1], (TAlarm{"buffer_low", false, "", 0}));
    EXPECT_EQ(RaisedAlarmsJson(alarms.List()), "[]");
}

// Each step: the call, whether it changed the alarm, the log line it wrote
// (empty: none), and the alarm afterwards.
TEST_F(AlarmsTest, ARaiseOrAClearThatChangesNothingIsNeitherLoggedNorAnnounced) {
    struct Step {
        bool raise;
        size_t alarm;
        std::string text;
        bool changed;
        std::string line;
        TAlarm after;
    };
    // Worked trace: the second row raises link_down, logs with the text after ": " and takes the
    // count from 0 to 1. The third row raises again and changes nothing, so the first text stays.
    // A clear empties the text but keeps the count. An empty text drops the ": " suffix. Index 2
    // is past the table, so it returns false and leaves everything as it was.
    const Step steps[] = {
        {false, 0, "already clear", false, "", {"link_down", false, "", 0}},
        {true,
         0,
         "no path online for 2 s",
         true,
         "Alarm raised: link down: no path online for 2 s",
         {"link_down", true, "no path online for 2 s", 1}},
        {true, 0, "still down", false, "", {"link_down", true, "no path online for 2 s", 1}},
        {false,
         0,
         "online at a:2102",
         true,
         "Alarm cleared: link down: online at a:2102",
         {"link_down", false, "", 1}},
        {false, 0, "", false, "", {"link_down", false, "", 1}},
        {true, 0, "", true, "Alarm raised: link down", {"link_down", true, "", 2}},
        {false, 0, "", true, "Alarm cleared: link down", {"link_down", false, "", 2}},
        {true,
         1,
         "0.1 s held",
         true,
         "Alarm raised: buffer low: 0.1 s held",
         {"buffer_low", true, "0.1 s held", 1}},
        {true, 2, "no such alarm", false, "", {"buffer_low", true, "0.1 s held", 1}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.text);
        const size_t linesBefore = lines.size();
        const bool changed =
            step.raise ? alarms.Raise(step.alarm, step.text) : alarms.Clear(step.alarm, step.text);
        EXPECT_EQ(changed, step.changed);
        ASSERT_EQ(lines.size(), linesBefore + (step.changed ? 1 : 0));
        // Both vectors start empty, so equal sizes show that every logged change was also
        // announced, and nothing else was.
        ASSERT_EQ(changes.size(), lines.size());
        if (step.changed) {
            EXPECT_EQ(lines.back(), step.line);
            EXPECT_EQ(changes.back().name, step.after.name);
            EXPECT_EQ(changes.back().raised, step.raise);
            EXPECT_EQ(changes.back().text, step.text);
        }
        // The out-of-range row checks alarm 1 instead, which proves that the bad index left
        // buffer_low untouched.
        EXPECT_EQ(alarms.List()[step.alarm < 2 ? step.alarm : 1], step.after);
    }
    EXPECT_FALSE(alarms.Raised(0));
    EXPECT_TRUE(alarms.Raised(1));
    // An index past the table reads as not raised.
    EXPECT_FALSE(alarms.Raised(7));
}

TEST_F(AlarmsTest, TheJsonListsTheRaisedAlarmsOnlyWithTheirTextsEscaped) {
    alarms.Raise(1, "only \"0.1 s\" held");
    EXPECT_EQ(RaisedAlarmsJson(alarms.List()),
              "[{\"name\":\"buffer_low\",\"text\":\"only \\\"0.1 s\\\" held\"}]");
    // link_down is raised second but listed first, because the JSON follows kind order, not raise
    // order.
    alarms.Raise(0, "down");
    EXPECT_EQ(RaisedAlarmsJson(alarms.List()),
              "[{\"name\":\"link_down\",\"text\":\"down\"},"
              "{\"name\":\"buffer_low\",\"text\":\"only \\\"0.1 s\\\" held\"}]");
}

TEST(AlarmsWithoutHandlers, ChangeQuietly) {
    // With empty handlers, Raise and Clear still change the alarm and report it, with nothing to
    // call.
    TAlarms alarms(kKinds, {});
    EXPECT_TRUE(alarms.Raise(0, "x"));
    EXPECT_TRUE(alarms.Clear(0, "y"));
}

}  // namespace
}  // namespace brivanta::common
