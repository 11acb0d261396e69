// The level meter's layout, colours and the segments it repaints.

#include "audio/LedMeter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using namespace brivanta::audio;

// Collects the State of each segment of one bar in the meter's own order, for comparison with
// Expected.
std::vector<uint8_t> States(const TLedMeter& meter, int bar) {
    std::vector<uint8_t> states;
    for (const TLedSegment& segment : meter.Segments(bar)) {
        states.push_back(segment.State);
    }
    return states;
}

// States of a bar for a range of N dB: on up to (and including) level
// lastOn, then off; the 0 dB segment as clip when asked.
std::vector<uint8_t> Expected(int range, int lastOn, bool clip) {
    // For Expected(24, -12, false) there are 25 entries for -24 .. 0: the 13 from -24 to -12 are
    // on and the rest off; a lastOn of -100 makes every entry off.
    std::vector<uint8_t> states;
    for (int level = -range; level <= 0; ++level) {
        if (level == 0 && clip) {
            states.push_back(lsClip);
        } else {
            states.push_back(level <= lastOn ? lsOn : lsOff);
        }
    }
    return states;
}

// Style 3 gives 91 segments, so a level sits at index level + 90. The on colours run from lime
// through yellow to red, and each off colour is about half its on colour.
TEST(LedMeterTest, BlendedColoursMatchTheScaleTable) {
    struct Row {
        int level;
        TRgb on, off;
    };
    const Row rows[] = {
        {-14, {36, 255, 0}, {18, 128, 0}},
        {-13, {72, 255, 0}, {36, 128, 0}},
        {-12, {109, 255, 0}, {54, 128, 0}},
        {-11, {145, 255, 0}, {73, 128, 0}},
        {-10, {182, 255, 0}, {91, 128, 0}},
        {-9, {218, 255, 0}, {109, 128, 0}},
        {-8, {255, 255, 0}, {128, 128, 0}},
        {-7, kYellow, kOlive},
        {-6, kYellow, kOlive},
        {-5, {255, 255, 0}, {128, 128, 0}},
        {-4, {255, 191, 0}, {128, 96, 0}},
        {-3, {255, 127, 0}, {128, 64, 0}},
        {-2, {255, 63, 0}, {128, 32, 0}},
        {-1, {255, 0, 0}, {128, 0, 0}},
        {0, kRed, kMaroon},
        {-15, kLime, kGreen},
        {-90, kLime, kGreen},
    };
    TLedMeter meter;
    meter.BuildLed(910, 40, 3);
    for (const Row& row : rows) {
        const TLedSegment& segment = meter.Segments(0)[row.level + 90];
        EXPECT_EQ(segment.OnColor, row.on) << row.level;
        EXPECT_EQ(segment.OffColor, row.off) << row.level;
        EXPECT_EQ(meter.Segments(1)[row.level + 90].OnColor, row.on) << row.level;
    }
    // Step 0 of a three-step blend returns the first colour unchanged.
    EXPECT_EQ(BlendColor(kLime, kRed, 3, 0), kLime);
}

TEST(LedMeterTest, GeometryTruncatesSegmentEdgesAndLeavesGaps) {
    TLedMeter meter;
    meter.BuildLed(100, 40, 0);  // 25 segments of 4 pixels each
    ASSERT_EQ(meter.Segments(0).size(), 25u);
    // Rects are inclusive, which is why widths are taken as Right - Left + 1 below; in a height of
    // 40, bar 0 spans rows 1 to 15 and bar 1 rows 26 to 39.
    EXPECT_EQ(meter.Segments(0)[0].Rect, (TLedRect{0, 1, 3, 15}));
    EXPECT_EQ(meter.Segments(1)[0].Rect, (TLedRect{0, 26, 3, 39}));
    EXPECT_EQ(meter.Segments(0)[24].Rect, (TLedRect{96, 1, 99, 15}));

    // 110 pixels over 25 segments: 4.4 each, so widths of 4 and 5 alternate.
    meter.BuildLed(110, 40, 0);
    std::vector<int> widths;
    for (const TLedSegment& segment : meter.Segments(0)) {
        widths.push_back(segment.Rect.Right - segment.Rect.Left + 1);
    }
    EXPECT_EQ(*std::min_element(widths.begin(), widths.end()), 4);
    EXPECT_EQ(*std::max_element(widths.begin(), widths.end()), 5);
    EXPECT_EQ(meter.Segments(0)[2].Rect.Left, 8);   // Trunc(8.8)
    EXPECT_EQ(meter.Segments(0)[3].Rect.Left, 13);  // Trunc(13.2)
}

