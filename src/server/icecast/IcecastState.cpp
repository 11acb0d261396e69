/*
 * Maps each status phase to the word the status reports print, and guards the shared status: Set
 * moves a new status in and Get returns a copy, both under the one mutex.
 */
#include "server/icecast/IcecastState.h"

namespace brivanta::server {

const char* IcecastPhaseName(TIcecastStatus::Phase phase) {
    switch (phase) {
        case TIcecastStatus::Phase::kOff:
            return "off";
        case TIcecastStatus::Phase::kConnecting:
            return "connecting";
        case TIcecastStatus::Phase::kConnected:
            return "connected";
        case TIcecastStatus::Phase::kFailed:
            return "failed";
    }
    // Reached only for a value outside the four enumerators, which then reads as off.
    return "off";
}

void TIcecastState::Set(TIcecastStatus status) {
    std::lock_guard lock(mutex_);
    status_ = std::move(status);
}

TIcecastStatus TIcecastState::Get() const {
    std::lock_guard lock(mutex_);
    return status_;
}

}  // namespace brivanta::server
