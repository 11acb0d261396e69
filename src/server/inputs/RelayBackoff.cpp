/*
 * Computes the relay's retry wait: a fixed quick wait within the buffer, otherwise a doubling
 * series capped at kMaxMs.
 */
#include "server/inputs/RelayBackoff.h"

#include <algorithm>

namespace brivanta::server {

int64_t TRelayBackoff::Next(bool withinBuffer) {
    if (withinBuffer) {
        return kQuickMs;
    }
    waitMs_ = waitMs_ == 0 ? kFirstMs : std::min(waitMs_ * 2, kMaxMs);
    return waitMs_;
}

}  // namespace brivanta::server
