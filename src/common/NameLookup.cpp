#include "common/NameLookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <mutex>
#include <thread>

namespace brivanta::common {

struct NameLookup::Shared {
    std::mutex mutex;
    std::optional<Outcome> outcome;  // guarded by mutex
};

namespace {

NameLookup::Outcome Lookup(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        return {};
    }
    const uint32_t address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(found);
    return {true, address};
}

}  // namespace

void NameLookup::Start(const std::string& host) {
    shared_ = std::make_shared<Shared>();
    in_addr dotted{};
    if (inet_pton(AF_INET, host.c_str(), &dotted) == 1) {
        shared_->outcome = Outcome{true, dotted.s_addr};
        return;
    }
    try {
        std::thread([shared = shared_, host] {
            const Outcome outcome = Lookup(host);
            std::lock_guard lock(shared->mutex);
            shared->outcome = outcome;
        }).detach();
    } catch (const std::system_error&) {  // no thread to be had: the name stays unknown
        shared_->outcome = Outcome{};
    }
}

std::optional<NameLookup::Outcome> NameLookup::Result() const {
    if (!shared_) {
        return std::nullopt;
    }
    std::lock_guard lock(shared_->mutex);
    return shared_->outcome;
}

}  // namespace brivanta::common
