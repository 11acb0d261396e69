#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace brivanta::server {

// Decoded PCM on its way from the thread that receives and decodes it to the
// processing thread that plays it: a bounded first-in first-out ring that
// evens out the pace at which the PCM arrives. Full, it drops its oldest PCM
// for the new (the delay stays bounded); run dry, it hands out silence for
// what is missing and then more silence until primeBytes have gathered again,
// so a slow source is heard in stretches rather than in crumbs.
//
// Sizes are whole sample frames: every Push and Pull, the capacity and the
// prime are multiples of the frame size.
//
// Threads: Push and SetDelivering on the receiving thread, Pull on the
// processing thread, the rest on any; all state is guarded by mutex_.
class TPcmJitterRing {
  public:
    TPcmJitterRing(size_t capacityBytes, size_t primeBytes);

    // Appends PCM; beyond the capacity the oldest is dropped.
    void Push(const uint8_t* data, size_t bytes);
    // Whether PCM comes in: false empties the ring (what it held is stale).
    void SetDelivering(bool delivering);

    // Fills out with `bytes` bytes: the oldest PCM held, and silence for the
    // rest while the ring is dry or priming. Returns the bytes of silence.
    size_t Pull(uint8_t* out, size_t bytes);

    bool Delivering() const;
    size_t Buffered() const;
    // Totals: PCM dropped because the ring was full, silence handed out.
    uint64_t DroppedBytes() const;
    uint64_t SilentBytes() const;

  private:
    void Drop(size_t bytes);  // the oldest, under mutex_

    mutable std::mutex mutex_;
    std::vector<uint8_t> ring_;  // guarded by mutex_, like all below
    const size_t primeBytes_;
    size_t head_ = 0;  // the oldest byte held
    size_t size_ = 0;
    bool primed_ = false;  // PCM is handed out (else silence until primeBytes_)
    bool delivering_ = false;
    uint64_t dropped_ = 0;
    uint64_t silent_ = 0;
};

}  // namespace brivanta::server
