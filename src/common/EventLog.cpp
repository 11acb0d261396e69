#include "common/EventLog.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>

#include "common/Utils.h"

namespace brivanta::common {

namespace fs = std::filesystem;

namespace {

// Why a write of the log file failed, as the system says it.
std::string WriteError() {
    const int code = errno;
    return code != 0 ? std::strerror(code) : "write failed";
}

}  // namespace

std::string FormatLogLine(const TLogEntry& entry) {
    return FormatLogTime(entry.Time) + " " + entry.Text;
}

TEventLog::TEventLog(IClock& clock, Options options)
    : clock_(clock), options_(std::move(options)) {}

void TEventLog::OutLog(const std::string& text) {
    TLogEntry entry{clock_.NowLocalDays(),
                    options_.maxText > 0 ? CutUtf8(text, options_.maxText) : text};
    std::lock_guard lock(queueMutex_);
    if (queue_.size() < kMaxQueued) {
        queue_.push_back(std::move(entry));
    } else {
        ++dropped_;
    }
}

bool TEventLog::Take() {
    std::vector<TLogEntry> taken;
    size_t dropped = 0;
    {
        std::lock_guard lock(queueMutex_);
        taken.swap(queue_);
        std::swap(dropped, dropped_);
    }
    for (const TLogEntry& entry : taken) {
        Dispatch(entry);
    }
    if (dropped > 0) {
        Dispatch(TLogEntry{clock_.NowLocalDays(), "Log: " + std::to_string(dropped) +
                                                      " lines dropped, the queue was full"});
    }
    if (waiting_.empty()) {
        return false;
    }
    do {
        MoveToRows(std::move(waiting_.front()));
        waiting_.pop_front();
    } while (!options_.oneRowPerTake && !waiting_.empty());
    return true;
}

void TEventLog::Dispatch(const TLogEntry& entry, bool toFile) {
    if (options_.sink) {
        options_.sink(entry);
    }
    if (toFile && !options_.fileFolder.empty()) {
        pending_.push_back(entry);
    }
    waiting_.push_back(entry);
    if (waiting_.size() > kMaxQueued) {
        waiting_.pop_front();  // the file and the sink have it; the view shows only the newest
    }
}

void TEventLog::AddRow(TLogEntry entry) {
    MoveToRows(std::move(entry));
}

void TEventLog::MoveToRows(TLogEntry entry) {
    rows_.push_front(std::move(entry));
    if (rows_.size() > options_.maxRows) {
        rows_.pop_back();
    }
    ++rowsAdded_;
}

bool TEventLog::WriteFile() {
    if (pending_.empty()) {
        return true;
    }
    std::vector<TLogEntry> lines;
    lines.swap(pending_);
    const std::string error = AppendToFiles(lines);
    // Said to the sink and the view only: the file is what failed.
    const auto say = [this](const std::string& text) {
        Dispatch(TLogEntry{clock_.NowLocalDays(), text}, false);
    };
    if (!error.empty() && !fileFailing_) {
        say("Cannot write the log file in " + options_.fileFolder + ": " + error);
    } else if (error.empty() && fileFailing_) {
        say("Log files are written again to " + options_.fileFolder);
    }
    fileFailing_ = !error.empty();
    if (error.empty()) {
        RemoveOldFiles();
    }
    return error.empty();
}

std::string TEventLog::AppendToFiles(const std::vector<TLogEntry>& lines) {
    std::error_code ec;
    fs::create_directories(options_.fileFolder, ec);
    if (ec) {
        return ec.message();
    }
    // Lines go to the file of their own day, so a line logged just before
    // midnight stays with its day even when it is written after it.
    std::ofstream out;
    std::string openDay;
    for (const TLogEntry& line : lines) {
        const std::string day = FormatFileDate(line.Time);
        if (day != openDay) {
            out.close();
            out.open(fs::path(options_.fileFolder) / (options_.filePrefix + day + ".log"),
                     std::ios::binary | std::ios::app);
            openDay = day;
        }
        out << FormatLogLine(line) << "\r\n";
        if (!out) {
            return WriteError();
        }
    }
    out.flush();
    return out ? "" : WriteError();
}

void TEventLog::RemoveOldFiles() {
    const DayCount today = clock_.NowLocalDays();
    if (options_.keepDays <= 0 || FormatFileDate(today) == cleanedDay_) {
        return;
    }
    cleanedDay_ = FormatFileDate(today);
    // "YY-MM-DD" sorts by date, so a name below the cut-off's is older.
    const std::string oldestKept = options_.filePrefix + FormatFileDate(today - options_.keepDays);
    std::error_code ec;
    for (fs::directory_iterator item(options_.fileFolder, ec), end; !ec && item != end;
         item.increment(ec)) {
        const std::string name = item->path().filename().string();
        const bool dailyFile = name.size() == oldestKept.size() + 4 &&
                               name.starts_with(options_.filePrefix) && name.ends_with(".log");
        if (dailyFile && name.substr(0, oldestKept.size()) < oldestKept) {
            std::error_code removeError;  // a file that cannot go is tried again tomorrow
            fs::remove(item->path(), removeError);
        }
    }
}

void TEventLog::SetKeepDays(int days) {
    if (days != options_.keepDays) {
        options_.keepDays = days;
        cleanedDay_.clear();  // a shorter limit removes files today, not tomorrow
    }
}

void TEventLog::Flush() {
    while (Take()) {
    }
    WriteFile();
}

}  // namespace brivanta::common
