/*
 * Entries from any thread are queued under a mutex, and the main thread moves them out in one
 * batch. Each taken entry goes to the optional sink, to a pending list for the day files and to a
 * waiting list that ShowLog moves into the view one entry per call. OutLogToFile empties the
 * pending list into the files, and Flush does both until nothing is left. Connection lines sit in
 * their own bounded list under a separate mutex.
 */
#include "server/ServerLog.h"

#include <filesystem>
#include <fstream>
#include <utility>

#include "common/DateTime.h"
#include "common/Utils.h"

namespace brivanta::server {

namespace fs = std::filesystem;

TServerLog::TServerLog(common::IClock& clock, std::string baseFolder, Sink logged)
    : clock_(clock), baseFolder_(std::move(baseFolder)), logged_(std::move(logged)) {
    rows_.push_front(TLogEntry{clock_.NowLocalDays(), "Start program"});
}

void TServerLog::OutLog(const std::string& text) {
    // The text is cut and the time read before the lock is taken, so other threads wait only for
    // the push.
    TLogEntry entry{clock_.NowLocalDays(), common::CutUtf8(text, kMaxText)};
    std::lock_guard lock(queueMutex_);
    if (queue_.size() < kMaxKept) {
        queue_.push_back(std::move(entry));
    } else {
        // Over the limit the text is lost; only the count survives, and it is reported at the next
        // drain.
        ++dropped_;
    }
}

void TServerLog::AddHello(const std::string& line) {
    std::lock_guard lock(helloMutex_);
    hello_.push_back(line);
    if (hello_.size() > kMaxKept) {
        hello_.pop_front();
    }
}

std::vector<std::string> TServerLog::HelloLines() const {
    std::lock_guard lock(helloMutex_);
    return {hello_.begin(), hello_.end()};
}

void TServerLog::TakeQueued() {
    std::vector<TLogEntry> taken;
    size_t dropped = 0;
    {
        std::lock_guard lock(queueMutex_);
        // The swap empties the queue under the lock; the sink then runs without it, so a slow sink
        // never blocks OutLog.
        taken.swap(queue_);
        std::swap(dropped, dropped_);
    }
    for (const TLogEntry& entry : taken) {
        Take(entry);
    }
    // The notice comes after the kept entries: with 4100 queued in one tick, 4096 are taken and 4
    // are reported.
    if (dropped > 0) {
        Take(TLogEntry{clock_.NowLocalDays(),
                       "Log: " + std::to_string(dropped) + " lines dropped, the queue was full"});
    }
}

void TServerLog::Take(const TLogEntry& entry) {
    if (logged_) {
        logged_(entry);
    }
    pending_.push_back(entry);
    waiting_.push_back(entry);
    if (waiting_.size() > kMaxKept) {
        waiting_.pop_front();  // the file and the sink have it; the view shows only 64
    }
}

std::optional<TLogEntry> TServerLog::ShowLog() {
    TakeQueued();
    if (waiting_.empty()) {
        return std::nullopt;
    }
    TLogEntry entry = std::move(waiting_.front());
    waiting_.pop_front();
    rows_.push_front(entry);
    if (rows_.size() > kMaxRows) {
        rows_.pop_back();
    }
    return entry;
}

std::string TServerLog::LogFolder() const {
    return (fs::path(baseFolder_) / "Log").string();
}

std::string TServerLog::FormatLine(const TLogEntry& entry) {
    return common::FormatLogTime(entry.Time) + " " + entry.Text;
}

bool TServerLog::OutLogToFile() {
    if (pending_.empty()) {
        return true;
    }
    std::vector<TLogEntry> lines;
    // The list is emptied before writing, so a failed write drops its lines and they are not tried
    // again.
    lines.swap(pending_);
    std::error_code ec;
    fs::create_directories(LogFolder(), ec);
    if (ec) {
        return false;
    }
    // Lines go to the file of their own day, so a line logged just before
    // midnight stays with its day even when it is written after it.
    std::ofstream out;
    std::string openDay;
    for (const TLogEntry& line : lines) {
        const std::string day = common::FormatFileDate(line.Time);
        // A day change closes one file and opens the next, so lines at 23:59:58 and 00:00:01 go to
        // two files.
        if (day != openDay) {
            out.close();
            out.open(fs::path(LogFolder()) / ("s" + day + ".log"),
                     std::ios::binary | std::ios::app);
            openDay = day;
        }
        out << FormatLine(line) << "\r\n";
        if (!out) {
            return false;
        }
    }
    out.flush();
    return static_cast<bool>(out);
}

void TServerLog::Flush() {
    // Each pass moves one waiting entry into the view, so the loop ends only when none are
    // waiting.
    while (ShowLog()) {
    }
    OutLogToFile();
}

}  // namespace brivanta::server
