#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace brivanta::common {

// Thins out the failures of a retry loop (device, plug-ins, codec, tried every
// 40 ms): the first occurrence of a text is logged, repeats are only counted,
// and at most once a minute a reminder with the count is logged.
//
// Threads: each instance is used by one thread only (the engine's on the
// server's main thread, the HTTP port's on the reactor's thread).
class TRepeatedLog {
  public:
    static constexpr int64_t kReminderMs = 60000;

    // The line to log for this occurrence of text at nowMs, or nothing.
    std::optional<std::string> Filter(const std::string& text, int64_t nowMs);
    // Forgets every text: the next occurrence of each is logged again.
    void Reset() { seen_.clear(); }

  private:
    struct Seen {
        int64_t loggedAtMs = 0;
        uint64_t repeats = 0;  // occurrences since the last logged line
    };
    std::map<std::string, Seen> seen_;
};

}  // namespace brivanta::common
