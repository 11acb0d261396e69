/*
 * Builds the server list from the settings. The primary comes first, with its address and password
 * taken as set. Each non-empty backup address then follows in Backup1 to Backup3 order, once it
 * parses. A backup without a password of its own uses the primary's password.
 */
#include "client/ServerList.h"

#include "client/ServerAddress.h"
#include "common/NetAddress.h"

namespace brivanta::client {

std::string TServer::Text() const {
    return common::HostPortText(host, port);
}

TServerList TServerList::FromSettings(const TSetting& settings,
                                      std::vector<std::string>& rejected) {
    std::vector<TServer> servers{{settings.IP, settings.Port, settings.Password}};
    const struct {
        const char* key;
        const std::string& address;
        const std::string& password;
    } backups[] = {
        {"Backup1", settings.Backup1, settings.Backup1Password},
        {"Backup2", settings.Backup2, settings.Backup2Password},
        {"Backup3", settings.Backup3, settings.Backup3Password},
    };
    for (const auto& backup : backups) {
        if (backup.address.empty()) {
            continue;
        }
        std::string error;
        const auto address = ParseServerAddress(backup.address, error);
        // A bad backup address does not stop the list. Its setting key, text and parse error go
        // into rejected, and the other backups still load.
        if (!address) {
            rejected.push_back(std::string(backup.key) + " \"" + backup.address +
                               "\" is left out: " + error);
            continue;
        }
        servers.push_back({address->host, address->port,
                           backup.password.empty() ? settings.Password : backup.password});
    }
    return TServerList(std::move(servers));
}

}  // namespace brivanta::client
