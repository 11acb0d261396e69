/*
 * Wraps a POSIX semaphore that starts at zero: Raise posts, and Wait takes a count at once or
 * blocks until a CLOCK_MONOTONIC deadline, then drains the remaining counts so a burst of raises
 * answers one wait.
 */
#include "audio/BufferSignal.h"

#include <cerrno>
#include <ctime>

namespace brivanta::audio {

namespace {

timespec MonotonicDeadline(int64_t fromNowMs) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(fromNowMs / 1000);
    deadline.tv_nsec += static_cast<long>(fromNowMs % 1000) * 1000000L;
    // Carry into seconds: 1500 ms from a nanosecond field of 700000000 gives seconds +2 and
    // nanoseconds 200000000.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

}  // namespace

TBufferSignal::TBufferSignal() {
    sem_init(&semaphore_, 0, 0);
}

TBufferSignal::~TBufferSignal() {
    sem_destroy(&semaphore_);
}

void TBufferSignal::Raise() noexcept {
    sem_post(&semaphore_);
}

bool TBufferSignal::Wait(int64_t timeoutMs) {
    bool raised = sem_trywait(&semaphore_) == 0;
    if (!raised && timeoutMs > 0) {
        const timespec deadline = MonotonicDeadline(timeoutMs);
        int result = 0;
        do {
            result = sem_clockwait(&semaphore_, CLOCK_MONOTONIC, &deadline);
        } while (result != 0 && errno == EINTR);
        raised = result == 0;
    }
    // The raises that came meanwhile are answered by the same wake-up.
    while (sem_trywait(&semaphore_) == 0) {
    }
    return raised;
}

}  // namespace brivanta::audio
