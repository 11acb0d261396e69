// The level meter widget: the pixels of its segments and range cycling.

#include "gui/LevelMeter.h"

#include <gtest/gtest.h>

#include <QMouseEvent>

#include "GuiTest.h"

namespace {

using namespace brivanta;
using gui::TLevelMeter;

// Segments are indexed from the bottom, level + range, so level runs from -range up to 0. The
// pixel sampled is the centre of the segment's rectangle.
QColor At(const TLevelMeter& meter, int bar, int level) {
    const int range = audio::TLedMeter::RangeOf(meter.GetLedStyle());
    const audio::TLedRect& rect = meter.Model().Segments(bar)[level + range].Rect;
    return meter.Image().pixelColor((rect.Left + rect.Right) / 2, (rect.Top + rect.Bottom) / 2);
}

struct LevelMeterTest : test::WithGuiApp, ::testing::Test {
    LevelMeterTest() {
        // 250 pixels over the 25 segments of the 24 dB range, 0 to 24, gives 10 each.
        meter.resize(250, 40);  // 10 pixels a segment on the 24 dB range
        meter.BuildLed(0);
    }
    // The range changes only on a double click.
    TLevelMeter meter{TLevelMeter::CycleBy::DoubleClick};
};

TEST_F(LevelMeterTest, SegmentsShowTheirColoursAndTheGapsStayBlack) {
    EXPECT_EQ(At(meter, 0, -24), QColor(0, 128, 0));
    EXPECT_EQ(At(meter, 1, 0), QColor(128, 0, 0));
    // Bar 0 at -3.5 lights segments up to -3 and leaves -2 off. Bar 1 at 0 lights its full-scale
    // segment.
    meter.ShowLevels(-3.5, 0);
    EXPECT_EQ(At(meter, 0, -24), QColor(0, 255, 0));
    EXPECT_EQ(At(meter, 0, -12), QColor(109, 255, 0));
    EXPECT_EQ(At(meter, 0, -3), QColor(255, 127, 0));
    EXPECT_EQ(At(meter, 0, -2), QColor(128, 32, 0));  // above the level: off
    EXPECT_EQ(At(meter, 1, -1), QColor(255, 0, 0));
    EXPECT_EQ(At(meter, 1, 0), QColor(255, 255, 255));  // full scale: white
    // The last column of each segment is the black gap, and so is row 0.
    EXPECT_EQ(meter.Image().pixelColor(9, 5), QColor(Qt::black));
    EXPECT_EQ(meter.Image().pixelColor(5, 0), QColor(Qt::black));

    // Levels far below the range turn every segment back to its off colour.
    meter.ShowLevels(-100, -100);
    EXPECT_EQ(At(meter, 0, -24), QColor(0, 128, 0));
    EXPECT_EQ(At(meter, 1, 0), QColor(128, 0, 0));
}

TEST_F(LevelMeterTest, DoubleClickCyclesTheRangesAndAClickDoesNot) {
    meter.show();
    const QPointF point(10, 10);
    QMouseEvent press(QEvent::MouseButtonPress, point, meter.mapToGlobal(point), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&meter, &press);
    // A single press leaves the style at 0.
    EXPECT_EQ(meter.GetLedStyle(), 0);
    // Each double click steps to the next style and wraps from 3 back to 0. Every style builds
    // range + 1 segments.
    const int expected[] = {1, 2, 3, 0};
    for (int style : expected) {
        QMouseEvent twice(QEvent::MouseButtonDblClick, point, meter.mapToGlobal(point),
                          Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&meter, &twice);
        EXPECT_EQ(meter.GetLedStyle(), style);
        EXPECT_EQ(meter.Model().Segments(0).size(),
                  static_cast<size_t>(audio::TLedMeter::RangeOf(style) + 1));
    }
}

TEST_F(LevelMeterTest, AResizeRebuildsInTheCurrentRange) {
    meter.BuildLed(2);
    meter.ShowLevels(0, 0);
    // The resize rebuilds the segments in style 2, not style 0. Segment 60 starting at 600 means
    // 10-pixel segments again over the wider meter.
    meter.resize(610, 40);
    meter.show();
    test::ProcessEventsUntil([&] { return meter.Image().width() == 610; });
    EXPECT_EQ(meter.GetLedStyle(), 2);
    EXPECT_EQ(meter.Model().Segments(0)[60].Rect.Left, 600);
    // Rebuilding drops the levels shown before, so the top segment is off.
    EXPECT_EQ(At(meter, 0, 0), QColor(128, 0, 0));  // rebuilt: off
}

}  // namespace
