#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/RepeatedLog.h"

namespace brivanta::client {

// The failures of one stream path's attempts, thinned for the log, so that a
// server that is down for hours does not fill it. A run of failures ends
// with a login (or a stop). In a run, the first failure with a text is
// logged at once, after the count of what was held back so far; its repeats
// are only counted, with a reminder of their number at most every ten
// minutes. When the run ends, what was held back is counted in one line per
// text before the login is logged.
//
// Threads: the client's loop thread only (owned by its path).
class TFailureLog {
  public:
    static constexpr int64_t kReminderMs = 600000;

    // The lines to log for a failure with this text at now.
    std::vector<std::string> Failure(const std::string& text, int64_t now);
    // The run ends at now: the lines counting what was held back. The next
    // failure is logged at once.
    std::vector<std::string> EndRun(int64_t now);

  private:
    common::TRepeatedLog repeats_{kReminderMs, common::TRepeatedLog::Wording::MoreTimes};
};

}  // namespace brivanta::client
