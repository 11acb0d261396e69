/*
 * Gives the system clock from the machine's tick and calendar, and a virtual clock whose wall time
 * follows its own tick.
 */
#include "common/Clock.h"

#include "common/DateTime.h"

namespace brivanta::common {

TSystemClock::TSystemClock() : tick_(SystemTick32) {}

int64_t TSystemClock::NowMs() {
    return tick_.Get();
}

double TSystemClock::NowUtcDays() {
    return NowUtc();
}

double TSystemClock::NowLocalDays() {
    return NowLocal();
}

TVirtualClock::TVirtualClock(int64_t startMs, double startUtcDays)
    : startMs_(startMs), startUtcDays_(startUtcDays), nowMs_(startMs) {}

double TVirtualClock::NowUtcDays() {
    // Wall time moves with the tick: after Advance(kMsPerDay) it reads one day past the start,
    // plus any shift.
    return startUtcDays_ + wallShiftDays_.load() +
           static_cast<double>(nowMs_.load() - startMs_) / kMsPerDay;
}

}  // namespace brivanta::common
