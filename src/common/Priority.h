#pragma once

namespace brivanta::common {

// Scheduling priorities, best effort: without the privilege nothing changes
// and nothing is reported.

// Puts the calling thread, and every thread it starts afterwards, in the
// high priority class (nice -10).
void RaiseProcessPriority();
// Raises the calling thread one step above the priority it has.
void RaiseThreadPriorityOneStep();

}  // namespace brivanta::common
