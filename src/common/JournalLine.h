#pragma once

#include <string>

#include "common/EventLog.h"

namespace brivanta::common {

// Log lines for the systemd journal. Under systemd a service's stdout is
// connected to the journal, which stamps every line with its own time and
// reads a "<N>" prefix as the line's priority (syslog levels: 3 error,
// 4 warning, 6 info).

// The syslog priority of a log text: errors, then warnings (a connection
// cancelled or lost, settings not taken, something that cannot be done),
// then information.
int JournalPriority(const std::string& text);
// "<N>text", without the program's own time stamp.
std::string JournalLine(const TLogEntry& entry);
// Whether fd is the stream JOURNAL_STREAM ("device:inode") names; systemd sets
// it for a service whose output goes to the journal.
bool IsJournalStream(int fd, const std::string& journalStream);

// The line stdout gets for an entry: the journal's form when stdout is the
// journal, else "dd.mm.yy hh:nn:ss text".
class TStdoutLogFormat {
  public:
    TStdoutLogFormat();
    std::string operator()(const TLogEntry& entry) const;

  private:
    bool journal_;
};

}  // namespace brivanta::common
