// The presentation line: each line for at least its hold time, in turn.

#include "gui/Presentation.h"

#include <gtest/gtest.h>

namespace {

TEST(Presentation, ShowsEachLineFiveSecondsInTurnStartingWithTheFirst) {
    brivanta::gui::TPresentation presentation({"a", "b", "c"});
    std::string shown;
    // Ticks every 500 ms from 10 s on.
    for (int64_t now = 10'000; now <= 26'000; now += 500) {
        shown += presentation.Tick(now);
    }
    // 10.0 .. 14.5 "a", 15.0 .. 19.5 "b", 20.0 .. 24.5 "c", then "a" again.
    EXPECT_EQ(shown, std::string(10, 'a') + std::string(10, 'b') + std::string(10, 'c') + "aaa");
}

TEST(Presentation, TheClientWindowHoldsEachOfItsThreeLinesEightSeconds) {
    const auto lines = brivanta::gui::ClientPresentationLines();
    ASSERT_EQ(lines.size(), 3u);
    brivanta::gui::TPresentation presentation(lines, brivanta::gui::kClientPresentationHoldMs);
    EXPECT_EQ(presentation.Tick(0), lines[0]);
    EXPECT_EQ(presentation.Tick(7'500), lines[0]);
    EXPECT_EQ(presentation.Tick(8'000), lines[1]);
    EXPECT_EQ(presentation.Tick(16'000), lines[2]);
    EXPECT_EQ(presentation.Tick(24'000), lines[0]);
}

}  // namespace
