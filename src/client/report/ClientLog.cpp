/*
 * Wraps a TEventLog capped at kMaxEntries rows and guards its view with a mutex for readers on
 * other threads. Each new entry goes to an optional sink.
 */
#include "client/report/ClientLog.h"

#include <algorithm>
#include <utility>

namespace brivanta::client {

namespace {

common::TEventLog::Options LogOptions() {
    common::TEventLog::Options options;
    options.maxRows = TClientLog::kMaxEntries;
    return options;
}

}  // namespace

TClientLog::TClientLog(common::IClock& clock, Sink sink)
    : sink_(std::move(sink)), events_(clock, LogOptions()) {}

void TClientLog::OutLog(const std::string& text) {
    events_.OutLog(text);
    TLogEntry entry;
    {
        std::lock_guard lock(mutex_);
        events_.Take();
        // After Take the new entry is the front row, since the view is newest first.
        entry = events_.Rows().front();
    }
    // The sink runs after the lock is released, so it may call Entries or Count without
    // deadlocking.
    if (sink_) {
        sink_(entry);
    }
}

std::vector<TLogEntry> TClientLog::Entries() const {
    std::lock_guard lock(mutex_);
    return {events_.Rows().begin(), events_.Rows().end()};
}

size_t TClientLog::Count() const {
    std::lock_guard lock(mutex_);
    return events_.Rows().size();
}

uint64_t TClientLog::Added() const {
    std::lock_guard lock(mutex_);
    return events_.RowsAdded();
}

std::string OneLogLine(std::string text) {
    // For example, "a\r\nb" becomes "a b".
    std::erase(text, '\r');
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

}  // namespace brivanta::client
