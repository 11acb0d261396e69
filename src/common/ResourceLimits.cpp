/*
 * Reads the soft and hard limits on open descriptors and raises the soft one toward the wanted
 * count, capped at the hard limit. It reports the soft limit in force afterwards, or 0 when the
 * limits cannot be read.
 */
#include "common/ResourceLimits.h"

#include <sys/resource.h>

#include <algorithm>

namespace brivanta::common {

uint64_t RaiseDescriptorLimit(uint64_t wanted) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 0;
    }
    if (limit.rlim_cur < wanted) {
        const rlim_t raised = std::min<rlim_t>(wanted, limit.rlim_max);
        rlimit next = limit;
        next.rlim_cur = raised;
        if (setrlimit(RLIMIT_NOFILE, &next) == 0) {
            // Only a successful setrlimit changes the result; on failure the old soft limit is
            // returned.
            limit.rlim_cur = raised;
        }
    }
    return limit.rlim_cur;
}

}  // namespace brivanta::common
