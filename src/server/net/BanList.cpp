/*
 * Keeps refusals in a map keyed by address, each with an absolute end time in ms derived from
 * tenths of a second.
 */
#include "server/net/BanList.h"

#include <algorithm>

namespace brivanta::server {

void TBanList::Refuse(TClientSlot record, int tenths, int64_t now) {
    const common::TNetAddress key = record.address;
    // Once kMaxBans entries exist, a new address evicts the entry ending first; refusing an
    // address already present replaces its entry and evicts nothing.
    if (bans_.size() >= kMaxBans && !bans_.contains(key)) {
        const auto first = std::min_element(bans_.begin(), bans_.end(), [](auto& a, auto& b) {
            return a.second.holdUntil < b.second.holdUntil;
        });
        bans_.erase(first);
    }
    record.state = ssBanned;
    // Example: tenths 30 at now 1000 gives holdUntil 4000.
    record.holdUntil = now + static_cast<int64_t>(tenths) * 100;
    bans_[key] = record;
}

uint8_t TBanList::RefusalFor(const common::TNetAddress& address, int64_t now) const {
    const auto found = bans_.find(address);
    if (found == bans_.end()) {
        return 0;
    }
    // Example: 2550 ms left gives 25 tenths and byte 26. An expired entry not yet swept clamps to
    // 0 tenths and byte 1, so it still reads as refused here.
    const int64_t tenths = std::clamp<int64_t>((found->second.holdUntil - now) / 100, 0, 254);
    return static_cast<uint8_t>(tenths + 1);
}

bool TBanList::Refuses(const common::TNetAddress& address, int64_t now) const {
    const auto found = bans_.find(address);
    return found != bans_.end() && found->second.holdUntil > now;
}

bool TBanList::Holds(const common::TNetAddress& address, uint16_t port) const {
    const auto found = bans_.find(address);
    return found != bans_.end() && found->second.port == port;
}

void TBanList::Sweep(int64_t now) {
    std::erase_if(bans_, [now](const auto& entry) {
        const int64_t holdUntil = entry.second.holdUntil;
        // An entry with holdUntil 0 or less is never swept.
        return holdUntil > 0 && holdUntil < now;
    });
}

std::vector<TClientSlot> TBanList::Records() const {
    std::vector<TClientSlot> records;
    records.reserve(bans_.size());
    for (const auto& [key, record] : bans_) {
        records.push_back(record);
    }
    return records;
}

}  // namespace brivanta::server
