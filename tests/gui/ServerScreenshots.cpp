// Takes the screenshots of the README: the server window streaming the
// virtual tone to one listener, and its settings dialog.
// Usage: server_screenshots OUTPUT_FOLDER (run under a display, e.g. Xvfb).

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTabWidget>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>

#include "audio/SystemDevices.h"
#include "client/stream/StreamLogin.h"
#include "common/EngineHost.h"
#include "common/TcpSocket.h"
#include "gui/ServerSettingsDialog.h"
#include "gui/ServerWindow.h"
#include "server/engine/BrivantaServer.h"

namespace {

using namespace brivanta;

// Polls the condition and, between polls, lets Qt handle events for up to 20 ms, so the window
// keeps repainting and the engine's updates reach it while the program waits. It gives up after 30
// s and returns false, and the caller decides whether that matters.
bool WaitUntil(const std::function<bool()>& done) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > 30000) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Pending events are handled first so the grab shows the widget's latest state, such as a tab
// switch made just before. The printed line tells which file was written, and the result feeds the
// exit code.
bool Save(QWidget& widget, const QDir& folder, const char* name) {
    QCoreApplication::processEvents();
    const bool saved = widget.grab().save(folder.filePath(name));
    std::printf("%s %s\n", saved ? "wrote" : "could not write", qPrintable(folder.filePath(name)));
    return saved;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // QApplication takes Qt's own options, such as -platform, out of argc and argv, so this count
    // sees only the program's arguments.
    if (argc != 2) {
        std::fprintf(stderr, "usage: server_screenshots OUTPUT_FOLDER\n");
        return 2;
    }
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    const std::string settingsPath =
        QDir::temp().filePath("brivanta-screenshots.ini").toStdString();
    // A fixed settings file gives the same shots on each run: the virtual tone on a fixed port,
    // started at once with the LAME codec, and the window placed at 0,0 with a size of 560 by 500.
    std::ofstream(settingsPath) << "[setting]\nName=Morning FM\nDevice=Virtual tone\nPort=52102\n"
                                   "Auto=1\nBitrate=44100\nChannles=2\nMaxConnections=100\n"
                                   "[Codec]\nDriver=MPEG Layer-3 (LAME)\nTag=85\nFormatIndex=11\n"
                                   "[Position]\nLeft=0\nTop=0\nWidth=560\nHeight=500\n";

    common::TSystemClock clock;
    common::TEngineHost host(clock);
    const auto backend = audio::MakeSystemBackend(clock, {});
    server::TBrivantaServer engine(host, *backend, {settingsPath, "127.0.0.1", {}, {}, {}});
    gui::TServerWindowContext context;
    context.settingsPath = settingsPath;
    context.backend = backend.get();
    auto window = std::make_unique<gui::TServerWindow>(engine, context);
    // Start is posted before the host thread runs, so it is the first thing done on that thread,
    // and the engine is only driven from there.
    host.Post([&engine] { engine.Start(); });
    host.StartThread();
    window->show();

    int code = 0;
    common::TTcpSocket listener;
    // The `||` makes Connect run only once the engine reports being online, and it then uses the
    // stream port that the engine reports. If either step fails, the program still goes on to the
    // cleanup below with code 1.
    if (!WaitUntil([&] { return engine.State()->online; }) ||
        listener.Connect("127.0.0.1", engine.State()->streamPort, 2000) != 0) {
        std::fprintf(stderr, "the server did not go online\n");
        code = 1;
    } else {
        // These steps act as a listener: they read the announcement and send an answer. Their
        // results are not checked here; the wait for a connection below is what shows the server
        // took the listener.
        listener.SetReadTimeout(3000);
        client::TServerAnnouncement announcement;
        client::ReadServerAnnouncement(listener, announcement);
        client::WriteClientAnswer(listener, "", protocol::TClientStart{4000, 0xFFFF}, true);
        WaitUntil([&] { return !engine.State()->connections->empty(); });
        // A second of level and log to show.
        QElapsedTimer settle;
        settle.start();
        // This waits 1.5 s, so the level meter and the log have something to show.
        WaitUntil([&] { return settle.elapsed() > 1500; });
        // Each failed save ORs in 1, so one failed shot makes the program exit with 1 while the
        // other shots are still taken.
        code |= Save(*window, folder, "server-window.png") ? 0 : 1;
        // The second tab of the window is shown for the connections shot.
        window->findChild<QTabWidget*>()->setCurrentIndex(1);
        code |= Save(*window, folder, "server-connections.png") ? 0 : 1;

        // The dialog is built from the engine's current settings, with the window as its parent,
        // just as the running window would open it.
        gui::TServerSettingsDialog dialog(engine.State()->settings, gui::SettingsContextOf(context),
                                          window.get());
        dialog.show();
        WaitUntil([&] { return dialog.isVisible(); });
        code |= Save(dialog, folder, "server-settings.png") ? 0 : 1;
        auto* pages = dialog.findChild<QTabWidget*>();
        if (pages != nullptr) {
            // The last page is shown for the outputs shot; this is skipped when the dialog has no
            // tab widget.
            pages->setCurrentIndex(pages->count() - 1);
            code |= Save(dialog, folder, "server-settings-outputs.png") ? 0 : 1;
        }
    }
    // The window is destroyed first, while the engine and the host still exist. Then StopThread
    // has Close run as the host thread ends.
    window.reset();
    host.StopThread([&engine] { engine.Close(); });
    // The temporary settings file is removed whatever the outcome, so a run leaves nothing behind
    // in the temp folder.
    std::remove(settingsPath.c_str());
    return code;
}
