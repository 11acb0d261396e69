/*
 * Builds the server's event log on a common::TEventLog set up with the header's limits and a
 * per-instance file prefix, and keeps the connection event list beside it under its own mutex. The
 * event log is constructed from logFolder_, which works only because logFolder_ is declared before
 * events_ in the header.
 */
#include "server/engine/ServerLog.h"

#include <utility>

#include "common/SettingsHome.h"

namespace brivanta::server {

namespace {

// With no instance the files carry the prefix "s"; with instance "A" the prefix becomes "s-A-",
// which keeps each named instance's daily files apart from the unnamed ones.
common::TEventLog::Options LogOptions(std::string folder, TServerLog::Sink logged,
                                      const std::string& instance) {
    return common::TEventLog::Options{.maxRows = TServerLog::kMaxRows,
                                      .maxText = TServerLog::kMaxText,
                                      .oneRowPerTake = true,
                                      .fileFolder = std::move(folder),
                                      .filePrefix = instance.empty() ? "s" : "s-" + instance + "-",
                                      .keepDays = TServerLog::kKeepDays,
                                      .sink = std::move(logged)};
}

}  // namespace

TServerLog::TServerLog(common::IClock& clock, std::string baseFolder, Sink logged,
                       const std::string& instance)
    : logFolder_(common::LogFolderFor(baseFolder)),
      events_(clock, LogOptions(logFolder_, std::move(logged), instance)) {
    // Shown at creation, never filed.
    events_.AddRow(TLogEntry{clock.NowLocalDays(), "Start program"});
}

void TServerLog::AddHello(const std::string& line) {
    std::lock_guard lock(helloMutex_);
    hello_.push_back(line);
    ++helloAdded_;
    // The list is trimmed after the push, so it never holds more than kMaxKept lines, while
    // helloAdded_ keeps counting past the trim, so a reader still sees a change once the size has
    // stopped growing.
    if (hello_.size() > kMaxKept) {
        hello_.pop_front();
    }
}

std::vector<std::string> TServerLog::HelloLines() const {
    std::lock_guard lock(helloMutex_);
    // Copies the lines while the lock is held, so the caller gets a snapshot that later AddHello
    // calls cannot alter.
    return {hello_.begin(), hello_.end()};
}

uint64_t TServerLog::HelloAdded() const {
    std::lock_guard lock(helloMutex_);
    return helloAdded_;
}

}  // namespace brivanta::server
