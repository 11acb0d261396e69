/*
 * Draws a TLedMeter model into a cached image that paintEvent copies. BuildLed sizes the image to
 * the widget, lays out the model, draws its labels and paints the lowest levels. ShowLevels paints
 * only the rectangles the model returns for a level change. A click or double click, chosen at
 * construction, cycles the style and emits styleChanged.
 */
#include "gui/LevelMeter.h"

#include <QMouseEvent>
#include <QPainter>

namespace brivanta::gui {

QColor ToQColor(audio::TRgb color) {
    return QColor(color.R, color.G, color.B);
}

TLevelMeter::TLevelMeter(CycleBy cycleBy, QWidget* parent) : QWidget(parent), cycleBy_(cycleBy) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(40);
    BuildLed(0);
}

void TLevelMeter::BuildLed(int style) {
    image_ = QImage(std::max(1, width()), std::max(1, height()), QImage::Format_RGB32);
    image_.fill(Qt::black);
    meter_.BuildLed(image_.width(), image_.height(), style);
    {
        QPainter painter(&image_);
        QFont font = painter.font();
        font.setPixelSize(10);
        painter.setFont(font);
        // Labels are placed by their top edge, so the ascent is added to reach the text baseline.
        const int ascent = painter.fontMetrics().ascent();
        for (const audio::TLedLabel& label : meter_.Labels()) {
            painter.setPen(ToQColor(label.Color));
            painter.drawText(label.X, label.Y + ascent, QString::fromStdString(label.Text));
        }
    }
    // Both channels start at -100, so segments are drawn right after a rebuild.
    Paint(meter_.ShowLevels(-100, -100));
}

void TLevelMeter::ShowLevels(double left, double right) {
    Paint(meter_.ShowLevels(left, right));
}

void TLevelMeter::CycleStyle() {
    // The style wraps around: with 3 styles, style 2 goes back to 0.
    BuildLed((meter_.GetLedStyle() + 1) % audio::TLedMeter::kStyles);
    emit styleChanged(meter_.GetLedStyle());
}

void TLevelMeter::Paint(const std::vector<audio::TLedPaint>& paints) {
    // No paints means nothing changed, so no update is scheduled.
    if (paints.empty()) {
        return;
    }
    QPainter painter(&image_);
    for (const audio::TLedPaint& paint : paints) {
        // The model's rectangle has right and bottom edges: Left 4 and Right 10 give a width of 6.
        const QRect rect(paint.Rect.Left, paint.Rect.Top, paint.Rect.Right - paint.Rect.Left,
                         paint.Rect.Bottom - paint.Rect.Top);
        if (!rect.isEmpty()) {
            painter.fillRect(rect, ToQColor(paint.Color));
        }
    }
    update();
}

void TLevelMeter::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.drawImage(0, 0, image_);
}

void TLevelMeter::resizeEvent(QResizeEvent*) {
    // A resize rebuilds the image at the new size, passing -1 instead of a style index.
    BuildLed(-1);
}

void TLevelMeter::mousePressEvent(QMouseEvent* event) {
    if (cycleBy_ == CycleBy::Click && event->button() == Qt::LeftButton) {
        CycleStyle();
    }
}

void TLevelMeter::mouseDoubleClickEvent(QMouseEvent* event) {
    if (cycleBy_ == CycleBy::DoubleClick && event->button() == Qt::LeftButton) {
        CycleStyle();
    }
}

}  // namespace brivanta::gui
