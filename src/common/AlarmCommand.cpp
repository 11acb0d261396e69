/*
 * Starts the alarm command for each alarm change through the runner, and words a refused command
 * path for the settings dialog.
 */
#include "common/AlarmCommand.h"

namespace brivanta::common {

void TAlarmCommand::Announce(const TAlarmChange& change) {
    if (program_.empty()) {
        return;
    }
    const std::string what = change.raised ? "raised" : "cleared";
    runner_.Run({program_, change.name, what, change.text}, change.name + " " + what, change.name);
}

std::string AlarmCommandProblem(const std::string& path) {
    if (path.empty()) {
        return {};
    }
    const std::string problem = CommandProblem(path);
    // A path that passes CommandProblem gives the empty text without the prefix, so it reads as no
    // problem.
    return problem.empty() ? problem : "Alarm command: " + path + ": " + problem;
}

}  // namespace brivanta::common
