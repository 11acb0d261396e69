#include "common/RepeatedLog.h"

namespace brivanta::common {

std::optional<std::string> TRepeatedLog::Filter(const std::string& text, int64_t nowMs) {
    const auto [entry, first] = seen_.try_emplace(text, Seen{nowMs, 0});
    if (first) {
        return text;
    }
    Seen& seen = entry->second;
    ++seen.repeats;
    if (nowMs - seen.loggedAtMs < kReminderMs) {
        return std::nullopt;
    }
    std::string reminder = text + " (repeated " + std::to_string(seen.repeats) + " times)";
    seen = Seen{nowMs, 0};
    return reminder;
}

}  // namespace brivanta::common
