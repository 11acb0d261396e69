#pragma once

#include <functional>
#include <string>

#include "common/CommandLine.h"
#include "gui/WindowEngine.h"
#include "server/engine/ServerControl.h"

namespace brivanta::audio {
class IWaveBackend;
}
namespace brivanta::common {
class TEngineHost;
}

namespace brivanta::gui {

struct TServerProgramOptions {
    std::string settingsPath;
    std::string executablePath;
    // Makes the engine on the window program's host and capture devices; a
    // failure the user must be told at once goes to onErrorMessage (any thread).
    std::function<TWindowEngine<server::IServerControl>(
        common::TEngineHost& host, audio::IWaveBackend& backend,
        std::function<void(const std::string&)> onErrorMessage)>
        makeEngine;
    // With --status-interval: prints a status line of the engine's state and
    // the window's status label, every line.statusIntervalMs.
    std::function<void(const server::TServerState& state, const std::string& windowStatus)>
        printStatus;
};

// Runs the server with its window until the window closes; the exit code.
// Without a display it says so in one line on stderr and returns 2.
// Needs TSignalWaiter::BlockSignals at the start of main: SIGINT and SIGTERM
// close the window without asking, SIGHUP reloads the settings.
int RunServerWindow(const common::TCommandLine& line, const TServerProgramOptions& options,
                    int argc, char** argv);

}  // namespace brivanta::gui
