/*
 * Builds the spin boxes and masked-password rows that the settings dialogs use. The widgets are
 * created without a parent, so they belong to whichever layout or widget the caller adds them to.
 */
#include "gui/FormRows.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QSpinBox>

namespace brivanta::gui {

QSpinBox* NumberBox(int min, int max, const char* name, const char* hint) {
    auto* box = new QSpinBox;
    box->setRange(min, max);
    box->setObjectName(name);
    if (hint != nullptr) {
        box->setToolTip(QString::fromLatin1(hint));
    }
    return box;
}

// Hands the new edit and check box back through the reference parameters, so the caller can read
// and fill them.
QWidget* SecretRow(QLineEdit*& edit, QCheckBox*& show, const char* editName, const char* showName) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    edit = new QLineEdit;
    edit->setObjectName(editName);
    edit->setEchoMode(QLineEdit::Password);
    show = new QCheckBox(QStringLiteral("Show"));
    show->setObjectName(showName);
    // The connection uses edit as its context, so it ends when the edit is destroyed.
    QObject::connect(show, &QCheckBox::toggled, edit, [edit](bool plain) {
        edit->setEchoMode(plain ? QLineEdit::Normal : QLineEdit::Password);
    });
    layout->addWidget(edit, 1);
    layout->addWidget(show);
    return row;
}

}  // namespace brivanta::gui
