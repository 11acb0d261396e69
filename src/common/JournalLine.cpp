/*
 * Formats log entries for stdout. A journal line carries a syslog priority taken from the text's
 * opening words. TStdoutLogFormat decides once, at construction, whether stdout is the journal
 * stream named by JOURNAL_STREAM, and picks that form or FormatLogLine for every entry.
 */
#include "common/JournalLine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace brivanta::common {

namespace {

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

int JournalPriority(const std::string& text) {
    if (StartsWith(text, "Error")) {
        return 3;
    }
    // Case-sensitive prefixes, checked only after "Error"; any other text is information (6).
    for (const char* warning : {"Cancel", "Disconnect", "Settings not", "Cannot", "Warning"}) {
        if (StartsWith(text, warning)) {
            return 4;
        }
    }
    return 6;
}

std::string JournalLine(const TLogEntry& entry) {
    return "<" + std::to_string(JournalPriority(entry.Text)) + ">" + entry.Text;
}

bool IsJournalStream(int fd, const std::string& journalStream) {
    const auto colon = journalStream.find(':');
    struct stat status {};
    if (colon == std::string::npos || fstat(fd, &status) != 0) {
        return false;
    }
    char* end = nullptr;
    // The device number must run exactly up to the colon and the inode to the end of the text.
    // "8:1234" matches only an fd whose st_dev is 8 and st_ino is 1234.
    const auto device = std::strtoull(journalStream.c_str(), &end, 10);
    if (end != journalStream.c_str() + colon) {
        return false;
    }
    const char* inodeText = journalStream.c_str() + colon + 1;
    const auto inode = std::strtoull(inodeText, &end, 10);
    return end != inodeText && *end == '\0' && device == status.st_dev && inode == status.st_ino;
}

TStdoutLogFormat::TStdoutLogFormat() {
    // Checked once, so a later change to stdout or to the environment does not switch the format.
    const char* stream = std::getenv("JOURNAL_STREAM");
    journal_ = stream != nullptr && IsJournalStream(STDOUT_FILENO, stream);
}

std::string TStdoutLogFormat::operator()(const TLogEntry& entry) const {
    return journal_ ? JournalLine(entry) : FormatLogLine(entry);
}

}  // namespace brivanta::common
