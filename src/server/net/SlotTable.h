#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/NetAddress.h"

namespace brivanta::server {

enum TSlotState : uint8_t { ssFree = 0, ssOnline = 1, ssBanned = 2, ssOffline = 3 };

// One entry of the client table: an admitted, refused or recently lost client.
struct TClientSlot {
    TSlotState state = ssFree;
    common::TNetAddress address;  // IPv4 peers as plain IPv4, also over IPv6
    uint16_t port = 0;
    int64_t connectionTime = 0;  // FNow when the handshake began
    int64_t holdUntil = 0;       // Banned/Offline: cleared once FNow passes it; 0 = none
    uint16_t bufferLength = 0;   // milliseconds, as the client announced
    uint16_t nextSeq = 0;        // next block to send; 0xFFFF = start with the newest

    bool operator==(const TClientSlot&) const = default;
};

// The client table: admitted listeners and the places held for lost ones.
// Refusals live apart (TBanList). Pure: no locking, no clock (every time is
// passed in); its owner makes it safe to share.
class TSlotTable {
  public:
    void Resize(int count);  // slots above count are cleared; added slots are free
    int Count() const { return static_cast<int>(slots_.size()); }
    const std::vector<TClientSlot>& Slots() const { return slots_; }
    // Grows whenever a slot is stored, cleared or changes state, so that a
    // holder of a connection can tell cheaply whether to look its slot up again.
    uint64_t Version() const { return version_; }

    // Clears every Banned or Offline slot whose hold has passed now.
    void Sweep(int64_t now);
    void Clear(int index);

    // The first slot, from index 0, of this address and port; -1 if none.
    int FindPeer(const common::TNetAddress& address, uint16_t port) const;

    // Whether the Online listener of the record's address at this port has
    // stopped making progress, so that its place may be taken over.
    using TakeOverCheck = std::function<bool(uint16_t port)>;
    // Stores the record as Online in the first place, from index 0, of its
    // address that is not Online or whose listener mayTakeOver allows (the
    // same listener coming back); else in the first free slot; in a table
    // without either, the Offline place held longest gives way. A listener
    // still reading beside it from the same address keeps its place. 0, or
    // the login result 10 when every slot is Online. takenOver: the port of
    // the Online listener whose place was taken, if any.
    uint8_t TakeSlot(TClientSlot record, const TakeOverCheck& mayTakeOver = {},
                     std::optional<uint16_t>* takenOver = nullptr);
    // Turns the peer's slot Offline with a hold of its buffer length; with
    // onlyIfOnline a slot in another state is left. The slot's index or -1.
    int SetPeerOffline(const common::TNetAddress& address, uint16_t port, bool onlyIfOnline,
                       int64_t now);
    // Stores the next sequence number of the peer's slot if it is Online.
    void StoreNextSeq(const common::TNetAddress& address, uint16_t port, uint16_t next);

  private:
    // Every slot write that may change a slot's address, port or freedom goes
    // through here, keeping peerIndex_ in step.
    void Store(int index, const TClientSlot& record);
    // The first place of the address that a new login of it may take; -1 if none.
    int ReclaimableFor(const common::TNetAddress& address, const TakeOverCheck& mayTakeOver) const;
    // The first free slot; -1 if none.
    int FirstFree() const;
    // The Offline slot lost longest ago; -1 if none.
    int LongestHeld() const;

    std::vector<TClientSlot> slots_;
    // The indices (ascending) of the slots in use, by address and port.
    std::unordered_map<common::TNetEndpoint, std::vector<int>> peerIndex_;
    uint64_t version_ = 0;
};

}  // namespace brivanta::server
