#include "server/icecast/IcecastState.h"

namespace brivanta::server {

const char* IcecastPhaseName(IcecastStatus::Phase phase) {
    switch (phase) {
        case IcecastStatus::Phase::kOff:
            return "off";
        case IcecastStatus::Phase::kConnecting:
            return "connecting";
        case IcecastStatus::Phase::kConnected:
            return "connected";
        case IcecastStatus::Phase::kFailed:
            return "failed";
    }
    return "off";
}

void IcecastState::Set(IcecastStatus status) {
    std::lock_guard lock(mutex_);
    status_ = std::move(status);
}

IcecastStatus IcecastState::Get() const {
    std::lock_guard lock(mutex_);
    return status_;
}

}  // namespace brivanta::server
