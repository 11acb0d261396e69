/*
 * Builds the set of message callbacks that show real Qt message boxes; each call blocks until the
 * user answers and is parented to the widget it is given.
 */
#include "gui/Messages.h"

#include <QMessageBox>

namespace brivanta::gui {

TMessages TMessages::Boxes() {
    TMessages messages;
    messages.error = [](QWidget* parent, const QString& text) {
        QMessageBox::critical(parent, QStringLiteral("Error"), text, QMessageBox::Ok);
    };
    messages.confirm = [](QWidget* parent, const QString& text) {
        // No is the default button, so pressing Enter answers No and confirm returns false.
        return QMessageBox::question(parent, QStringLiteral("Confirm"), text,
                                     QMessageBox::Yes | QMessageBox::No,
                                     QMessageBox::No) == QMessageBox::Yes;
    };
    messages.warning = [](QWidget* parent, const QString& text) {
        // Yes is the default here, and the result is tested against No, so every answer but an
        // explicit No, Enter included, counts as going ahead.
        return QMessageBox::warning(parent, QStringLiteral("Warning"), text,
                                    QMessageBox::Yes | QMessageBox::No,
                                    QMessageBox::Yes) != QMessageBox::No;
    };
    return messages;
}

}  // namespace brivanta::gui
