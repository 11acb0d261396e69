#pragma once

class QCheckBox;
class QLineEdit;
class QSpinBox;
class QWidget;

namespace brivanta::gui {

// Widgets the settings dialogs build their rows of. The GUI thread.

// A spin box of min..max named `name`, with the tooltip `hint` if given.
QSpinBox* NumberBox(int min, int max, const char* name, const char* hint = nullptr);

// A masked edit whose "Show" box shows it in plain text.
QWidget* SecretRow(QLineEdit*& edit, QCheckBox*& show, const char* editName, const char* showName);

}  // namespace brivanta::gui
