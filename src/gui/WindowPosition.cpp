/*
 * Saves and restores the window's bounds in the settings file, measured from the top-left corner
 * of the primary screen's available area. An empty settings path means that nothing is read, so
 * PlaceWindow gets default bounds, and that nothing is stored.
 */
#include "gui/WindowPosition.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <algorithm>

#include "common/ProfileSettings.h"

namespace brivanta::gui {

void RestoreWindowPosition(QWidget& window, const std::string& settingsPath) {
    common::TWindowBounds stored;
    if (!settingsPath.empty()) {
        // If the read fails, stored keeps its defaults.
        common::ReadWindowBounds(settingsPath, stored);
    }
    const QScreen* screen = QGuiApplication::primaryScreen();
    // Without a screen, a 1024 x 768 area at 0,0 is assumed.
    const QRect area = screen != nullptr ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    const common::TWindowBounds placed = common::PlaceWindow(stored, area.width(), area.height());
    // The size never falls below the window's minimum, such as 350 x 300 for the server window.
    window.resize(std::max(placed.Width, window.minimumWidth()),
                  std::max(placed.Height, window.minimumHeight()));
    window.move(area.left() + placed.Left, area.top() + placed.Top);
}

std::optional<std::string> StoreWindowPosition(const QWidget& window,
                                               const std::string& settingsPath) {
    if (settingsPath.empty()) {
        return std::nullopt;
    }
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QPoint origin = screen != nullptr ? screen->availableGeometry().topLeft() : QPoint();
    const common::TWindowBounds bounds = common::BoundsToStore(
        {window.x() - origin.x(), window.y() - origin.y(), window.width(), window.height()});
    return common::WriteWindowBounds(settingsPath, bounds);
}

}  // namespace brivanta::gui
