/*
 * Keeps a fixed list of alarms and turns each real raise or clear into one log line and one change
 * call. It also renders the log line text and the raised alarms as JSON.
 */
#include "common/Alarms.h"

#include <utility>

#include "common/Utils.h"

namespace brivanta::common {

TAlarms::TAlarms(std::span<const TAlarmKind> kinds, Log log, Changed changed)
    : log_(std::move(log)), changed_(std::move(changed)) {
    for (const TAlarmKind& kind : kinds) {
        // Titles are kept as views, so the text the kinds point to must outlive this object; names
        // are copied.
        titles_.push_back(kind.title);
        TAlarm alarm;
        alarm.name = kind.name;
        list_.push_back(std::move(alarm));
    }
}

bool TAlarms::Raise(size_t alarm, const std::string& text) {
    return Change(alarm, true, text);
}

bool TAlarms::Clear(size_t alarm, const std::string& text) {
    return Change(alarm, false, text);
}

bool TAlarms::Change(size_t alarm, bool raise, const std::string& text) {
    // Repeating the current state, or giving an index past the kinds, is no change: there is no
    // log line and no handler call.
    if (alarm >= list_.size() || list_[alarm].raised == raise) {
        return false;
    }
    TAlarm& entry = list_[alarm];
    entry.raised = raise;
    // A clear empties the stored text, though the log line and the change still carry the clear's
    // text.
    entry.text = raise ? text : std::string();
    entry.raises += raise ? 1 : 0;
    if (log_) {
        log_(AlarmLogLine(titles_[alarm], raise, text));
    }
    if (changed_) {
        changed_(TAlarmChange{entry.name, raise, text});
    }
    return true;
}

std::string AlarmLogLine(std::string_view title, bool raised, const std::string& text) {
    std::string line = raised ? "Alarm raised: " : "Alarm cleared: ";
    line += title;
    if (!text.empty()) {
        line += ": " + text;
    }
    return line;
}

std::string RaisedAlarmsJson(const std::vector<TAlarm>& alarms) {
    std::string json = "[";
    for (const TAlarm& alarm : alarms) {
        if (alarm.raised) {
            // A comma goes before every object but the first; with none raised the result is [].
            json += json.size() > 1 ? ",{" : "{";
            json += "\"name\":" + JsonText(alarm.name) + ",\"text\":" + JsonText(alarm.text) + "}";
        }
    }
    return json + "]";
}

}  // namespace brivanta::common
