/*
 * Finds where a program's settings and logs live. OfProcess snapshots the relevant environment
 * variables into a TSettingsHome; PathFor then picks the first location that applies, and
 * ExamplePathFor finds the packaged example beside the installed executable. PrepareSettingsFile
 * copies that example to the chosen path on a first start, while LogFolderFor prefers systemd's
 * logs directory over a folder beside the settings. Lookups pass std::error_code, so filesystem
 * errors become results or messages instead of exceptions.
 */
#include "common/SettingsHome.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "common/ProfileSettings.h"

namespace brivanta::common {

namespace {

namespace fs = std::filesystem;

std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    // An unset variable reads the same as an empty one.
    return value != nullptr ? value : "";
}

}  // namespace

TSettingsHome TSettingsHome::OfProcess(const std::string& executablePath) {
    TSettingsHome home;
    home.executablePath = executablePath;
    // systemd passes one absolute path per ConfigurationDirectory entry.
    const std::string directories = Environment("CONFIGURATION_DIRECTORY");
    // Only the first of a colon-separated list is used; with no colon, find returns npos and the
    // whole string is kept.
    home.configurationDirectory = directories.substr(0, directories.find(':'));
    home.xdgConfigHome = Environment("XDG_CONFIG_HOME");
    home.home = Environment("HOME");
    return home;
}

std::string TSettingsHome::PathFor(const std::string& program) const {
    const std::string file = program + ".ini";
    const fs::path portable = DefaultSettingsPath(executablePath);
    std::error_code ec;
    // An error while checking counts as no portable file.
    if (fs::is_regular_file(portable, ec)) {
        return portable.string();
    }
    if (!configurationDirectory.empty()) {
        return (fs::path(configurationDirectory) / file).string();
    }
    // XDG: a relative XDG_CONFIG_HOME is invalid and is ignored.
    fs::path config = xdgConfigHome;
    if (config.empty() || config.is_relative()) {
        // Without HOME, the path beside the executable is returned even though no file exists
        // there yet.
        if (home.empty()) {
            return portable.string();
        }
        config = fs::path(home) / ".config";
    }
    return (config / "brivanta" / file).string();
}

std::string TSettingsHome::ExamplePathFor(const std::string& program) const {
    const fs::path bin = fs::path(executablePath).parent_path();
    // An executable at /usr/bin/BrivantaServer gives
    // /usr/share/brivanta/examples/BrivantaServer.ini.
    return (bin.parent_path() / "share" / "brivanta" / "examples" / (program + ".ini")).string();
}

std::string LogFolderFor(const std::string& settingsFolder) {
    const std::string directories = Environment("LOGS_DIRECTORY");
    if (!directories.empty()) {
        return directories.substr(0, directories.find(':'));
    }
    return (fs::path(settingsFolder) / "Log").string();
}

std::string PrepareSettingsFile(const std::string& settingsPath, const std::string& examplePath) {
    std::error_code ec;
    // An existing settings file, or a missing example, means there is nothing to do; this is not a
    // failure.
    if (fs::exists(settingsPath, ec) || !fs::is_regular_file(examplePath, ec)) {
        return "";
    }
    const fs::path folder = fs::path(settingsPath).parent_path();
    // A bare file name has no parent folder to create.
    if (!folder.empty()) {
        fs::create_directories(folder, ec);
        if (ec) {
            return "cannot create " + folder.string() + ": " + ec.message();
        }
    }
    fs::copy_file(examplePath, settingsPath, ec);
    if (ec) {
        return "cannot copy " + examplePath + " to " + settingsPath + ": " + ec.message();
    }
    return "";
}

}  // namespace brivanta::common
