/*
 * Checks two journal helpers. JournalLine turns a log entry into a line that starts with a <N>
 * priority picked from the message text: 3 for the Error texts, 4 for Cancel, Disconnect and
 * Settings not reloaded, and 6 for Server online. IsJournalStream matches a descriptor against a
 * device:inode text.
 */
#include "common/JournalLine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

using namespace brivanta::common;

TEST(JournalLine, CarriesThePriorityAndNoTimeStamp) {
    const struct {
        const char* text;
        const char* line;
    } cases[] = {
        {"Error apply codec", "<3>Error apply codec"},
        {"Error: Connection refused (10.0.0.2:2102)",
         "<3>Error: Connection refused (10.0.0.2:2102)"},
        {"Cancel: 10.0.0.7:51000 stopped reading", "<4>Cancel: 10.0.0.7:51000 stopped reading"},
        {"Disconnect from server", "<4>Disconnect from server"},
        {"Settings not reloaded: Port=x", "<4>Settings not reloaded: Port=x"},
        {"Server online", "<6>Server online"},
    };
    for (const auto& c : cases) {
        // The time stamp 45000.5 is passed in but never appears in the line; only the <N> prefix
        // is put before the text.
        EXPECT_EQ(JournalLine(TLogEntry{45000.5, c.text}), c.line);
    }
}

TEST(JournalLine, StdoutIsTheJournalOnlyWhenJournalStreamNamesIt) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    struct stat status {};
    ASSERT_EQ(fstat(fds[1], &status), 0);
    // Builds the decimal device:inode pair from the pipe end's own fstat result, the one text
    // IsJournalStream must accept.
    const std::string named = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
    EXPECT_TRUE(IsJournalStream(fds[1], named));
    // An inode off by one, an empty text, a text without a colon, one without a device and one
    // with bytes after a correct pair must all be refused.
    for (const std::string& other :
         {std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino + 1), std::string(""),
          std::string("12"), std::string(":5"), named + "x"}) {
        EXPECT_FALSE(IsJournalStream(fds[1], other)) << other;
    }
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
