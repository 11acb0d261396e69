#pragma once

#include <string>
#include <utility>

#include "common/Alarms.h"
#include "common/CommandRunner.h"

namespace brivanta::common {

// The setting AlarmCommand: the program run at each raise and clear of an
// alarm, with three arguments: the alarm's name, "raised" or "cleared", and
// the text. It runs on the runner's thread (no shell, killed after 10 s, at
// most 3 at once, the changes of one alarm one after another in their order
// and, of those that wait, only its latest); its failures are reported as
// "Alarm command ...". An empty program runs nothing.
//
// Threads: SetProgram and Announce on the owner's thread (an engine's loop);
// report as TCommandRunner says (its worker thread).
class TAlarmCommand {
  public:
    static constexpr TCommandRunner::Limits kLimits{10000, 3, 16};

    explicit TAlarmCommand(TCommandRunner::Report report, TCommandRunner::Limits limits = kLimits)
        : runner_("Alarm command", std::move(report), limits) {}

    void SetProgram(const std::string& path) { program_ = path; }
    void Announce(const TAlarmChange& change);

  private:
    std::string program_;
    TCommandRunner runner_;  // last: its worker ends first
};

// Why a settings dialog refuses path as the alarm command: empty when it is
// empty (no command) or names an executable file, else
// "Alarm command: <path>: <why>" (see CommandProblem).
std::string AlarmCommandProblem(const std::string& path);

}  // namespace brivanta::common
