/*
 * Decides whether a GUI can run and builds the QApplication under a temporary Qt message handler,
 * so a display that fails to open ends the program with one stderr line instead of Qt's abort.
 */
#include "gui/ProgramDisplay.h"

#include <cstdio>
#include <cstdlib>

#include "common/ProgramMain.h"

namespace brivanta::gui {

namespace {

const char* startingProgram = "";  // the main thread's, while the application starts

bool EnvironmentSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// Only fatal messages are acted on, and all others during construction are dropped. std::_Exit
// ends the process at once, without static destructors or atexit handlers.
void StartupMessages(QtMsgType type, const QMessageLogContext&, const QString&) {
    if (type == QtFatalMsg) {
        const char* display = std::getenv("DISPLAY");
        std::fprintf(stderr, "%s: cannot open the display %s; run with --headless\n",
                     startingProgram, display != nullptr ? display : "");
        std::_Exit(common::kUsageError);
    }
}

}  // namespace

bool HasDisplay() {
    return EnvironmentSet("QT_QPA_PLATFORM") || EnvironmentSet("DISPLAY") ||
           EnvironmentSet("WAYLAND_DISPLAY");
}

std::unique_ptr<QApplication> OpenApplication(const char* program, int& argc, char** argv) {
    startingProgram = program;
    const QtMessageHandler previous = qInstallMessageHandler(StartupMessages);
    auto app = std::make_unique<QApplication>(argc, argv);
    // Restoring the previous handler limits the silencing to QApplication's construction.
    qInstallMessageHandler(previous);
    return app;
}

}  // namespace brivanta::gui
