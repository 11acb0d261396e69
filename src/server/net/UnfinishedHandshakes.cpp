/*
 * Keeps handshakes in a list in arrival order, with a per-address count beside it that Add, Remove
 * and Clear update together. The iterator Add returns is the handle that Remove and Progressed
 * take.
 */
#include "server/net/UnfinishedHandshakes.h"

namespace brivanta::server {

TUnfinishedHandshakes::Entry TUnfinishedHandshakes::Add(uint64_t id,
                                                        const common::TNetAddress& address,
                                                        int64_t now) {
    ++countFrom_[address];
    return handshakes_.insert(handshakes_.end(), Handshake{id, address, now});
}

void TUnfinishedHandshakes::Remove(Entry entry) {
    // An address leaves the map when its count reaches zero.
    if (const auto found = countFrom_.find(entry->address);
        found != countFrom_.end() && --found->second == 0) {
        countFrom_.erase(found);
    }
    handshakes_.erase(entry);
}

int TUnfinishedHandshakes::CountFrom(const common::TNetAddress& address) const {
    const auto found = countFrom_.find(address);
    return found == countFrom_.end() ? 0 : found->second;
}

std::optional<uint64_t> TUnfinishedHandshakes::Stalled(int64_t now, int stallMs,
                                                       const common::TNetAddress* from) const {
    const Handshake* chosen = nullptr;
    int chosenCount = 0;
    for (const Handshake& handshake : handshakes_) {
        if (now - handshake.lastProgress < stallMs ||
            (from != nullptr && handshake.address != *from)) {
            continue;
        }
        const int count = CountFrom(handshake.address);
        // The first candidate wins on count alone, because chosenCount starts at 0 and a listed
        // address counts at least 1. Ties go to the one silent longer: with two stalled from A and
        // one from B, A's older one is picked.
        if (count > chosenCount ||
            (count == chosenCount && handshake.lastProgress < chosen->lastProgress)) {
            chosen = &handshake;
            chosenCount = count;
        }
    }
    return chosen != nullptr ? std::optional<uint64_t>(chosen->id) : std::nullopt;
}

void TUnfinishedHandshakes::Clear() {
    handshakes_.clear();
    countFrom_.clear();
}

}  // namespace brivanta::server
