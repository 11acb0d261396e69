#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brivanta::audio {

struct TRgb {
    uint8_t R = 0, G = 0, B = 0;
    bool operator==(const TRgb&) const = default;
};

inline constexpr TRgb kBlack{0, 0, 0};
inline constexpr TRgb kWhite{255, 255, 255};
inline constexpr TRgb kLime{0, 255, 0};
inline constexpr TRgb kGreen{0, 128, 0};
inline constexpr TRgb kYellow{255, 255, 0};
inline constexpr TRgb kOlive{128, 128, 0};
inline constexpr TRgb kRed{255, 0, 0};
inline constexpr TRgb kMaroon{128, 0, 0};

// The colour step/steps of the way from c1 to c2; c1 when steps is below 1.
TRgb BlendColor(TRgb c1, TRgb c2, int step, int steps);

// Pixel rectangle; right and bottom edges exclusive.
struct TLedRect {
    int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
    bool operator==(const TLedRect&) const = default;
};

enum TLedState : uint8_t { lsOff = 0, lsOn = 1, lsClip = 2 };

struct TLedSegment {
    TLedRect Rect;
    TRgb OffColor;
    TRgb OnColor;
    uint8_t State = lsOff;  // what is painted now
};

// A scale label: text drawn with its top left corner at (X, Y).
struct TLedLabel {
    int32_t X = 0, Y = 0;
    std::string Text;
    TRgb Color;
};

// One segment to fill (and outline) in a colour.
struct TLedPaint {
    TLedRect Rect;
    TRgb Color;
};

// The two-channel peak meter: one segment per decibel in two bars (upper:
// left channel, lower: right channel) over one of four ranges. Build lays out
// segments, colours and scale for an image size; ShowLevels then answers only
// the segments whose state changed, so a steady level costs no drawing. The
// model owns no surface: a view paints what it is told.
//
// Threads: one owner thread (the view's).
class TLedMeter {
  public:
    static constexpr int kStyles = 4;
    // The lowest level of the range of style (24, 41, 60 or 90 dB).
    static int RangeOf(int style);

    int GetLedStyle() const { return style_; }
    // A style of 4 or more becomes 0; then Build.
    void SetLedStyle(int width, int height, int style);
    // Lays the meter out for an image of width x height; a negative style
    // keeps the current one, 4 or more becomes 0. Every segment is then to be
    // repainted: the view fills the image black, draws Labels and paints what
    // ShowLevels(-100, -100) answers.
    void BuildLed(int width, int height, int style);
    // The segments whose state changes for these levels (dB, left and right).
    std::vector<TLedPaint> ShowLevels(double left, double right);

    const std::vector<TLedSegment>& Segments(int bar) const { return segments_[bar]; }
    const std::vector<TLedLabel>& Labels() const { return labels_; }

  private:
    void ShowBar(int bar, double level, std::vector<TLedPaint>& paints);

    int style_ = 0;
    std::vector<TLedSegment> segments_[2];
    std::vector<TLedLabel> labels_;
};

}  // namespace brivanta::audio
