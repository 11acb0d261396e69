/*
 * Backs the flag with an eventfd counter: raising adds one, lowering reads it back to zero, and a
 * zero-timeout poll tells whether it is non-zero.
 */
#include "common/CancelSignal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace brivanta::common {

CancelSignal::CancelSignal() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CancelSignal::~CancelSignal() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

void CancelSignal::Raise() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(fd_, &one, sizeof one);
}

void CancelSignal::Lower() {
    uint64_t count = 0;
    // On a lowered flag this non-blocking read fails with EAGAIN and changes nothing.
    [[maybe_unused]] const ssize_t got = read(fd_, &count, sizeof count);
}

bool CancelSignal::Raised() const {
    pollfd entry{fd_, POLLIN, 0};
    return poll(&entry, 1, 0) > 0;
}

}  // namespace brivanta::common
