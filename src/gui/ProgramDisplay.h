#pragma once

#include <QApplication>
#include <memory>

namespace brivanta::gui {

// A platform chosen by the user, or a display to connect to.
bool HasDisplay();

// Creates the application; a display that cannot be opened ends the program
// with one line on stderr ("<program>: cannot open the display ...") and exit
// code 2 instead of Qt's abort. Other start-up chatter stays quiet.
std::unique_ptr<QApplication> OpenApplication(const char* program, int& argc, char** argv);

}  // namespace brivanta::gui
