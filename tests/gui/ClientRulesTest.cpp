// The client window's and settings dialog's rules, without a display.

#include "gui/ClientRules.h"

#include <gtest/gtest.h>

namespace {

using namespace brivanta;
using namespace brivanta::gui;

TEST(ClientRules, GradientColourBlendsEachComponentAndCutsTowardZero) {
    EXPECT_EQ(GetGradColor(kShowRed, kShowBackground, 0.5), 0xEF736Fu);  // 239,115,111
    EXPECT_EQ(GetGradColor(kShowGreen, kShowBackground, 1.0), 0x008000u);
    EXPECT_EQ(GetGradColor(kShowOlive, kShowBackground, 0.0), kShowBackground);
    EXPECT_EQ(ShowBarPixels(319, 0.5), 159);
    EXPECT_EQ(ShowBarPixels(319, 1.7), 319);
    EXPECT_EQ(ShowBarPixels(319, -0.2), 0);
}

// ShowBarFillColour is the bar's colour for the kind of event blended by its fraction. A break at
// 0.5 gives the same 239,115,111 as the red blend above, and a silence at 0.0 gives the plain
// background.
TEST(ClientRules, ShowBarIsRedTowardsABreakGreenTowardsAReturnOliveTowardsASilence) {
    EXPECT_EQ(ShowBarColour(client::stBreak), kShowRed);
    EXPECT_EQ(ShowBarColour(client::stReturn), kShowGreen);
    EXPECT_EQ(ShowBarColour(client::stSilence), kShowOlive);
    EXPECT_EQ(ShowBarFillColour({client::stBreak, 0.5}), 0xEF736Fu);
    EXPECT_EQ(ShowBarFillColour({client::stSilence, 0.0}), kShowBackground);
}

TEST(ClientRules, StatusColourFollowsStateCorrectionAndSilence) {
    struct Case {
        client::TClientState state;
        int32_t correction;
        bool silence;
        QColor colour;
    };
    // Connect is red even with a correction of 5. An online correction, negative or positive,
    // turns the colour blue and outranks silence. Silence gives olive only when the correction is
    // 0. Plain online is green.
    const Case cases[] = {
        {client::csStop, 0, false, QColor(0, 0, 0)},
        {client::csOffline, 0, false, QColor(255, 0, 0)},
        {client::csConnect, 5, false, QColor(255, 0, 0)},
        {client::csLogin, 0, false, QColor(0, 128, 0)},
        {client::csOnline, -3, false, QColor(0, 0, 255)},
        {client::csOnline, 100, true, QColor(0, 0, 255)},
        {client::csOnline, 0, true, QColor(128, 128, 0)},
        {client::csOnline, 0, false, QColor(0, 128, 0)},
    };
    // Silence is set on no field of the status, so it reaches StateColor only through the text
    // that StatusText builds from it.
    for (const Case& c : cases) {
        client::TClientStatus status;
        status.state = c.state;
        status.correction = c.correction;
        status.stateText = client::StatusText(c.state, c.correction, c.silence);
        EXPECT_EQ(StateColor(status), c.colour) << status.stateText;
    }
    // A rebuild in progress turns the colour blue even though its correction is left at 0.
    client::TClientStatus rebuilding;  // the rate step is 0 meanwhile
    rebuilding.state = client::csOnline;
    rebuilding.rebuild = -1;
    EXPECT_EQ(StateColor(rebuilding), QColor(0, 0, 255));
}

// The gauge counts hundredths of a second, and its top is the second argument: 1.01 s gives 101. A
// level of 1.234 s would be 123, so it is held at that top of 101. The text shows the level
// itself, cut to two decimals.
TEST(ClientRules, BufferGaugeTextTopAndValue) {
    const TBufferGauge gauge = BufferGaugeOf(1.234, 1.01);
    EXPECT_EQ(gauge.maximum, 101);
    EXPECT_EQ(gauge.value, 101);
    EXPECT_EQ(gauge.text, "1.23 sec");
    // With no buffer at all, the top stays at 1 rather than 0, and the text still has two
    // decimals.
    const TBufferGauge empty = BufferGaugeOf(0, 0);  // before any login
    EXPECT_EQ(empty.maximum, 1);
    EXPECT_EQ(empty.value, 0);
    EXPECT_EQ(empty.text, "0.00 sec");
    EXPECT_EQ(BufferGaugeOf(0.5, 2.05).value, 50);
}

// The show bar pushes every row down by 22 pixels, so the first row starts at 87 instead of 65.
// Every other row is a fixed offset from it. The log runs from 144 below the first row down to 2
// pixels above the bottom, for either height.
TEST(ClientRules, LayoutRowsStartLowerWithTheShowBarAndTheLogTakesTheRest) {
    for (const bool showBar : {true, false}) {
        const TClientLayout at = ClientLayoutOf(327, 460, showBar);
        const int first = showBar ? 87 : 65;
        EXPECT_EQ(at.volumeCaption.top(), first);
        EXPECT_EQ(at.volume.top(), first - 3);
        EXPECT_EQ(at.deviceCaption.top(), first + 24);
        EXPECT_EQ(at.bitrateCaption.top(), first + 96);
        EXPECT_EQ(at.bitrate.top(), first + 93);
        EXPECT_EQ(at.link.top(), first + 120);
        EXPECT_EQ(at.log.top(), first + 144);
        EXPECT_EQ(at.log.bottom(), 460 - 2);
    }
    // Horizontally, the settings button sits 25 + 4 from the right edge, the buffer box 102 + 2
    // left of it, and the run button ends 3 left of the buffer. The LED spans the width less 4,
    // the show bar the width less 8.
    const TClientLayout at = ClientLayoutOf(400, 500, true);
    EXPECT_EQ(at.setting.left(), 400 - 25 - 4);
    EXPECT_EQ(at.buffer.left(), at.setting.left() - 102 - 2);
    EXPECT_EQ(at.run.right(), at.buffer.left() - 3);
    EXPECT_EQ(at.led.width(), 396);
    EXPECT_EQ(at.show.width(), 392);
    EXPECT_EQ(at.device.right(), 400 - 5);
}

// Each label starts at the tenths shown here and holds up to the next one. Anything below 0 or
// above 150 has no label. The seconds text is the tenths divided by 10, with two decimals: 2 gives
// 0.20 and 120 gives 12.00.
TEST(ClientRules, BufferLabelsByTenths) {
    const std::pair<int, const char*> lines[] = {
        {-1, "No define"},
        {0, "High speed cable line"},
        {10, "High speed cable line"},
        {11, "Middle traffic line"},
        {25, "Middle traffic line"},
        {26, "Heavy traffic line"},
        {41, "Wireless or sometimes breaking line"},
        {81, "Slowly or fairly often breaking line"},
        {101, "Bad or often breaking line"},
        {150, "Bad or often breaking line"},
        {151, "No define"},
    };
    for (const auto& [tenths, text] : lines) {
        EXPECT_STREQ(BufferLineText(tenths), text) << tenths;
    }
    EXPECT_EQ(BufferSecondsText(2), "0.20 s");
    EXPECT_EQ(BufferSecondsText(10), "1.00 s");
    EXPECT_EQ(BufferSecondsText(120), "12.00 s");
}

// Only mode 2 turns on the first flag, and the second and third also need external mode 2. Mode 1
// clears all five, even the last, which modes 0 and 2 keep with no plugins. With mode 2 and
// external mode 2, turning the show box on and having 3 plugins clears the third and fifth flags
// and sets the fourth.
TEST(ClientRules, SettingsVisibilityFollowsWorkModeExternalModeAndShowBox) {
    struct Case {
        int mode, external;
        bool show;
        size_t plugins;
        TClientSettingsVisibility visible;
    };
    const Case cases[] = {
        {0, 2, true, 0, {false, false, false, false, true}},
        {1, 2, false, 1, {false, false, false, false, false}},
        {2, 0, true, 0, {true, false, false, false, true}},
        {2, 1, true, 0, {true, false, false, false, true}},
        {2, 2, false, 0, {true, true, true, false, true}},
        {2, 2, true, 3, {true, true, false, true, false}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ClientVisibilityOf(c.mode, c.external, c.show, c.plugins), c.visible)
            << c.mode << " " << c.external << " " << c.show;
    }
}

// The device is checked before the address. The address is trimmed first, so spaces and tabs alone
// count as none, while a padded address passes.
TEST(ClientRules, SaveChecksTheDeviceFirstThenTheServerAddress) {
    EXPECT_EQ(ClientSaveError(false, ""), "Select output device");
    EXPECT_EQ(ClientSaveError(true, "  \t"), "Enter Server IP");
    EXPECT_EQ(ClientSaveError(true, " 10.0.0.1 "), "");
}

}  // namespace
