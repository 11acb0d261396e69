/*
 * Runs a connect in two stages. Start begins a host lookup. Each PollConnect first waits for the
 * lookup's result, then starts the connect attempt on the returned addresses, and from then on
 * polls that attempt until it connects or fails. Close resets both stages and drops the received
 * bytes, and Start calls it first, so every connection begins clean.
 */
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
    received_.Clear();
}

}  // namespace brivanta::client
