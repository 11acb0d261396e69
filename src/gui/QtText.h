#pragma once

#include <QString>
#include <string>

namespace brivanta::gui {

// Texts between the core (UTF-8 std::string) and Qt.
inline QString Qs(const std::string& text) {
    return QString::fromStdString(text);
}
inline std::string Std(const QString& text) {
    return text.toStdString();
}

}  // namespace brivanta::gui
