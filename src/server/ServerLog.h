#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/Clock.h"

namespace brivanta::server {

// One event of the server's log: local time (day count) and text.
struct TLogEntry {
    double Time = 0;
    std::string Text;
};

// The server's event log: a queue that any thread appends to, the daily log
// files "Log/sYY-MM-DD.log", a view of the latest entries that the main thread
// fills one entry per work tick, and the raw connection event list.
//
// Memory stays bounded for a server that runs for months: the queue holds at
// most kMaxKept entries between two ticks (the rest are counted and the count
// logged), the entries still to be shown in the view and the connection event
// list keep their newest kMaxKept. The file and the sink get every entry that
// was queued.
//
// Threads: OutLog and AddHello from any thread (guarded); everything else,
// and the sink, on the engine's main thread.
class TServerLog {
  public:
    static constexpr size_t kMaxText = 192;
    static constexpr size_t kMaxRows = 64;
    static constexpr size_t kMaxKept = 4096;
    using Sink = std::function<void(const TLogEntry&)>;

    // baseFolder holds the "Log" folder. The first view row is "Start program".
    // logged receives each entry as the main thread takes it from the queue
    // (headless: stdout), all queued entries at once rather than one per tick.
    TServerLog(common::IClock& clock, std::string baseFolder, Sink logged = {});

    // Any thread: queues an entry stamped with the local time, cut to 192 bytes.
    void OutLog(const std::string& text);
    // Any thread: appends a line to the connection event list.
    void AddHello(const std::string& line);

    // Main thread: takes everything queued (to the sink, the lines pending for
    // the file and the entries waiting for the view), then moves the oldest
    // waiting entry into the view (newest first, at most 64 rows). Returns
    // that entry, or nothing when none was waiting.
    std::optional<TLogEntry> ShowLog();
    // Main thread: appends the pending lines to each line's day file, creating
    // the folder as needed. Lines that cannot be written are dropped; returns
    // false when that happened.
    bool OutLogToFile();
    // Main thread, at closing: moves everything still queued into the view
    // and writes every pending line, so the last events before a stop reach
    // the file.
    void Flush();

    const std::deque<TLogEntry>& Rows() const { return rows_; }
    std::vector<std::string> HelloLines() const;
    std::string LogFolder() const;

    // "dd.mm.yy hh:nn:ss text", the form of a line in the file and on stdout.
    static std::string FormatLine(const TLogEntry& entry);

  private:
    // Main thread: moves the queue into the sink, the file's pending lines and
    // the view's waiting entries, adding a line for entries the full queue dropped.
    void TakeQueued();
    void Take(const TLogEntry& entry);

    common::IClock& clock_;
    const std::string baseFolder_;
    const Sink logged_;

    std::mutex queueMutex_;
    std::vector<TLogEntry> queue_;  // guarded by queueMutex_
    size_t dropped_ = 0;            // guarded by queueMutex_: lost to a full queue

    mutable std::mutex helloMutex_;
    std::deque<std::string> hello_;  // guarded by helloMutex_

    std::deque<TLogEntry> waiting_;   // main thread: taken, not yet in the view
    std::deque<TLogEntry> rows_;      // main thread
    std::vector<TLogEntry> pending_;  // main thread: taken, not yet in the file
};

}  // namespace brivanta::server
