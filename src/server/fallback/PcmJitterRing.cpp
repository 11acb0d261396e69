/*
 * Carries decoded PCM from a pushing thread to a pulling thread through a fixed byte vector used
 * as a circular queue, indexed by head_ (the oldest byte) and size_. Push overwrites the oldest
 * bytes when full and sets primed_ once primeBytes_ are held. Pull copies out only while primed,
 * pads any shortfall with zeros and clears primed_, so playback waits for a full prime again.
 * Every public method takes mutex_, and Drop relies on its caller holding it.
 */
#include "server/fallback/PcmJitterRing.h"

#include <algorithm>
#include <cstring>

namespace brivanta::server {

TPcmJitterRing::TPcmJitterRing(size_t capacityBytes, size_t primeBytes)
    : ring_(capacityBytes), primeBytes_(std::min(primeBytes, capacityBytes)) {}

void TPcmJitterRing::Push(const uint8_t* data, size_t bytes) {
    std::lock_guard lock(mutex_);
    const size_t capacity = ring_.size();
    if (capacity == 0) {
        return;
    }
    // Capacity 1000 and a push of 1500: the first 500 bytes are skipped and counted as dropped,
    // and the last 1000 are kept.
    if (bytes > capacity) {  // only the newest fits
        dropped_ += bytes - capacity;
        data += bytes - capacity;
        bytes = capacity;
    }
    // With 800 held and 300 coming, Drop(100) moves head_ past the oldest 100 bytes.
    if (size_ + bytes > capacity) {
        Drop(size_ + bytes - capacity);
    }
    size_t tail = (head_ + size_) % capacity;
    // The copy takes at most two runs, the second starting again at index 0.
    for (size_t left = bytes; left > 0;) {
        const size_t run = std::min(left, capacity - tail);
        std::memcpy(ring_.data() + tail, data, run);
        data += run;
        left -= run;
        tail = (tail + run) % capacity;
    }
    size_ += bytes;
    if (size_ >= primeBytes_) {
        primed_ = true;
    }
}

void TPcmJitterRing::Drop(size_t bytes) {
    head_ = (head_ + bytes) % ring_.size();
    size_ -= bytes;
    dropped_ += bytes;
}

void TPcmJitterRing::SetDelivering(bool delivering) {
    std::lock_guard lock(mutex_);
    delivering_ = delivering;
    if (!delivering) {
        // The dropped_ and silent_ totals are kept across this reset.
        head_ = 0;
        size_ = 0;
        primed_ = false;
    }
}

size_t TPcmJitterRing::Pull(uint8_t* out, size_t bytes) {
    std::lock_guard lock(mutex_);
    const size_t capacity = ring_.size();
    // While unprimed nothing is taken, so the whole request becomes silence.
    const size_t taken = primed_ ? std::min(bytes, size_) : 0;
    for (size_t left = taken; left > 0;) {
        const size_t run = std::min(left, capacity - head_);
        std::memcpy(out, ring_.data() + head_, run);
        out += run;
        left -= run;
        head_ = (head_ + run) % capacity;
    }
    size_ -= taken;
    const size_t missing = bytes - taken;
    if (missing > 0) {
        std::memset(out, 0, missing);
        silent_ += missing;
        primed_ = false;  // dry: gather again before playing on
    }
    return missing;
}

bool TPcmJitterRing::Delivering() const {
    std::lock_guard lock(mutex_);
    return delivering_;
}

size_t TPcmJitterRing::Buffered() const {
    std::lock_guard lock(mutex_);
    return size_;
}

uint64_t TPcmJitterRing::DroppedBytes() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

uint64_t TPcmJitterRing::SilentBytes() const {
    std::lock_guard lock(mutex_);
    return silent_;
}

}  // namespace brivanta::server
