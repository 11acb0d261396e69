#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/Clock.h"
#include "common/DateTime.h"

namespace brivanta::common {

// One event of a program's log.
struct TLogEntry {
    DayCount Time = 0;  // local time
    std::string Text;

    bool operator==(const TLogEntry&) const = default;
};

// "dd.mm.yy hh:nn:ss text": a line of the log file and of stdout.
std::string FormatLogLine(const TLogEntry& entry);

// A program's event log: entries come in from any thread, the engine's loop
// thread takes them out to its outputs: the sink (headless: stdout), the
// daily log file (when there is one) and the view's rows, newest first.
//
// Memory stays bounded for a program that runs for months: the queue holds at
// most kMaxQueued entries between two takes (the rest are counted and the
// count logged), and the entries waiting for the view keep their newest
// kMaxQueued. The sink and the file get every entry that was queued.
//
// Threads: OutLog from any thread (guarded); everything else, and the sink,
// on the loop thread.
class TEventLog {
  public:
    static constexpr size_t kMaxQueued = 4096;
    using Sink = std::function<void(const TLogEntry&)>;

    struct Options {
        size_t maxRows = 64;  // rows the view keeps
        size_t maxText = 0;   // longer texts are cut (UTF-8 safe); 0: no limit
        // The view takes one entry per Take (a slow, readable scroll); else
        // every entry taken goes to the view at once.
        bool oneRowPerTake = false;
        // The folder of the daily files "<filePrefix>YY-MM-DD.log"; empty: no file.
        std::string fileFolder;
        std::string filePrefix;
        // Daily files older than this many days are removed; 0: kept for ever.
        int keepDays = 0;
        Sink sink;
    };

    TEventLog(IClock& clock, Options options);

    // Any thread: queues an entry stamped with the local time.
    void OutLog(const std::string& text);

    // Loop thread: takes everything queued (to the sink, the lines pending for
    // the file and the entries waiting for the view), then moves the oldest
    // waiting entry (or all of them) into the view. Returns whether the view
    // changed.
    bool Take();
    // Loop thread: puts an entry straight into the view, without sink or file.
    void AddRow(TLogEntry entry);
    // Loop thread: appends the pending lines to each line's day file, creating
    // the folder as needed, and once a day removes the files older than
    // keepDays. Lines that cannot be written are dropped; returns false when
    // that happened. The first failure after a success is said to the sink
    // and the view (not the file), and so is the next success.
    bool WriteFile();
    // Loop thread: a new limit for the daily files, applied at the next write.
    void SetKeepDays(int days);
    // Loop thread, at closing: moves everything still queued into the view
    // and writes every pending line.
    void Flush();

    // Loop thread: the view, newest first.
    const std::deque<TLogEntry>& Rows() const { return rows_; }
    // Loop thread: how many entries have entered the view so far.
    uint64_t RowsAdded() const { return rowsAdded_; }

  private:
    void Dispatch(const TLogEntry& entry, bool toFile = true);
    void MoveToRows(TLogEntry entry);
    // Writes the lines; "" or what failed.
    std::string AppendToFiles(const std::vector<TLogEntry>& lines);
    void RemoveOldFiles();

    IClock& clock_;
    Options options_;  // keepDays: loop thread

    std::mutex queueMutex_;
    std::vector<TLogEntry> queue_;  // guarded by queueMutex_
    size_t dropped_ = 0;            // guarded by queueMutex_: lost to a full queue

    std::deque<TLogEntry> waiting_;   // loop thread: taken, not yet in the view
    std::deque<TLogEntry> rows_;      // loop thread
    std::vector<TLogEntry> pending_;  // loop thread: taken, not yet in the file
    uint64_t rowsAdded_ = 0;          // loop thread
    bool fileFailing_ = false;        // loop thread: the last write failed
    std::string cleanedDay_;          // loop thread: the day old files were last removed
};

}  // namespace brivanta::common
