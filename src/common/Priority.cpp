/*
 * Lowers nice values with setpriority: the process to a fixed -10, and the calling thread by one
 * step from its current value.
 */
#include "common/Priority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace brivanta::common {

namespace {

constexpr int kHighPriorityClass = -10;

}  // namespace

void RaiseProcessPriority() {
    setpriority(PRIO_PROCESS, 0, kHighPriorityClass);
}

void RaiseThreadPriorityOneStep() {
    const auto thread = static_cast<id_t>(gettid());
    // getpriority can return -1 as a valid nice value, so only errno tells a failed call apart.
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, thread);
    if (errno == 0) {
        setpriority(PRIO_PROCESS, thread, nice - 1);
    }
}

}  // namespace brivanta::common
