/*
 * Checks that the log keeps at most 255 entries, newest first, and drops the oldest once full,
 * while its sink still gets every line. It also checks that a formatted line is a dd.mm.yy
 * hh:mm:ss stamp, a space, then the text.
 */
#include "client/report/ClientLog.h"

#include <gtest/gtest.h>

#include <regex>

namespace brivanta::client {
namespace {

TEST(ClientLogTest, NewestFirstAndAt255EntriesTheOldestFallsOff) {
    common::TVirtualClock clock;
    std::vector<std::string> printed;
    TClientLog log(
        clock, [&](const TLogEntry& entry) { printed.push_back(common::FormatLogLine(entry)); });
    log.OutLog("Start program");
    for (int i = 1; i <= 254; ++i) {
        log.OutLog("entry " + std::to_string(i));
    }
    EXPECT_EQ(log.Count(), 255u);
    EXPECT_EQ(log.Entries().back().Text, "Start program");
    // The 256th entry pushes out "Start program", so "entry 1" becomes the oldest kept; the sink
    // saw all 256.
    log.OutLog("entry 255");
    const auto entries = log.Entries();
    ASSERT_EQ(entries.size(), 255u);
    EXPECT_EQ(entries.front().Text, "entry 255");
    EXPECT_EQ(entries.back().Text, "entry 1");
    ASSERT_EQ(printed.size(), 256u);
    EXPECT_TRUE(std::regex_match(printed.front(),
                                 std::regex(R"(\d\d\.\d\d\.\d\d \d\d:\d\d:\d\d Start program)")))
        << printed.front();
}

TEST(ClientLogTest, TheLineIsTheTimeStampAndTheText) {
    const auto day = common::EncodeDateTime({2026, 3, 7, 9, 5, 4, 0});
    ASSERT_TRUE(day);
    EXPECT_EQ(common::FormatLogLine(TLogEntry{*day, "Client ready"}),
              "07.03.26 09:05:04 Client ready");
}

}  // namespace
}  // namespace brivanta::client
