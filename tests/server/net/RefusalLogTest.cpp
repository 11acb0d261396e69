#include "server/net/RefusalLog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brivanta::server {
namespace {

using Lines = std::vector<std::string>;

std::string Address(int i) {
    return "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
}

// One refusal at a time on a virtual clock; what a port would write.
struct Case {
    const char* name;
    std::vector<std::pair<int64_t, std::string>> refusals;  // (ms, address)
    int64_t endMs;                                          // summaries taken at this time
    std::vector<bool> said;
    Lines summaries;
};

TEST(RefusalLogTest, SaysTheFirstRefusalOfAnAddressAndCountsTheRestForTheMinute) {
    const Case cases[] = {
        {"one address, repeats summarised at the minute's end",
         {{0, "10.0.0.5"}, {10, "10.0.0.5"}, {59999, "10.0.0.5"}},
         60000,
         {true, false, false},
         {"Refused 2 more logins from 10.0.0.5 in the last minute"}},
        {"a single refusal needs no summary", {{0, "10.0.0.5"}}, 60000, {true}, {}},
        {"addresses are apart, summaries in the order of the first lines",
         {{0, "10.0.0.6"}, {1, "10.0.0.5"}, {2, "10.0.0.5"}, {3, "10.0.0.6"}, {4, "10.0.0.6"}},
         60000,
         {true, true, false, false, false},
         {"Refused 2 more logins from 10.0.0.6 in the last minute",
          "Refused 1 more logins from 10.0.0.5 in the last minute"}},
        {"the next minute says the address again, after the last minute's summary",
         {{0, "10.0.0.5"}, {1, "10.0.0.5"}, {60000, "10.0.0.5"}, {60001, "10.0.0.5"}},
         120000,
         {true, false, true, false},
         {"Refused 1 more logins from 10.0.0.5 in the last minute",
          "Refused 1 more logins from 10.0.0.5 in the last minute"}},
        {"a window starts at the first refusal after a quiet time",
         {{500000, "10.0.0.5"}, {559999, "10.0.0.5"}},
         560000,
         {true, false},
         {"Refused 1 more logins from 10.0.0.5 in the last minute"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TRefusalLog log;
        Lines summaries;
        std::vector<bool> said;
        for (const auto& [ms, address] : c.refusals) {
            for (auto& line : log.TakeSummaries(ms)) {
                summaries.push_back(line);
            }
            said.push_back(log.Refuse(address, ms));
            for (auto& line : log.TakeSummaries(ms)) {
                summaries.push_back(line);
            }
        }
        EXPECT_TRUE(log.TakeSummaries(c.endMs - 1).empty());
        for (auto& line : log.TakeSummaries(c.endMs)) {
            summaries.push_back(line);
        }
        EXPECT_EQ(said, c.said);
        EXPECT_EQ(summaries, c.summaries);
        EXPECT_FALSE(log.WindowEnd());
    }
}

// A flood from many addresses: a window says at most kMaxAddressesSaid
// addresses and ends with one line for all the others.
TEST(RefusalLogTest, CapsTheLinesOfAFloodFromManyAddresses) {
    for (const int addresses : {1000, 100000}) {
        SCOPED_TRACE(addresses);
        TRefusalLog log;
        size_t lines = 0;
        for (int i = 0; i < addresses; ++i) {
            // Each address twice: the refusal and a retry.
            lines += log.Refuse(Address(i), i / 1000) ? 1 : 0;
            lines += log.Refuse(Address(i), i / 1000) ? 1 : 0;
        }
        EXPECT_EQ(lines, TRefusalLog::kMaxAddressesSaid);
        ASSERT_EQ(log.WindowEnd(), TRefusalLog::kWindowMs);
        const Lines summaries = log.TakeSummaries(TRefusalLog::kWindowMs);
        ASSERT_EQ(summaries.size(), TRefusalLog::kMaxAddressesSaid + 1);
        EXPECT_EQ(summaries.front(),
                  "Refused 1 more logins from " + Address(0) + " in the last minute");
        const uint64_t others = 2 * (addresses - TRefusalLog::kMaxAddressesSaid);
        const std::string counted =
            addresses - TRefusalLog::kMaxAddressesSaid >= TRefusalLog::kMaxAddressesCounted
                ? "at least " + std::to_string(TRefusalLog::kMaxAddressesCounted)
                : std::to_string(addresses - TRefusalLog::kMaxAddressesSaid);
        EXPECT_EQ(summaries.back(), "Refused " + std::to_string(others) + " more logins from " +
                                        counted + " other addresses in the last minute");
    }
}

TEST(RefusalLogTest, ClosingEarlyKeepsTheCountsAndTheNextWindowStartsAfresh) {
    TRefusalLog log;
    EXPECT_TRUE(log.Refuse("::1", 0));
    EXPECT_FALSE(log.Refuse("::1", 5));
    log.CloseWindow();
    EXPECT_EQ(log.TakeSummaries(6), Lines{"Refused 1 more logins from ::1 in the last minute"});
    EXPECT_TRUE(log.Refuse("::1", 7));
    EXPECT_EQ(log.WindowEnd(), 7 + TRefusalLog::kWindowMs);
}

}  // namespace
}  // namespace brivanta::server
