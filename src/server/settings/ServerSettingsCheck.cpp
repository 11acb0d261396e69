/*
 * Hands the shared config check this server's layout, together with a callback that looks at the
 * file as read. The callback names only the TLS files in use, so only those are checked: the
 * ports' certificate and key, and the trust files of the Icecast output and the relay, each only
 * while that output uses TLS.
 */
#include "server/settings/ServerSettingsCheck.h"

#include "common/ConfigCheck.h"
#include "server/settings/ServerSetting.h"

namespace brivanta::server {

std::vector<common::TSettingsProblem> CheckSettingsFile(const std::string& path) {
    return common::CheckSettingsFile(
        path, SettingsFileLayout(),
        [&path](const common::TProfileFile& readable, common::TConfigFileChecks& files) {
            TSetting settings;
            bool author = false;
            // The read's status is not looked at: the record only decides which TLS files are
            // checked.
            ReadSettingsFrom(readable, path, settings, author);
            if (settings.PortsUseTls()) {
                files.ServerCertificate("setting", settings.TlsCertificate, settings.TlsKey,
                                        "TlsCertificate", "TlsKey");
            }
            if (!settings.Icecast.Host.empty() && settings.Icecast.Tls) {
                files.ClientTrust("Icecast", settings.Icecast.TlsCa,
                                  settings.Icecast.ServerFingerprint);
            }
            if (settings.IsRelay() && settings.Relay.Tls) {
                files.ClientTrust("Relay", settings.Relay.TlsCa, settings.Relay.ServerFingerprint);
            }
        });
}

}  // namespace brivanta::server
