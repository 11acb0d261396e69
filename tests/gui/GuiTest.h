#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <cstdlib>
#include <functional>

namespace brivanta::test {

// The one application object of a widget test, on the offscreen platform
// unless the environment names another.
inline QApplication& GuiApp() {
    static int argc = 1;
    static char name[] = "gui-test";
    static char* argv[] = {name, nullptr};
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    // Never destroyed: Qt's own statics go first at exit, and an application
    // destroyed after them crashes.
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// A base that makes sure the application exists before any widget member.
struct WithGuiApp {
    WithGuiApp() { GuiApp(); }
};

// Runs the event loop until done() or the deadline passes.
inline bool ProcessEventsUntil(const std::function<bool()>& done, int timeoutMs = 20000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

}  // namespace brivanta::test
