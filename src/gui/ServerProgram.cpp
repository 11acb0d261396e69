/*
 * Runs the server with its window. It checks for a display, opens the application, then creates
 * the engine host, capture backend and engine before the window, and runs the Qt event loop until
 * it returns. The engine's start step is posted to the host before the host thread starts. After
 * the loop, the thread is stopped with the engine's close step. Signals from the waiter either
 * request a reload or queue a window close, and an optional timer prints status lines.
 */
#include "gui/ServerProgram.h"

#include <QApplication>
#include <QPointer>
#include <QTimer>
#include <csignal>
#include <iostream>

#include "audio/SystemDevices.h"
#include "common/EngineHost.h"
#include "common/ProgramMain.h"
#include "common/SignalWaiter.h"
#include "gui/AppIcon.h"
#include "gui/ProgramDisplay.h"
#include "gui/ServerWindow.h"

namespace brivanta::gui {

int RunServerWindow(const common::TCommandLine& line, const TServerProgramOptions& options,
                    int argc, char** argv) {
    // This check runs before any Qt call, so a missing display variable returns the usage error
    // quietly. OpenApplication only has to cover a display that is named but cannot be opened.
    if (!HasDisplay()) {
        std::cerr << "BrivantaServer: no display (DISPLAY and WAYLAND_DISPLAY are not set); run "
                     "with --headless\n";
        return common::kUsageError;
    }
    const auto app = OpenApplication("BrivantaServer", argc, argv);
    QApplication::setApplicationName(QStringLiteral("BrivantaServer"));
    QApplication::setDesktopFileName(QStringLiteral("brivanta-server"));
    QApplication::setWindowIcon(AppIcon());

    common::TSystemClock clock;
    common::TEngineHost host(clock);
    const auto backend = audio::MakeSystemBackend(clock, {});
    // The window is made after the engine; failures reach it once it exists.
    QPointer<TServerWindow> windowForErrors;
    const TWindowEngine<server::IServerControl> engine =
        options.makeEngine(host, *backend, [&windowForErrors](const std::string& text) {
            // Until the window is assigned, or once it is destroyed, the QPointer is null and the
            // error text is dropped.
            if (TServerWindow* window = windowForErrors.data()) {
                window->ShowErrorLater(text);
            }
        });
    server::IServerControl& control = *engine.control;

    TServerWindowContext context;
    context.settingsPath = options.settingsPath;
    context.executablePath = options.executablePath;
    context.backend = backend.get();
    TServerWindow window(control, context);
    windowForErrors = &window;

    // Signals arrive on the waiter's thread: post to the GUI thread or the loop.
    common::TSignalWaiter signalWaiter([&](int signal) {
        if (signal == SIGHUP) {
            control.RequestReload();
            return;
        }
        // SIGINT, SIGTERM or any other signal the waiter reports closes the window without asking.
        // Only SIGHUP is handled directly on the waiter's thread.
        QMetaObject::invokeMethod(
            &window, [&window] { window.CloseWithoutAsking(); }, Qt::QueuedConnection);
    });
    QTimer statusTimer;
    // The timer starts only with both a positive interval and a printer. Its slot reads the engine
    // state through control on the GUI thread.
    if (line.statusIntervalMs > 0 && options.printStatus) {
        QObject::connect(&statusTimer, &QTimer::timeout, &window, [&] {
            options.printStatus(*control.State(), window.StatusText().toStdString());
        });
        statusTimer.start(line.statusIntervalMs);
    }

    host.Post(engine.start);
    host.StartThread();
    window.show();
    const int code = QApplication::exec();
    statusTimer.stop();
    host.StopThread(engine.close);
    return code;
}

}  // namespace brivanta::gui
