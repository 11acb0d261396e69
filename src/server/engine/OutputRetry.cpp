/*
 * Schedules retries of failed stream ports: Failed sets or doubles the wait, and Due reports each
 * expiry and books the next try.
 */
#include "server/engine/OutputRetry.h"

#include <algorithm>

namespace brivanta::server {

void TOutputRetry::Failed(int64_t now) {
    // The first failure waits 2000 ms, later ones 4000, 8000, and so on, capped at 60000.
    intervalMs_ = failed_ ? std::min(2 * intervalMs_, kMaxMs) : kFirstMs;
    failed_ = true;
    nextTryMs_ = now + intervalMs_;
}

bool TOutputRetry::Due(int64_t now) {
    if (!failed_ || now < nextTryMs_) {
        return false;
    }
    nextTryMs_ = now + intervalMs_;
    return true;
}

}  // namespace brivanta::server
