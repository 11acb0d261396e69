/*
 * Builds the server lists a path tries from the settings: either the primary with every usable
 * backup, or, when there are several paths, one server per path. A backup address that does not
 * parse becomes a text line in `rejected` and does not fail the list.
 */
#include "client/stream/ServerList.h"

#include "common/HostPort.h"
#include "common/NetAddress.h"

namespace brivanta::client {

std::string TServer::Text() const {
    return common::HostPortText(host, port);
}

TServerList TServerList::FromSettings(const TSetting& settings,
                                      std::vector<std::string>& rejected) {
    // The primary goes in first and unparsed, so the list is never empty and Primary() is it, even
    // with an empty IP.
    std::vector<TServer> servers{{settings.IP, settings.Port, settings.Password}};
    // The entries hold references into settings and run Backup1 to Backup3 in order, which fixes
    // the order of the backups in the list.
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
        const auto address = common::ParseHostPort(backup.address, error);
        if (!address) {
            // E.g. Backup2 set to "bad" gives the line Backup2 "bad" is left out: followed by the
            // parser's error text.
            rejected.push_back(std::string(backup.key) + " \"" + backup.address +
                               "\" is left out: " + error);
            continue;
        }
        servers.push_back({address->host, address->port,
                           backup.password.empty() ? settings.Password : backup.password});
    }
    return TServerList(std::move(servers));
}

TServerList TServerList::ForPath(const TSetting& settings, size_t path, size_t paths,
                                 std::vector<std::string>& rejected) {
    if (paths < 2) {
        return FromSettings(settings, rejected);
    }
    const TServer primary{settings.IP, settings.Port, settings.Password};
    // Every path but path 0 gets Backup1 when it is set, so with more than two paths several paths
    // share it; without it, they all share the primary.
    if (path == 0 || settings.Backup1.empty()) {
        return TServerList({primary});
    }
    std::string error;
    const auto backup = common::ParseHostPort(settings.Backup1, error);
    if (!backup) {
        rejected.push_back("Backup1 \"" + settings.Backup1 + "\" is left out: " + error);
        return TServerList({primary});
    }
    return TServerList(
        {{backup->host, backup->port,
          settings.Backup1Password.empty() ? settings.Password : settings.Backup1Password}});
}

}  // namespace brivanta::client
