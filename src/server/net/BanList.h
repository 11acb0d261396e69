#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "server/net/SlotTable.h"

namespace brivanta::server {

// Refused addresses and how long each stays refused, kept apart from the
// client table so that refusals never take a place an admitted listener
// could have. One entry per address: a new refusal replaces the old one.
// Bounded: when full, the refusal that would end first gives way.
// Pure: no locking, no clock; its owner makes it safe to share.
class TBanList {
  public:
    static constexpr size_t kMaxBans = 4096;

    // Stores the record as Banned for tenths x 100 ms from now.
    void Refuse(TClientSlot record, int tenths, int64_t now);
    // The refusal byte for the address: the tenths left plus one (at most
    // 255); 0 when it is not refused.
    uint8_t RefusalFor(const common::TNetAddress& address, int64_t now) const;
    // Whether the address's refusal lasts beyond now (an entry past its time
    // counts as gone even before a Sweep).
    bool Refuses(const common::TNetAddress& address, int64_t now) const;
    // Whether the refused connection was this address and port.
    bool Holds(const common::TNetAddress& address, uint16_t port) const;
    // Forgets every refusal whose time has passed now.
    void Sweep(int64_t now);
    void Clear() { bans_.clear(); }

    size_t Size() const { return bans_.size(); }
    // The refusals as Banned slot records, for the views.
    std::vector<TClientSlot> Records() const;

  private:
    std::unordered_map<common::TNetAddress, TClientSlot> bans_;
};

}  // namespace brivanta::server
