/*
 * Runs the client with its Qt window and refuses to start without a display. It builds the clock,
 * engine host, output devices, log, engine and window in that order, so they are destroyed in
 * reverse, window first. The engine starts on the host thread, and the GUI loop runs until the
 * window closes. Then the host thread stops with the engine's close.
 */
#include "gui/ClientProgram.h"

#include <QApplication>
#include <QTimer>
#include <csignal>
#include <iostream>

#include "audio/SystemDevices.h"
#include "client/report/ClientLog.h"
#include "common/EngineHost.h"
#include "common/ProgramMain.h"
#include "common/SignalWaiter.h"
#include "gui/AppIcon.h"
#include "gui/ClientWindow.h"
#include "gui/ProgramDisplay.h"

namespace brivanta::gui {

int RunClientWindow(const common::TCommandLine& line, const TClientProgramOptions& options,
                    int argc, char** argv) {
    if (!HasDisplay()) {
        std::cerr << "BrivantaClient: no display (DISPLAY and WAYLAND_DISPLAY are not set); run "
                     "with --headless\n";
        return common::kUsageError;
    }
    // Held until the function returns, so the application outlives the window declared after it.
    const auto app = OpenApplication("BrivantaClient", argc, argv);
    QApplication::setApplicationName(QStringLiteral("BrivantaClient"));
    QApplication::setDesktopFileName(QStringLiteral("brivanta-client"));
    QApplication::setWindowIcon(AppIcon());

    common::TSystemClock clock;
    common::TEngineHost host(clock);
    const auto devices = audio::MakeSystemBackend(clock, {});
    client::TClientLog log(clock);
    const TWindowEngine<client::IClientControl> engine =
        options.makeEngine(clock, host, *devices, log);
    client::IClientControl& control = *engine.control;

    TClientWindowContext context;
    context.settingsPath = options.settingsPath;
    context.executablePath = options.executablePath;
    context.backend = devices.get();
    TClientWindow window(control, log, context);
    window.SetSettings(options.settings);

    // Signals arrive on the waiter's thread: post to the GUI thread or the loop.
    common::TSignalWaiter signalWaiter([&](int signal) {
        if (signal == SIGHUP) {
            // The engine is asked directly from the waiter's thread; only the window's part is
            // queued to the GUI thread.
            control.RequestReload();
            QMetaObject::invokeMethod(
                &window, [&window] { window.ReloadSettings(); }, Qt::QueuedConnection);
            return;
        }
        QMetaObject::invokeMethod(
            &window, [&window] { window.CloseWithoutAsking(); }, Qt::QueuedConnection);
    });
    QTimer statusTimer;
    // Needs both a positive interval and a printer; the timer fires on the GUI thread with the
    // window as its context.
    if (line.statusIntervalMs > 0 && options.printStatus) {
        QObject::connect(&statusTimer, &QTimer::timeout, &window, [&] {
            options.printStatus(control.Status(), window.StatusText().toStdString(),
                                window.LitSegments());
        });
        statusTimer.start(line.statusIntervalMs);
    }

    // Posted before the thread starts, so it runs once the thread is up; play is captured by
    // value.
    host.Post([&engine, &control, play = line.play] {
        engine.start();
        if (play) {
            control.RequestPlay();
        }
    });
    host.StartThread();
    window.show();
    const int code = QApplication::exec();
    statusTimer.stop();
    // The window is closed: the engine shuts down on its own thread, then the
    // window (still subscribed) goes with this scope.
    host.StopThread(engine.close);
    return code;
}

}  // namespace brivanta::gui
