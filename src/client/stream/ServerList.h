#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "client/settings/ClientSetting.h"

namespace brivanta::client {

// A server the client may stream from, with the password it logs in with.
struct TServer {
    std::string host;
    uint16_t port = 0;
    std::string password;

    // "host:port", an IPv6 literal in brackets.
    std::string Text() const;

    bool operator==(const TServer&) const = default;
};

// The servers in the order they are tried: the primary (IP, Port, Password),
// then each backup that is set and reads as host:port, with its own password
// or, when that is empty, Password. One of them is current; after the last
// the primary comes again. Without backups it is the primary alone.
//
// Threads: the client's loop thread only.
class TServerList {
  public:
    // The servers of the settings; `rejected` gets one line for each backup
    // that is set but does not read as host:port.
    static TServerList FromSettings(const TSetting& settings, std::vector<std::string>& rejected);
    // The servers of one path of `paths`. One path goes through the whole
    // list; of two, the first goes to the primary alone and the second to
    // Backup1 when it is set and reads as host:port, else to the primary too.
    static TServerList ForPath(const TSetting& settings, size_t path, size_t paths,
                               std::vector<std::string>& rejected);

    const TServer& Current() const { return servers_[current_]; }
    const TServer& Primary() const { return servers_.front(); }
    bool OnPrimary() const { return current_ == 0; }
    size_t Size() const { return servers_.size(); }
    // The next server becomes current, the primary after the last.
    void Next() { current_ = (current_ + 1) % servers_.size(); }
    void ReturnToPrimary() { current_ = 0; }
    // The same servers in the same order, whichever is current.
    bool SameServers(const TServerList& other) const { return servers_ == other.servers_; }

  private:
    explicit TServerList(std::vector<TServer> servers) : servers_(std::move(servers)) {}

    std::vector<TServer> servers_;  // the primary first; never empty
    size_t current_ = 0;
};

}  // namespace brivanta::client
