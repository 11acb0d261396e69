#pragma once

#include <QImage>
#include <QWidget>

#include "audio/LedMeter.h"

namespace brivanta::gui {

// The level meter of either window: draws the meter model onto an image the
// size of the widget and repaints only the segments whose state changes. A
// click (client) or a double click (server) switches to the next range.
//
// Threads: the GUI thread.
class TLevelMeter : public QWidget {
    Q_OBJECT

  public:
    enum class CycleBy { Click, DoubleClick };

    explicit TLevelMeter(CycleBy cycleBy, QWidget* parent = nullptr);

    // Levels in dB, left and right; -100 switches every segment off.
    void ShowLevels(double left, double right);
    // Lays the meter out again; a negative style keeps the current range.
    void BuildLed(int style);
    int GetLedStyle() const { return meter_.GetLedStyle(); }
    // The next range: 24, 41, 60, 90, then 24 again.
    void CycleStyle();

    const QImage& Image() const { return image_; }
    const audio::TLedMeter& Model() const { return meter_; }

    QSize sizeHint() const override { return {300, 40}; }
    QSize minimumSizeHint() const override { return {120, 32}; }

  signals:
    void styleChanged(int style);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

  private:
    void Paint(const std::vector<audio::TLedPaint>& paints);

    const CycleBy cycleBy_;
    audio::TLedMeter meter_;
    QImage image_;
};

// A meter colour as Qt takes it.
QColor ToQColor(audio::TRgb color);

}  // namespace brivanta::gui
