#pragma once

#include <QString>
#include <functional>

class QWidget;

namespace brivanta::gui {

// The message boxes of the windows: validation errors with OK, questions with
// Yes and No. Replaceable, so that tests answer instead of a user.
struct TMessages {
    std::function<void(QWidget* parent, const QString& text)> error;
    // true when the answer is Yes
    std::function<bool(QWidget* parent, const QString& text)> confirm;
    // A warning with Yes and No; false only when the answer is No.
    std::function<bool(QWidget* parent, const QString& text)> warning;

    static TMessages Boxes();
};

}  // namespace brivanta::gui
