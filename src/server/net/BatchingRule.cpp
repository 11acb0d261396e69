/*
 * Computes a listener's write spacing from the operator's interval or the automatic rule, and
 * aligns rounds to multiples of it.
 */
#include "server/net/BatchingRule.h"

#include <algorithm>

namespace brivanta::server {

int TBatchingRule::SpacingMs(int sendInterval, int bufferMs, int listeners) {
    if (sendInterval != kAuto) {
        return std::max(0, sendInterval);
    }
    if (listeners <= kHandful || bufferMs < kAtOnceBelowMs) {
        return 0;
    }
    // Example: a 2000 ms buffer gives 200 ms; a 5000 ms buffer gives 500, capped to 250.
    return std::min(kMaxSpacingMs, bufferMs / 10 / kQuantumMs * kQuantumMs);
}

int64_t TBatchingRule::NextRoundMs(int64_t lastRoundMs, int spacingMs) {
    if (spacingMs <= 0) {
        return lastRoundMs;
    }
    return (lastRoundMs / spacingMs + 1) * spacingMs;
}

}  // namespace brivanta::server
