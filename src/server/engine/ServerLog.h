#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "common/Clock.h"
#include "common/EventLog.h"

namespace brivanta::server {

using common::TLogEntry;

// The server's event log: a common::TEventLog that shows one entry per work
// tick in a view of 64 rows and files every entry in the daily log files
// "Log/sYY-MM-DD.log" ("Log/s-INSTANCE-YY-MM-DD.log" for a named instance),
// plus the raw connection event list.
//
// The connection event list keeps its newest kMaxKept lines.
//
// Threads: OutLog and AddHello from any thread (guarded); everything else,
// and the sink, on the engine's loop thread.
class TServerLog {
  public:
    static constexpr size_t kMaxText = 192;
    static constexpr size_t kMaxRows = 64;
    // Daily files older than this many days are removed, until the settings
    // say otherwise.
    static constexpr int kKeepDays = 30;
    static constexpr size_t kMaxKept = common::TEventLog::kMaxQueued;
    using Sink = common::TEventLog::Sink;

    // The daily files go to LogFolderFor(baseFolder): the "Log" folder in
    // it, or the service's logs directory. The first view row is "Start program".
    // logged receives each entry as the loop takes it from the queue
    // (headless: stdout), all queued entries at once rather than one per tick.
    // instance: the name the daily files carry; empty: none.
    TServerLog(common::IClock& clock, std::string baseFolder, Sink logged = {},
               const std::string& instance = {});

    // Any thread: queues an entry stamped with the local time, cut to 192 bytes.
    void OutLog(const std::string& text) { events_.OutLog(text); }
    // Any thread: appends a line to the connection event list.
    void AddHello(const std::string& line);

    // Loop thread: takes everything queued (to the sink, the file's pending
    // lines and the entries waiting for the view), then moves the oldest
    // waiting entry into the view. Returns whether one moved.
    bool ShowLog() { return events_.Take(); }
    // Loop thread: writes the pending lines to their day files; false when
    // some could not be written (they are dropped).
    bool OutLogToFile() { return events_.WriteFile(); }
    // Loop thread, at closing: moves everything still queued into the view
    // and writes every pending line, so the last events before a stop reach
    // the file.
    void Flush() { events_.Flush(); }
    // Loop thread: daily files older than this many days are removed from
    // the next write on (LogDays); 0 keeps them.
    void SetKeepDays(int days) { events_.SetKeepDays(days); }

    // Loop thread: the view, newest first.
    const std::deque<TLogEntry>& Rows() const { return events_.Rows(); }
    uint64_t RowsAdded() const { return events_.RowsAdded(); }

    // Any thread: the connection event list, oldest first, and how many lines
    // were ever added to it (it changed when this count did).
    std::vector<std::string> HelloLines() const;
    uint64_t HelloAdded() const;

    std::string LogFolder() const { return logFolder_; }

  private:
    const std::string logFolder_;
    common::TEventLog events_;

    mutable std::mutex helloMutex_;
    std::deque<std::string> hello_;  // guarded by helloMutex_
    uint64_t helloAdded_ = 0;        // guarded by helloMutex_
};

}  // namespace brivanta::server
