#include "client/ClientSettingsCheck.h"

#include "client/ClientSetting.h"
#include "common/ConfigCheck.h"

namespace brivanta::client {

std::vector<common::SettingsProblem> CheckSettingsFile(const std::string& path) {
    common::ProfileFile file;
    if (const auto error = file.Load(path)) {
        return {{0, *error}};
    }
    std::vector<common::SettingsProblem> problems =
        common::SettingsFileProblems(file, SettingsFileLayout());
    common::ConfigFileChecks files(file, problems);
    files.ServiceUserReads(path, 0);
    // The files in use as a start would read them once the values out of
    // range (problems of their own) are fixed.
    TSetting settings;
    ReadSettingsFrom(common::WithoutOutOfRangeValues(file, SettingsFileLayout()), path, settings);
    if (settings.Tls) {
        files.ClientTrust("Setting", settings.TlsCa, settings.ServerFingerprint);
    }
    return problems;
}

}  // namespace brivanta::client
