#pragma once

#include <string>

namespace brivanta::common {

// Where a program keeps its settings file when no --config names one.
//
// In order: a file beside the executable that already exists (a portable
// copy keeps working); under systemd the unit's configuration directory
// (CONFIGURATION_DIRECTORY, /etc/brivanta for the packaged services); else
// the user's $XDG_CONFIG_HOME/brivanta (~/.config/brivanta). The file is
// <program>.ini in each.
struct TSettingsHome {
    std::string executablePath;
    std::string configurationDirectory;  // CONFIGURATION_DIRECTORY, first entry
    std::string xdgConfigHome;           // XDG_CONFIG_HOME
    std::string home;                    // HOME

    // The environment of this process.
    static TSettingsHome OfProcess(const std::string& executablePath);

    // The settings file of program ("BrivantaServer", "BrivantaClient").
    std::string PathFor(const std::string& program) const;
    // The packaged example of program's settings, for a user's first start:
    // <prefix>/share/brivanta/examples/<program>.ini beside the installed
    // executable's <prefix>/bin.
    std::string ExamplePathFor(const std::string& program) const;
};

// The folder of a program's daily log files: under systemd the unit's logs
// directory (LOGS_DIRECTORY, /var/log/brivanta for the packaged services),
// else the folder "Log" beside the settings file.
std::string LogFolderFor(const std::string& settingsFolder);

// A user's first start: when the settings file does not exist, creates its
// folder and copies the example there (when there is one). Returns "" or
// what failed; a failure leaves the program on its defaults.
std::string PrepareSettingsFile(const std::string& settingsPath, const std::string& examplePath);

}  // namespace brivanta::common
