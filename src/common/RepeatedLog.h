#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brivanta::common {

// Thins out the failures of a retry loop (device, plug-ins, codec, tried every
// 40 ms; a client's connection attempts): the first occurrence of a text is
// logged, repeats are only counted, and at most once a reminder period a
// reminder with the count is logged.
//
// Threads: each instance is used by one thread only (the engine's on the
// server's main thread, the HTTP port's on the reactor's thread, a stream
// path's on the client's loop thread).
class TRepeatedLog {
  public:
    static constexpr int64_t kReminderMs = 60000;

    // How a reminder tells the repeats held back since its text was logged.
    enum class Wording {
        Repeated,   // "text (repeated 3 times)"
        MoreTimes,  // "text (3 more times in the last 10 minutes)"
    };

    TRepeatedLog() = default;
    TRepeatedLog(int64_t reminderMs, Wording wording)
        : reminderMs_(reminderMs), wording_(wording) {}

    // The line to log for this occurrence of text at nowMs, or nothing.
    std::optional<std::string> Filter(const std::string& text, int64_t nowMs);
    // Whether text occurred since the last Reset: its next occurrence is a repeat.
    bool Knows(const std::string& text) const { return seen_.count(text) > 0; }
    // A reminder for each text with repeats held back (in the order of the
    // texts); their count starts again from nowMs.
    std::vector<std::string> TakeHeldBack(int64_t nowMs);
    // Forgets every text: the next occurrence of each is logged again.
    void Reset() { seen_.clear(); }

  private:
    struct Seen {
        int64_t loggedAtMs = 0;
        uint64_t repeats = 0;  // occurrences since the last logged line
    };
    std::string Reminder(const std::string& text, const Seen& seen, int64_t nowMs) const;

    int64_t reminderMs_ = kReminderMs;
    Wording wording_ = Wording::Repeated;
    std::map<std::string, Seen> seen_;
};

// A span of time as a log line tells it: seconds, rounded up, below two
// minutes ("45 seconds"), else whole minutes ("10 minutes").
std::string SpanText(int64_t ms);

}  // namespace brivanta::common
