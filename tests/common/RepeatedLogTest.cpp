#include "common/RepeatedLog.h"

#include <gtest/gtest.h>

namespace brivanta::common {
namespace {

TEST(RepeatedLog, EachTextOnceThenAReminderWithTheCountAfterAMinute) {
    TRepeatedLog log;
    EXPECT_EQ(log.Filter("no codec", 0), "no codec");
    EXPECT_EQ(log.Filter("no device", 10), "no device");  // another text is news
    EXPECT_EQ(log.Filter("no codec", 40), std::nullopt);
    EXPECT_EQ(log.Filter("no codec", 59999), std::nullopt);
    EXPECT_EQ(log.Filter("no codec", 60000), "no codec (repeated 3 times)");
    EXPECT_EQ(log.Filter("no codec", 60040), std::nullopt);
    EXPECT_EQ(log.Filter("no codec", 120040), "no codec (repeated 2 times)");
    log.Reset();
    EXPECT_EQ(log.Filter("no codec", 120080), "no codec");
}

}  // namespace
}  // namespace brivanta::common
