/*
 * Finds the addresses of a host. ResolveHost asks the system resolver and waits; TNameLookup runs
 * it on a detached thread and lets its owner poll. Each Start makes a new Shared, and the thread
 * keeps its own reference to it. An abandoned lookup therefore writes into a Shared that nobody
 * reads, and the result stays valid even after the TNameLookup is gone.
 */
#include "common/NameLookup.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <thread>

namespace brivanta::common {

struct TNameLookup::Shared {
    std::mutex mutex;
    std::optional<Outcome> outcome;  // guarded by mutex
};

std::vector<TNetAddress> ResolveHost(const std::string& host) {
    if (const auto literal = TNetAddress::Parse(host)) {
        return {*literal};
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // Any resolver failure counts as an unknown name, giving an empty list.
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) {
        return {};
    }
    std::vector<TNetAddress> addresses;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        sockaddr_storage socket{};
        // The copy is bounded by sizeof(socket), so an oversized ai_addrlen cannot write past the
        // storage.
        std::copy_n(reinterpret_cast<const uint8_t*>(entry->ai_addr),
                    std::min<size_t>(entry->ai_addrlen, sizeof(socket)),
                    reinterpret_cast<uint8_t*>(&socket));
        const auto endpoint = TNetEndpoint::FromSocket(socket);
        // Keeps the first occurrence of each address in the resolver's order. Mapped IPv6
        // addresses already come back as IPv4 here, so they are merged with their IPv4 form.
        if (endpoint &&
            std::find(addresses.begin(), addresses.end(), endpoint->address) == addresses.end()) {
            addresses.push_back(endpoint->address);
        }
    }
    freeaddrinfo(found);
    return addresses;
}

void TNameLookup::Start(const std::string& host) {
    // A fresh Shared, so a result from an earlier Start can never be returned for this host.
    shared_ = std::make_shared<Shared>();
    if (const auto literal = TNetAddress::Parse(host)) {
        // No thread exists yet, so setting the outcome needs no lock.
        shared_->outcome = Outcome{{*literal}};
        return;
    }
    try {
        std::thread([shared = shared_, host] {
            Outcome outcome{ResolveHost(host)};
            std::lock_guard lock(shared->mutex);
            shared->outcome = std::move(outcome);
        }).detach();
    } catch (const std::system_error&) {  // no thread to be had: the name stays unknown
        shared_->outcome = Outcome{};
    }
}

std::optional<TNameLookup::Outcome> TNameLookup::Result() const {
    // Before any Start there is no lookup to report.
    if (!shared_) {
        return std::nullopt;
    }
    std::lock_guard lock(shared_->mutex);
    return shared_->outcome;
}

}  // namespace brivanta::common
