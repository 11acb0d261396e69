/*
 * Sends each notification and data block to the outer link and also to the engine's own link when
 * SetOwn gave one. A peer on either link counts.
 */
#include "client/report/ClientLink.h"

namespace brivanta::client {

void TClientLinks::Broadcast(int32_t code, int32_t value, bool wait) {
    outer_.Broadcast(code, value, wait);
    if (own_ != nullptr) {
        own_->Broadcast(code, value, wait);
    }
}

void TClientLinks::BroadcastData(int32_t code, int32_t value, const uint8_t* data, size_t size) {
    outer_.BroadcastData(code, value, data, size);
    if (own_ != nullptr) {
        own_->BroadcastData(code, value, data, size);
    }
}

bool TClientLinks::HasPeers() const {
    return outer_.HasPeers() || (own_ != nullptr && !own_->Peers().empty());
}

}  // namespace brivanta::client
