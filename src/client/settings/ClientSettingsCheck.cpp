/*
 * Checks a client settings file against the client's layout and, when the parsed settings have Tls
 * on, also has the TLS trust values of section Setting checked.
 */
#include "client/settings/ClientSettingsCheck.h"

#include "client/settings/ClientSetting.h"
#include "common/ConfigCheck.h"

namespace brivanta::client {

std::vector<common::TSettingsProblem> CheckSettingsFile(const std::string& path) {
    return common::CheckSettingsFile(
        path, SettingsFileLayout(),
        [&path](const common::TProfileFile& readable, common::TConfigFileChecks& files) {
            TSetting settings;
            // The read status is dropped; this callback only needs the parsed Tls, TlsCa and
            // ServerFingerprint.
            ReadSettingsFrom(readable, path, settings);
            if (settings.Tls) {
                files.ClientTrust("Setting", settings.TlsCa, settings.ServerFingerprint);
            }
        });
}

}  // namespace brivanta::client
