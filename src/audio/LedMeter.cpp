/*
 * Lays out the two-bar peak meter and works out which segments to repaint. BuildLed gives each bar
 * range+1 segments, from level -range up to 0 dB across the width, with on and off colours chosen
 * by level, plus the scale labels. It marks every segment as on, so the first ShowLevels at a low
 * level turns all of them off and repaints them all. After that, ShowBar compares each segment's
 * new state with the stored one and answers only the segments that changed.
 */
#include "audio/LedMeter.h"

#include <cmath>

namespace brivanta::audio {

namespace {

// The lowest level shown, in dB, for each style.
constexpr int kRanges[TLedMeter::kStyles] = {24, 41, 60, 90};

// Each channel moves linearly from c1 to c2 by step/steps; a negative difference moves it down.
uint8_t BlendChannel(uint8_t c1, uint8_t c2, int step, int steps) {
    // Extended precision, truncated: the colours of the scale depend on it
    // (255 / 7 * 7 must come out as 255).
    const long double value =
        (static_cast<long double>(c2) - c1) / steps * step + static_cast<long double>(c1);
    return static_cast<uint8_t>(std::trunc(value));
}

// Lime up to -15 dB, then a blend toward yellow from -15 to -8, yellow at -7 and -6, a blend
// toward red from -5 to -1, and red from 0. Example: -12 is step 3 of 7, so R = 255 / 7 * 3 =
// 109.28, truncated to 109, giving (109, 255, 0).
TRgb OnColorOf(int level) {
    if (level <= -15) {
        return kLime;
    }
    if (level <= -8) {
        return BlendColor(kLime, kYellow, level + 15, 7);
    }
    if (level <= -6) {
        return kYellow;
    }
    if (level <= -1) {
        return BlendColor(kYellow, kRed, level + 5, 4);
    }
    return kRed;
}

// The same breakpoints as OnColorOf, with the darker colours used for segments that are off.
TRgb OffColorOf(int level) {
    if (level <= -15) {
        return kGreen;
    }
    if (level <= -8) {
        return BlendColor(kGreen, kOlive, level + 15, 7);
    }
    if (level <= -6) {
        return kOlive;
    }
    if (level <= -1) {
        return BlendColor(kOlive, kMaroon, level + 5, 4);
    }
    return kMaroon;
}

// The scale label of a level, if it has one.
const char* LabelOf(int level, TRgb& color) {
    // Every label is lime except -3.
    color = kLime;
    switch (level) {
        case -60:
            return "-60";
        case -41:
            return "-41";
        case -20:
            return "-20";
        case -12:
            return "-12";
        case -3:
            color = kRed;
            return "-3";
        default:
            return nullptr;
    }
}

}  // namespace

TRgb BlendColor(TRgb c1, TRgb c2, int step, int steps) {
    // Keeps BlendChannel from dividing by zero or by a negative count.
    if (steps < 1) {
        return c1;
    }
    return {BlendChannel(c1.R, c2.R, step, steps), BlendChannel(c1.G, c2.G, step, steps),
            BlendChannel(c1.B, c2.B, step, steps)};
}

int TLedMeter::RangeOf(int style) {
    // An out-of-range style reads as style 0.
    return kRanges[(style < 0 || style >= kStyles) ? 0 : style];
}

void TLedMeter::SetLedStyle(int width, int height, int style) {
    // A negative style passes through unchanged, so BuildLed keeps the current one.
    BuildLed(width, height, style >= kStyles ? 0 : style);
}

void TLedMeter::BuildLed(int width, int height, int style) {
    if (style >= kStyles) {
        style = 0;
    }
    if (style >= 0) {
        style_ = style;
    }
    // Reads style_ rather than style, so a negative argument uses the kept style.
    const int range = kRanges[style_];
    // Example: width 300 and range 24 give 25 segments of 12 px each, and segment i spans x from
    // trunc(12 i) to trunc(12 (i + 1)) - 1.
    const double segmentWidth = static_cast<double>(width) / (range + 1);
    // The upper bar ends just above textY + 1 and the lower bar starts at textY + 12, leaving a
    // band for the labels between them.
    const int textY = height / 2 - 6;
    labels_.clear();
    segments_[0].assign(range + 1, {});
    segments_[1].assign(range + 1, {});
    for (int i = 0; i <= range; ++i) {
        const int level = i - range;
        const auto x = static_cast<int32_t>(std::trunc(i * segmentWidth));
        // The leftmost segment always gets its level as a label, so every range shows its lowest
        // level.
        if (i == 0) {
            labels_.push_back({x, textY, std::to_string(level), kLime});
        }
        TRgb labelColor;
        if (const char* text = LabelOf(level, labelColor)) {
            labels_.push_back({x, textY, text, labelColor});
        }
        const auto right = static_cast<int32_t>(std::trunc((i + 1) * segmentWidth)) - 1;
        TLedSegment segment;
        segment.OnColor = OnColorOf(level);
        segment.OffColor = OffColorOf(level);
        segment.State = lsOn;  // so that the next update repaints it
        segment.Rect = {x, 1, right, textY + 1};
        segments_[0][i] = segment;
        segment.Rect = {x, textY + 12, right, height - 1};
        segments_[1][i] = segment;
    }
}

std::vector<TLedPaint> TLedMeter::ShowLevels(double left, double right) {
    std::vector<TLedPaint> paints;
    ShowBar(0, left, paints);
    ShowBar(1, right, paints);
    return paints;
}

void TLedMeter::ShowBar(int bar, double level, std::vector<TLedPaint>& paints) {
    const int range = kRanges[style_];
    // Truncated toward zero: -12.95 dB lights -12, -0.05 dB lights 0.
    const double shown = std::trunc(level + 0.1);
    for (size_t i = 0; i < segments_[bar].size(); ++i) {
        TLedSegment& segment = segments_[bar][i];
        const int segmentLevel = static_cast<int>(i) - range;
        uint8_t state = lsOn;
        // Segments above the shown level go off, and at 0 dB or more the top segment shows clip in
        // white. Example with range 24 and shown -12: i 0 to 12 (-24 to -12 dB) are on and 13 to
        // 24 are off.
        if (segmentLevel > shown) {
            state = lsOff;
        } else if (shown >= 0 && segmentLevel == 0) {
            state = lsClip;
        }
        // Unchanged segments add no paint, so a steady level answers an empty list.
        if (state == segment.State) {
            continue;
        }
        segment.State = state;
        const TRgb color =
            state == lsOff ? segment.OffColor : (state == lsOn ? segment.OnColor : kWhite);
        paints.push_back({segment.Rect, color});
    }
}

}  // namespace brivanta::audio
