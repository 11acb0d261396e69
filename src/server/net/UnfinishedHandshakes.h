#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <unordered_map>

#include "common/NetAddress.h"

namespace brivanta::server {

// A port's unfinished handshakes, oldest first, counted in all and by
// address, each with when its peer last sent something: whether a new
// connection fits, and which stalled handshake gives way to one (of the
// address with the most unfinished first, so that a flood from one address
// gives way before a listener from another).
//
// Pure: no I/O, every time passed in. Used by one thread (the port's
// reactor thread).
class TUnfinishedHandshakes {
  public:
    struct Handshake {
        uint64_t id;  // the port's name for the connection
        common::TNetAddress address;
        int64_t lastProgress;
    };
    using Entry = std::list<Handshake>::iterator;

    Entry Add(uint64_t id, const common::TNetAddress& address, int64_t now);
    void Remove(Entry entry);
    // Its peer sent something.
    void Progressed(Entry entry, int64_t now) { entry->lastProgress = now; }

    int Count() const { return static_cast<int>(handshakes_.size()); }
    int CountFrom(const common::TNetAddress& address) const;
    // Of the handshakes whose peer sent nothing for stallMs (of `from`
    // only, when given), the one silent longest of the address with the
    // most unfinished; nothing if none stalled.
    std::optional<uint64_t> Stalled(int64_t now, int stallMs,
                                    const common::TNetAddress* from = nullptr) const;
    void Clear();

  private:
    std::list<Handshake> handshakes_;
    std::unordered_map<common::TNetAddress, int> countFrom_;
};

}  // namespace brivanta::server
