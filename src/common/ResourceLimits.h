#pragma once

#include <cstdint>

namespace brivanta::common {

// Raises this process's limit of open descriptors to at least `wanted` (as
// far as the hard limit allows): a server with 2,048 listeners needs more
// than the usual soft limit of 1,024. Returns the limit in force afterwards.
uint64_t RaiseDescriptorLimit(uint64_t wanted);

}  // namespace brivanta::common
