/*
 * Paints the program icon with QPainter at any pixel size, scaling every measure from that size,
 * and gathers several sizes into one QIcon.
 */
#include "gui/AppIcon.h"

#include <QPainter>

#include "audio/LedMeter.h"
#include "gui/LevelMeter.h"

namespace brivanta::gui {

QPixmap DrawAppIcon(int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(20, 24, 40));
    const double corner = size / 6.0;
    painter.drawRoundedRect(QRectF(0, 0, size, size), corner, corner);
    // Eight segments a bar; the upper bar reaches into the red.
    const int segments = 8;
    // At 128 pixels: margin 16, step 12, bars 32 high, segments 9 wide with 3-pixel gaps, the
    // upper bar at y 24 and the lower at y 72.
    const double margin = size / 8.0;
    const double step = (size - 2 * margin) / segments;
    const double barHeight = size / 4.0;
    const int lit[2] = {8, 5};
    for (int bar = 0; bar < 2; ++bar) {
        const double top =
            bar == 0 ? size / 2.0 - barHeight - size / 16.0 : size / 2.0 + size / 16.0;
        for (int i = 0; i < segments; ++i) {
            // Segments 0..4 are lime, 5..6 yellow and 7 red; those at or past the bar's lit count
            // take the darker shade, so the lower bar shows five lit.
            audio::TRgb color = i < 5 ? audio::kLime : (i < 7 ? audio::kYellow : audio::kRed);
            if (i >= lit[bar]) {
                color = i < 5 ? audio::kGreen : (i < 7 ? audio::kOlive : audio::kMaroon);
            }
            painter.setBrush(ToQColor(color));
            painter.drawRect(QRectF(margin + i * step, top, step * 0.75, barHeight));
        }
    }
    return pixmap;
}

QIcon AppIcon() {
    QIcon icon;
    for (int size : {16, 22, 32, 48, 64, 128}) {
        icon.addPixmap(DrawAppIcon(size));
    }
    return icon;
}

}  // namespace brivanta::gui
