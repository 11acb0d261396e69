#include "server/settings/ServerSettingsCheck.h"

#include "common/ConfigCheck.h"
#include "server/settings/ServerSetting.h"

namespace brivanta::server {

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
    bool author = false;
    ReadSettingsFrom(common::WithoutOutOfRangeValues(file, SettingsFileLayout()), path, settings,
                     author);
    if (settings.PortsUseTls()) {
        files.ServerCertificate("setting", settings.TlsCertificate, settings.TlsKey,
                                "TlsCertificate", "TlsKey");
    }
    if (!settings.Icecast.Host.empty() && settings.Icecast.Tls) {
        files.ClientTrust("Icecast", settings.Icecast.TlsCa, settings.Icecast.ServerFingerprint);
    }
    if (settings.IsRelay() && settings.Relay.Tls) {
        files.ClientTrust("Relay", settings.Relay.TlsCa, settings.Relay.ServerFingerprint);
    }
    return problems;
}

}  // namespace brivanta::server
