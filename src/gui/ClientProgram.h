#pragma once

#include <functional>
#include <string>

#include "client/ClientSetting.h"
#include "client/ClientStatus.h"
#include "common/CommandLine.h"
#include "common/DateTime.h"

namespace brivanta::gui {

struct TClientProgramOptions {
    std::string settingsPath;
    std::string executablePath;
    client::TSetting settings;  // as read at start-up
    std::string linkFolder;     // of the local control link
    std::function<void(common::DayCount)> setSystemTime;
    // With --status-interval: prints a status line of the engine's status,
    // the window's status label and its lit meter segments, every
    // line.statusIntervalMs.
    std::function<void(const client::TClientStatus& status, const std::string& windowStatus,
                       int meterLit)>
        printStatus;
};

// Runs the client with its window until the window closes; the exit code.
// Without a display it says so in one line on stderr and returns 2.
// Needs SignalWaiter::BlockSignals at the start of main: SIGINT and SIGTERM
// close the window without asking, SIGHUP reloads the settings.
int RunClientWindow(const common::CommandLine& line, const TClientProgramOptions& options, int argc,
                    char** argv);

}  // namespace brivanta::gui
