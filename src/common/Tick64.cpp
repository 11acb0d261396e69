/*
 * Widens a 32-bit millisecond tick to 64 bits by counting, under a lock, each reading that falls
 * below the previous one.
 */
#include "common/Tick64.h"

#include <ctime>
#include <utility>

namespace brivanta::common {

TTick64::TTick64(TickSource source) : source_(std::move(source)) {}

int64_t TTick64::Get() {
    std::lock_guard lock(mutex_);
    const uint32_t tick = source_();
    if (tick < lastTick_) {
        ++tickWraps_;
    }
    lastTick_ = tick;
    // The wrap count forms the upper 32 bits: after two wraps, a tick of 5 gives 2^33 + 5.
    return (static_cast<int64_t>(tickWraps_) << 32) + tick;
}

uint32_t SystemTick32() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t ms =
        static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

}  // namespace brivanta::common