TEST(LedMeterTest, LabelsOfEachRange) {
    struct Case {
        int style;
        std::vector<std::string> texts;
    };
    // Some ranges repeat their first text, as in "-41", "-41"; every label sits at Y 14, and only
    // "-3" is red.
    const Case cases[] = {
        {0, {"-24", "-20", "-12", "-3"}},
        {1, {"-41", "-41", "-20", "-12", "-3"}},
        {2, {"-60", "-60", "-41", "-20", "-12", "-3"}},
        {3, {"-90", "-60", "-41", "-20", "-12", "-3"}},
    };
    for (const Case& c : cases) {
        TLedMeter meter;
        meter.BuildLed(910, 40, c.style);
        std::vector<std::string> texts;
        for (const TLedLabel& label : meter.Labels()) {
            texts.push_back(label.Text);
            EXPECT_EQ(label.Y, 14);
            EXPECT_EQ(label.Color, label.Text == "-3" ? kRed : kLime);
        }
        EXPECT_EQ(texts, c.texts) << c.style;
    }
}

TEST(LedMeterTest, LevelsLightTheSegmentsUpToTheTruncatedLevel) {
    struct Case {
        double level;
        int lastOn;
        bool clip;
    };
    // Tabulated edges: -12.95 lights up to -12, -1.2 lights up to -1 without clip, -1.0 and above
    // light the 0 segment as clip, and at the bottom -25 still lights -24 while -25.2 lights none.
    const Case cases[] = {
        {-100, -100, false}, {0, 0, true},        {3.5, 0, true},       {-0.05, 0, true},
        {-1.0, 0, true},     {-1.2, -1, false},   {-12.95, -12, false}, {-30, -100, false},
        {-24, -23, false},   {-24.5, -24, false}, {-25, -24, false},    {-25.2, -100, false},
    };
    for (const Case& c : cases) {
        TLedMeter meter;
        meter.BuildLed(100, 40, 0);
        // A right level of -100 keeps bar 1 dark in every case.
        meter.ShowLevels(c.level, -100);
        EXPECT_EQ(States(meter, 0), Expected(24, c.lastOn, c.clip)) << c.level;
        EXPECT_EQ(States(meter, 1), Expected(24, -100, false)) << c.level;
    }
}

// ShowLevels returns only the segments whose state changed, so a repeated level returns an empty
// list.
TEST(LedMeterTest, RepaintsOnlyWhatChanged) {
    TLedMeter meter;
    meter.BuildLed(100, 40, 0);
    // After a build every segment is repainted in its off colour.
    const auto first = meter.ShowLevels(-100, -100);
    // After the build all 50 segments come back, bar 0 first, so index 24 is its 0 dB segment in
    // maroon.
    ASSERT_EQ(first.size(), 50u);
    EXPECT_EQ(first[0].Color, kGreen);
    EXPECT_EQ(first[24].Color, kMaroon);

    EXPECT_EQ(meter.ShowLevels(-10.5, -100).size(), 15u);  // -24 .. -10
    EXPECT_TRUE(meter.ShowLevels(-10.5, -100).empty());
    // From -10.5 to 0, the nine segments -9 .. -1 turn on and the 0 dB segment turns white, giving
    // ten changes.
    const auto clip = meter.ShowLevels(0, -100);  // -9 .. -1 on, 0 white
    ASSERT_EQ(clip.size(), 10u);
    EXPECT_EQ(clip.back().Color, kWhite);
    EXPECT_TRUE(meter.ShowLevels(0.2, -100).empty());
}

// A style of -1 keeps the current range, and a style past 3 becomes 0, whether set by SetLedStyle
// (3 + 1) or by BuildLed (7).
TEST(LedMeterTest, StylesCycleAndOutOfRangeStylesBecomeTheFirst) {
    TLedMeter meter;
    EXPECT_EQ(meter.GetLedStyle(), 0);
    meter.BuildLed(100, 40, 3);
    meter.BuildLed(100, 40, -1);  // keeps the current range
    EXPECT_EQ(meter.GetLedStyle(), 3);
    EXPECT_EQ(meter.Segments(0).size(), 91u);
    meter.SetLedStyle(100, 40, meter.GetLedStyle() + 1);
    EXPECT_EQ(meter.GetLedStyle(), 0);
    EXPECT_EQ(meter.Segments(0).size(), 25u);
    meter.BuildLed(100, 40, 7);
    EXPECT_EQ(meter.GetLedStyle(), 0);
}

}  // namespace
