/*
 * Thins out repeated log texts. seen_ maps each text to the time its last line was logged and to
 * the repeats held back since then. Filter passes the first occurrence, counts later ones, and
 * turns one into a reminder once the reminder period has passed. TakeHeldBack flushes every
 * pending count, and Reminder words the count according to wording_.
 */
#include "common/RepeatedLog.h"

#include <algorithm>

namespace brivanta::common {

namespace {

std::string Counted(int64_t count, const std::string& unit) {
    // Counted(1, "second") gives "1 second"; Counted(3, "second") gives "3 seconds".
    return std::to_string(count) + " " + unit + (count == 1 ? "" : "s");
}

}  // namespace

std::optional<std::string> TRepeatedLog::Filter(const std::string& text, int64_t nowMs) {
    // try_emplace inserts only when the text is new, so first is true exactly for a first
    // occurrence.
    const auto [entry, first] = seen_.try_emplace(text, Seen{nowMs, 0});
    if (first) {
        return text;
    }
    Seen& seen = entry->second;
    ++seen.repeats;
    // With the 60000 ms period, a text first logged at 0 and repeated every 40 ms is held back
    // until the repeat at 60000, which is itself counted: the reminder reports 1500 repeats.
    if (nowMs - seen.loggedAtMs < reminderMs_) {
        return std::nullopt;
    }
    std::string reminder = Reminder(text, seen, nowMs);
    // The window starts again at this reminder.
    seen = Seen{nowMs, 0};
    return reminder;
}

std::vector<std::string> TRepeatedLog::TakeHeldBack(int64_t nowMs) {
    std::vector<std::string> reminders;
    // std::map keeps the reminders in the sorted order of their texts.
    for (auto& [text, seen] : seen_) {
        if (seen.repeats > 0) {
            reminders.push_back(Reminder(text, seen, nowMs));
            seen = Seen{nowMs, 0};
        }
    }
    return reminders;
}

std::string TRepeatedLog::Reminder(const std::string& text, const Seen& seen, int64_t nowMs) const {
    const auto repeats = static_cast<int64_t>(seen.repeats);
    switch (wording_) {
        case Wording::Repeated:
            return text + " (repeated " + std::to_string(repeats) + " times)";
        case Wording::MoreTimes:
            return text + " (" + std::to_string(repeats) + " more " +
                   (repeats == 1 ? "time" : "times") + " in the last " +
                   SpanText(nowMs - seen.loggedAtMs) + ")";
    }
    return text;
}

std::string SpanText(int64_t ms) {
    if (ms < 120000) {
        // (ms + 999) / 1000 rounds up, so 1500 ms gives "2 seconds" and 0 ms gives "1 second";
        // 179999 ms falls to the minutes branch and gives "2 minutes".
        return Counted(std::max<int64_t>(1, (ms + 999) / 1000), "second");  // never "0 seconds"
    }
    return Counted(ms / 60000, "minute");
}

}  // namespace brivanta::common
