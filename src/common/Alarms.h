#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brivanta::common {

// One alarm a program knows: its name for scripts and metrics
// ("link_down") and its title for the log ("link down").
struct TAlarmKind {
    std::string_view name;
    std::string_view title;
};

// One alarm as a program's state shows it.
struct TAlarm {
    std::string name;
    bool raised = false;
    std::string text;     // why it was raised; empty while clear
    uint64_t raises = 0;  // how often it was raised since the start

    bool operator==(const TAlarm&) const = default;
};

// A raise or a clear, as the alarm command hears of it.
struct TAlarmChange {
    std::string name;
    bool raised = false;
    std::string text;
};

// A program's fixed set of alarms, each raised or cleared with a text.
// Raising a raised alarm, or clearing a clear one, does nothing. Each change
// is one log line ("Alarm raised: link down: no path online for 2 s",
// "Alarm cleared: link down: online at host:2102") and one call of the change
// handler (the alarm command); List is what the state publishes.
//
// Threads: the owner's thread only (an engine's loop); log and changed are
// called on it.
class TAlarms {
  public:
    using Log = std::function<void(const std::string&)>;
    using Changed = std::function<void(const TAlarmChange&)>;

    TAlarms(std::span<const TAlarmKind> kinds, Log log, Changed changed = {});

    // True when the alarm at this place of the kinds changed; an unknown
    // place changes nothing.
    bool Raise(size_t alarm, const std::string& text);
    bool Clear(size_t alarm, const std::string& text);
    bool Raised(size_t alarm) const { return alarm < list_.size() && list_[alarm].raised; }

    // Every alarm, in the order of the kinds.
    const std::vector<TAlarm>& List() const { return list_; }

  private:
    bool Change(size_t alarm, bool raise, const std::string& text);

    std::vector<std::string_view> titles_;
    std::vector<TAlarm> list_;
    const Log log_;
    const Changed changed_;
};

// "Alarm raised: <title>: <text>" or "Alarm cleared: <title>: <text>", the
// text left out when empty.
std::string AlarmLogLine(std::string_view title, bool raised, const std::string& text);

// The raised alarms as one JSON array: [{"name":"link_down","text":"..."}].
std::string RaisedAlarmsJson(const std::vector<TAlarm>& alarms);

}  // namespace brivanta::common
