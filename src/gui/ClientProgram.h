#pragma once

#include <functional>
#include <string>

#include "client/engine/ClientControl.h"
#include "client/report/ClientLog.h"
#include "client/settings/ClientSetting.h"
#include "common/CommandLine.h"
#include "gui/WindowEngine.h"

namespace brivanta::audio {
class IWaveBackend;
}
namespace brivanta::common {
class TEngineHost;
class IClock;
}  // namespace brivanta::common

namespace brivanta::gui {

struct TClientProgramOptions {
    std::string settingsPath;
    std::string executablePath;
    client::TSetting settings;  // as read at start-up; the window's dialog starts from them
    // Makes the engine on the window program's clock, host, output devices
    // and log; its start reads nothing again.
    std::function<TWindowEngine<client::IClientControl>(
        common::IClock& clock, common::TEngineHost& host, audio::IWaveBackend& devices,
        client::TClientLog& log)>
        makeEngine;
    // With --status-interval: prints a status line of the engine's status,
    // the window's status label and its lit meter segments, every
    // line.statusIntervalMs.
    std::function<void(const client::TClientStatus& status, const std::string& windowStatus,
                       int meterLit)>
        printStatus;
};

// Runs the client with its window until the window closes; the exit code.
// Without a display it says so in one line on stderr and returns 2.
// Needs TSignalWaiter::BlockSignals at the start of main: SIGINT and SIGTERM
// close the window without asking, SIGHUP reloads the settings.
int RunClientWindow(const common::TCommandLine& line, const TClientProgramOptions& options,
                    int argc, char** argv);

}  // namespace brivanta::gui
