/*
 * Checks TRepeatedLog, which lets a text through the first time it is seen and then holds back
 * repeats. Once the interval since the text was last reported has passed, a repeat goes out as a
 * reminder that carries the count. Times are in milliseconds, and the default interval is one
 * minute. TakeHeldBack reports pending counts at once, and Reset forgets every text.
 */
#include "common/RepeatedLog.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace brivanta::common {
namespace {

TEST(RepeatedLog, EachTextOnceThenAReminderWithTheCountAfterAMinute) {
    TRepeatedLog log;
    EXPECT_EQ(log.Filter("no codec", 0), "no codec");
    EXPECT_EQ(log.Filter("no device", 10), "no device");  // another text is news
    EXPECT_EQ(log.Filter("no codec", 40), std::nullopt);
    EXPECT_EQ(log.Filter("no codec", 59999), std::nullopt);
    // The repeats at 40, 59999 and 60000 make 3. At 60000 a full minute has passed since 0, so the
    // count is told and starts again. The repeats at 60040 and 120040 then make 2.
    EXPECT_EQ(log.Filter("no codec", 60000), "no codec (repeated 3 times)");
    EXPECT_EQ(log.Filter("no codec", 60040), std::nullopt);
    EXPECT_EQ(log.Filter("no codec", 120040), "no codec (repeated 2 times)");
    log.Reset();
    EXPECT_EQ(log.Filter("no codec", 120080), "no codec");
}

// The client's wording: how many more times in how long since the text was
// logged; what is held back can be told at any time, and only once.
TEST(RepeatedLog, HeldBackRepeatsAreToldWithTheirCountAndSpan) {
    TRepeatedLog log(600000, TRepeatedLog::Wording::MoreTimes);
    EXPECT_EQ(log.Filter("refused", 0), "refused");
    EXPECT_FALSE(log.Knows("reset"));
    EXPECT_EQ(log.Filter("reset", 10), "reset");
    EXPECT_TRUE(log.Knows("refused"));
    for (int64_t at = 5000; at < 600000; at += 5000) {
        EXPECT_EQ(log.Filter("refused", at), std::nullopt) << at;
    }
    // Repeats every 5000 ms from 5000 up to 600000 number 120, and the 600000 ms span is shown as
    // 10 minutes.
    EXPECT_EQ(log.Filter("refused", 600000), "refused (120 more times in the last 10 minutes)");
    EXPECT_EQ(log.Filter("refused", 605000), std::nullopt);
    EXPECT_EQ(log.Filter("reset", 500000), std::nullopt);
    // refused was last told at 600000, so 700500-600000=100500 ms rounds up to 101 seconds. reset
    // was logged at 10, so 700490 ms shows as 11 whole minutes.
    EXPECT_EQ(log.TakeHeldBack(700500),
              (std::vector<std::string>{"refused (1 more time in the last 101 seconds)",
                                        "reset (1 more time in the last 11 minutes)"}));
    // A held-back count is cleared once it has been told, so a second call finds nothing.
    EXPECT_TRUE(log.TakeHeldBack(800000).empty());
    EXPECT_EQ(log.Filter("refused", 800000), std::nullopt);  // still known
}

TEST(RepeatedLog, ASpanIsToldInSecondsRoundedUpBelowTwoMinutesElseInWholeMinutes) {
    // Below 120000 ms the span is in seconds rounded up, with 0 shown as 1 second. From 120000 on
    // it is in whole minutes cut down, so 179999 is still 2 minutes.
    const std::vector<std::pair<int64_t, std::string>> cases = {
        {0, "1 second"},         {1000, "1 second"},      {1001, "2 seconds"},
        {119999, "120 seconds"}, {120000, "2 minutes"},   {179999, "2 minutes"},
        {600000, "10 minutes"},  {3600000, "60 minutes"},
    };
    for (const auto& [ms, text] : cases) {
        EXPECT_EQ(SpanText(ms), text) << ms;
    }
}

}  // namespace
}  // namespace brivanta::common
