#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/Clock.h"
#include "common/EventLog.h"

namespace brivanta::client {

using common::TLogEntry;

// The client's event log: a common::TEventLog whose view keeps at most 255
// entries, newest first, in memory only; every entry reaches the view and the
// sink (headless mode prints it) at once.
//
// Threads: OutLog runs on the client's loop thread; Entries and Count may be
// read from any thread (a window, a status line). The sink is called on the
// thread of OutLog, outside the lock.
class TClientLog {
  public:
    static constexpr size_t kMaxEntries = 255;
    using Sink = common::TEventLog::Sink;

    explicit TClientLog(common::IClock& clock, Sink sink = {});

    void OutLog(const std::string& text);
    // The entries, newest first.
    std::vector<TLogEntry> Entries() const;
    size_t Count() const;
    // How many entries were logged so far: a view redraws when it changes.
    uint64_t Added() const;

  private:
    const Sink sink_;
    mutable std::mutex mutex_;
    common::TEventLog events_;  // its view guarded by mutex_
};

// The text as one log line: carriage returns removed, line feeds as blanks.
std::string OneLogLine(std::string text);

}  // namespace brivanta::client
