// Takes the client's screenshots of the README: the client window playing
// the virtual tone from a server in the same process, and its settings
// dialog with its pages.
// Usage: client_screenshots OUTPUT_FOLDER (run under a display, e.g. Xvfb).

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTabWidget>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>

#include "audio/SystemDevices.h"
#include "client/engine/BrivantaClient.h"
#include "client/report/ClientLink.h"
#include "common/EngineHost.h"
#include "gui/ClientSettingsDialog.h"
#include "gui/ClientWindow.h"
#include "server/engine/BrivantaServer.h"

namespace {

using namespace brivanta;

// Pumps Qt's events in slices of at most 20 ms until done() holds. This lets the window paint
// while both engines run on their own threads. Returns false once timeoutMs has passed without it.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 30000) {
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

bool Save(QWidget& widget, const QDir& folder, const char* name) {
    // Pending paints and layouts are processed first, so the grab shows the widget as last
    // updated.
    QCoreApplication::processEvents();
    const bool saved = widget.grab().save(folder.filePath(name));
    std::printf("%s %s\n", saved ? "wrote" : "could not write", qPrintable(folder.filePath(name)));
    return saved;
}

}  // namespace

int main(int argc, char** argv) {
    // The application is built before the arguments are checked. A wrong count exits with 2.
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: client_screenshots OUTPUT_FOLDER\n");
        return 2;
    }
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    const std::string serverPath =
        QDir::temp().filePath("brivanta-screenshots-server.ini").toStdString();
    const std::string clientPath =
        QDir::temp().filePath("brivanta-screenshots-client.ini").toStdString();
    std::ofstream(serverPath) << "[setting]\nName=Morning FM\nDevice=Virtual tone\nPort=52103\n"
                                 "Auto=1\nBitrate=44100\nChannles=2\n"
                                 "[Codec]\nDriver=MPEG Layer-3 (LAME)\nTag=85\nFormatIndex=11\n";
    std::ofstream(clientPath) << "[Setting]\nName=Studio A\nDevice=Virtual null output\n"
                                 "IP=127.0.0.1\nPort=52103\nBuffer=1.5\nMinBuffer=30\nMode=1\n"
                                 "Silence=-36\nTime=5\nRestore=2\nBreak=10\nConnect=5\n"
                                 "[Position]\nLeft=0\nTop=0\nWidth=360\nHeight=520\n";

    common::TSystemClock clock;
    common::TEngineHost serverHost(clock);
    // One backend serves both engines, and its virtual devices give the tone and the silent output
    // that the files name.
    const auto backend = audio::MakeSystemBackend(clock, {});
    server::TBrivantaServer server(serverHost, *backend, {serverPath, "127.0.0.1", {}, {}, {}});
    // Start is posted before the thread starts, so it is the first task that thread runs. If the
    // server stays offline, this is only reported, and the client's own wait below decides the
    // exit code.
    serverHost.Post([&server] { server.Start(); });
    serverHost.StartThread();
    if (!WaitUntil([&] { return server.State()->online; })) {
        std::fprintf(stderr, "the server did not go online\n");
    }

    common::TEngineHost clientHost(clock);
    client::TNullClientLink link;
    client::TClientLog log(clock);
    client::TBrivantaClient engine(
        clientHost,
        client::TClientEnvironment{
            clock, *backend, link, log, audio::msacm::CreateCodecLayer(), clientPath, {}, {}, ""});
    gui::TClientWindowContext context;
    context.settingsPath = clientPath;
    context.backend = backend.get();
    auto window = std::make_unique<gui::TClientWindow>(engine, log, context);
    client::TSetting settings;
    // The window gets the settings as read from the file, the same ones the engine loads from
    // clientPath.
    client::ReadSettings(clientPath, settings);
    window->SetSettings(settings);
    clientHost.Post([&engine] {
        engine.Start();
        engine.RequestPlay();
    });
    clientHost.StartThread();
    window->show();

    // 1 when the client never goes online or any screenshot fails to save; the failures are ORed
    // in.
    int code = 0;
    if (!WaitUntil([&] { return engine.Status().state == client::csOnline; })) {
        std::fprintf(stderr, "the client did not go online\n");
        code = 1;
    } else {
        // A few seconds of level, buffer and log to show.
        QElapsedTimer settle;
        settle.start();
        // Only the elapsed time ends this wait, after about 3 s; the 5 s timeout is a backstop.
        WaitUntil([&] { return settle.elapsed() > 3000; }, 5000);
        code |= Save(*window, folder, "client-window.png") ? 0 : 1;

        settings.Mode = 2;  // every page and group of the dialog
        settings.ExternalMode = 2;
        settings.ExtIP = "192.168.1.20";
        settings.ExtPort = 2106;
        // The dialog gets the window as its parent and is destroyed at the end of this block,
        // before the window is.
        gui::TClientSettingsDialog dialog(settings, gui::ClientSettingsContextOf(context),
                                          window.get());
        dialog.show();
        WaitUntil([&] { return dialog.isVisible(); });
        code |= Save(dialog, folder, "client-settings.png") ? 0 : 1;
        // The third tab; the file name calls it the interactive page.
        dialog.findChild<QTabWidget*>()->setCurrentIndex(2);
        code |= Save(dialog, folder, "client-settings-interactive.png") ? 0 : 1;
    }
    // The window, built on the engine and log, goes first. Each engine is then closed on its own
    // host thread as that thread stops: the client before the server it streams from.
    window.reset();
    clientHost.StopThread([&engine] { engine.Close(); });
    serverHost.StopThread([&server] { server.Close(); });
    std::remove(serverPath.c_str());
    std::remove(clientPath.c_str());
    return code;
}
