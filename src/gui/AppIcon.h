#pragma once

#include <QIcon>
#include <QPixmap>

namespace brivanta::gui {

// The program's icon, drawn: two level bars on a dark rounded square, the
// upper ending in red. The installed PNG is this picture at 128 pixels.
QPixmap DrawAppIcon(int size);
QIcon AppIcon();

}  // namespace brivanta::gui
