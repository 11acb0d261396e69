#pragma once

#include <optional>
#include <string>

class QWidget;

namespace brivanta::gui {

// Places the window where the settings file stored it, moved back onto this
// screen when it lies beyond it; the defaults without a file.
void RestoreWindowPosition(QWidget& window, const std::string& settingsPath);
// Stores the window's place in the settings file; the failure's text, if any.
std::optional<std::string> StoreWindowPosition(const QWidget& window,
                                               const std::string& settingsPath);

}  // namespace brivanta::gui
