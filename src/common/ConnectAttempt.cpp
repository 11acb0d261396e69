/*
 * Tries a host's addresses one after another without blocking. Start resets the attempt, and each
 * Poll either finishes the handshake in progress or moves on to the next address until the list is
 * used up.
 */
#include "common/ConnectAttempt.h"

#include <cerrno>
#include <utility>

namespace brivanta::common {

void TConnectAttempt::Start(std::vector<TNetAddress> addresses, uint16_t port,
                            const std::optional<TNetAddress>& local) {
    socket_.Close();
    addresses_ = std::move(addresses);
    next_ = 0;
    port_ = port;
    local_ = local;
    // With an empty list, the first Poll returns this at once.
    lastError_ = kUnknownHost;
}

int TConnectAttempt::Poll() {
    for (;;) {
        if (socket_.IsOpen()) {
            const int result = socket_.FinishConnect();
            // A failure is recorded and the socket closed, and the loop goes on to the next
            // address.
            if (result == 0 || result == EINPROGRESS) {
                return result;
            }
            lastError_ = result;
            socket_.Close();
        }
        // lastError_ holds the error of the last address that failed.
        if (next_ == addresses_.size()) {
            return lastError_;
        }
        // A near peer answers at once: the next round tells how it stands.
        const int started = socket_.StartConnect({addresses_[next_++], port_}, local_);
        if (started != 0 && started != EINPROGRESS) {
            lastError_ = started;
            socket_.Close();
        }
    }
}

}  // namespace brivanta::common
