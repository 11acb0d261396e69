#include "client/StreamConnection.h"

#include <cerrno>

namespace brivanta::client {

void TStreamConnection::Start(const std::string& host, uint16_t port,
                              const std::optional<common::NetAddress>& local) {
    Close();
    port_ = port;
    local_ = local;
    lookup_.Start(host);
    lookingUp_ = true;
}

TStreamConnection::Progress TStreamConnection::PollConnect(int& error) {
    if (connected_) {
        return Progress::Connected;
    }
    if (lookingUp_) {
        const auto outcome = lookup_.Result();
        if (!outcome) {
            return Progress::Pending;
        }
        lookingUp_ = false;
        attempt_.Start(outcome->addresses, port_, local_);  // none: fails as an unknown host
    } else if (!Socket().IsOpen()) {
        error = EBADF;
        return Progress::Failed;
    }
    error = attempt_.Poll();
    if (error == EINPROGRESS) {
        return Progress::Pending;
    }
    if (error != 0) {
        return Progress::Failed;
    }
    connected_ = true;
    return Progress::Connected;
}

void TStreamConnection::Close() {
    lookingUp_ = false;
    connected_ = false;
    Socket().Close();
    received_.clear();
    readFrom_ = 0;
}

int TStreamConnection::Fill() {
    constexpr size_t kChunk = 64 * 1024;
    while (received_.size() - readFrom_ < kMaxReceived) {
        const size_t kept = received_.size();
        received_.resize(kept + kChunk);
        size_t got = 0;
        const int rc = Socket().ReadAvailable(received_.data() + kept, kChunk, got);
        received_.resize(kept + got);
        if (rc != 0) {
            return rc;
        }
        if (got == 0) {
            break;
        }
    }
    return 0;
}

protocol::ByteView TStreamConnection::Received() const {
    return protocol::ByteView(received_).subspan(readFrom_);
}

void TStreamConnection::Consume(size_t size) {
    readFrom_ += size;
    if (readFrom_ == received_.size()) {
        received_.clear();
        readFrom_ = 0;
    } else if (readFrom_ > kMaxReceived / 2) {
        received_.erase(received_.begin(),
                        received_.begin() + static_cast<std::ptrdiff_t>(readFrom_));
        readFrom_ = 0;
    }
}

}  // namespace brivanta::client
