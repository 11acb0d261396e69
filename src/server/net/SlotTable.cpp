#include "server/net/SlotTable.h"

#include <algorithm>

#include "protocol/AudioProtocol.h"

namespace brivanta::server {

void TSlotTable::Resize(int count) {
    const auto size = static_cast<size_t>(std::max(count, 0));
    for (size_t i = size; i < slots_.size(); ++i) {
        Store(static_cast<int>(i), TClientSlot{});
    }
    slots_.resize(size);
    ++version_;
}

void TSlotTable::Store(int index, const TClientSlot& record) {
    auto& slot = slots_[static_cast<size_t>(index)];
    if (slot.state != ssFree) {
        const auto found = peerIndex_.find(common::TNetEndpoint{slot.address, slot.port});
        auto& indices = found->second;
        indices.erase(std::find(indices.begin(), indices.end(), index));
        if (indices.empty()) {
            peerIndex_.erase(found);
        }
    }
    slot = record;
    if (slot.state != ssFree) {
        auto& indices = peerIndex_[common::TNetEndpoint{slot.address, slot.port}];
        indices.insert(std::lower_bound(indices.begin(), indices.end(), index), index);
    }
    ++version_;
}

void TSlotTable::Sweep(int64_t now) {
    for (size_t i = 0; i < slots_.size(); ++i) {
        const auto& slot = slots_[i];
        if (slot.state != ssFree && slot.holdUntil > 0 && slot.holdUntil < now) {
            Store(static_cast<int>(i), TClientSlot{});
        }
    }
}

void TSlotTable::Clear(int index) {
    if (index >= 0 && index < Count()) {
        Store(index, TClientSlot{});
    }
}

// Free slots hold 0.0.0.0:0, which no connected peer has, so the index of
// the slots in use gives the first match from index 0 without a scan.
int TSlotTable::FindPeer(const common::TNetAddress& address, uint16_t port) const {
    const auto found = peerIndex_.find(common::TNetEndpoint{address, port});
    return found == peerIndex_.end() ? -1 : found->second.front();
}

// A lost listener's hold began when it went Offline: its hold ends a buffer
// length later.
int TSlotTable::LongestHeld() const {
    int longest = -1;
    int64_t longestSince = 0;
    for (size_t i = 0; i < slots_.size(); ++i) {
        const auto& slot = slots_[i];
        const int64_t since = slot.holdUntil - slot.bufferLength;
        if (slot.state == ssOffline && (longest < 0 || since < longestSince)) {
            longest = static_cast<int>(i);
            longestSince = since;
        }
    }
    return longest;
}

int TSlotTable::ReclaimableFor(const common::TNetAddress& address,
                               const TakeOverCheck& mayTakeOver) const {
    for (size_t i = 0; i < slots_.size(); ++i) {
        const auto& slot = slots_[i];
        if (slot.state != ssFree && slot.address == address &&
            (slot.state != ssOnline || (mayTakeOver && mayTakeOver(slot.port)))) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

int TSlotTable::FirstFree() const {
    const auto found = std::find_if(slots_.begin(), slots_.end(),
                                    [](const TClientSlot& slot) { return slot.state == ssFree; });
    return found == slots_.end() ? -1 : static_cast<int>(found - slots_.begin());
}

uint8_t TSlotTable::TakeSlot(TClientSlot record, const TakeOverCheck& mayTakeOver,
                             std::optional<uint16_t>* takenOver) {
    int index = ReclaimableFor(record.address, mayTakeOver);
    if (index < 0) {
        index = FirstFree();
    }
    if (index < 0) {
        index = LongestHeld();
    }
    if (index < 0) {
        return protocol::lrNoSlot;
    }
    if (const auto& old = slots_[static_cast<size_t>(index)]; takenOver && old.state == ssOnline) {
        *takenOver = old.port;
    }
    record.state = ssOnline;
    record.holdUntil = 0;
    Store(index, record);
    return protocol::lrAdmitted;
}

int TSlotTable::SetPeerOffline(const common::TNetAddress& address, uint16_t port, bool onlyIfOnline,
                               int64_t now) {
    const int index = FindPeer(address, port);
    if (index >= 0) {
        auto& slot = slots_[static_cast<size_t>(index)];
        if (!onlyIfOnline || slot.state == ssOnline) {
            slot.state = ssOffline;
            slot.holdUntil = now + slot.bufferLength;
            ++version_;
        }
    }
    return index;
}

void TSlotTable::StoreNextSeq(const common::TNetAddress& address, uint16_t port, uint16_t next) {
    const int index = FindPeer(address, port);
    if (index >= 0 && slots_[static_cast<size_t>(index)].state == ssOnline) {
        slots_[static_cast<size_t>(index)].nextSeq = next;
    }
}

}  // namespace brivanta::server
