// The daily log files of an event log: old ones removed, a folder that cannot
// be written said once.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "TempDir.h"
#include "common/DateTime.h"
#include "common/EventLog.h"

namespace brivanta::common {
namespace {

namespace fs = std::filesystem;

// Collects the bare file names of the folder's direct entries. A set makes the comparison ignore
// directory order.
std::set<std::string> FilesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& item : fs::directory_iterator(folder)) {
        names.insert(item.path().filename().string());
    }
    return names;
}

TEST(EventLogFiles, FilesOlderThanTheKeptDaysGoOtherFilesStay) {
    test::TempDir dir;
    const fs::path folder = dir.Root() / "Log";
    fs::create_directories(folder);
    // Dated "s" logs of different ages, mixed with names that do not fit the prefix-date-.log
    // pattern (another extension, another prefix, a trailing .bak). Pruning must leave those
    // alone.
    for (const char* name : {"s26-11-12.log", "s26-11-13.log", "s26-12-01.log", "s25-12-13.log",
                             "notes.txt", "c26-01-01.log", "s26-01-01.log.bak"}) {
        test::WriteFileText((folder / name).string(), "x");
    }
    // The virtual clock is set to 10:00 on 13 December 2026, so every file's age is fixed.
    TVirtualClock clock{0, *EncodeDateTime({2026, 12, 13, 10, 0, 0, 0})};
    TEventLog log(clock,
                  {.fileFolder = folder.string(), .filePrefix = "s", .keepDays = 30, .sink = {}});
    // The write creates today's file s26-12-13.log and removes s26-11-12.log (31 days old) and
    // s25-12-13.log (a year old).
    log.OutLog("Server online");
    log.Flush();
    // 30 days before 13.12.26 is 13.11.26: that day and later are kept.
    EXPECT_EQ(FilesIn(folder),
              (std::set<std::string>{"s26-11-13.log", "s26-12-01.log", "s26-12-13.log", "notes.txt",
                                     "c26-01-01.log", "s26-01-01.log.bak"}));

    // A shorter limit set later the same day applies at the next write; 0
    // keeps every file from then on.
    log.SetKeepDays(5);
    // With 5 kept days, s26-11-13 and s26-12-01 fall before the cutoff and are removed. Today's
    // file and the files that do not match the pattern stay.
    log.OutLog("Server down");
    log.Flush();
    EXPECT_EQ(FilesIn(folder), (std::set<std::string>{"s26-12-13.log", "notes.txt", "c26-01-01.log",
                                                      "s26-01-01.log.bak"}));
    test::WriteFileText((folder / "s20-01-01.log").string(), "x");
    log.SetKeepDays(0);
    // 24 × 3600 × 1000 ms moves the clock one day ahead, to 14.12.26, so this write falls on a new
    // day. The year-2020 file still survives because 0 means no limit.
    clock.Advance(int64_t{24} * 3600 * 1000);
    log.OutLog("Server online");
    log.Flush();
    EXPECT_EQ(FilesIn(folder).count("s20-01-01.log"), 1u);
}

// A plain file named Log blocks creating the folder. Three failed writes must produce exactly one
// "Cannot write" notice through the sink. Once the file is removed, the next write succeeds and
// one recovery notice follows.
TEST(EventLogFiles, AFolderThatCannotBeWrittenIsSaidOnceAndSoIsItsRecovery) {
    test::TempDir dir;
    const fs::path blocked = dir.Root() / "Log";
    test::WriteFileText(blocked.string(), "a file where the folder should be");
    TVirtualClock clock;
    std::vector<std::string> shown;
    TEventLog log(clock, {.fileFolder = blocked.string(),
                          .filePrefix = "s",
                          .keepDays = 0,
                          .sink = [&](const TLogEntry& entry) { shown.push_back(entry.Text); }});
    for (int i = 0; i < 3; ++i) {
        log.OutLog("line " + std::to_string(i));
        // Takes the pending entry and tries to write it. Every try fails while Log is a file.
        log.Take();
        EXPECT_FALSE(log.WriteFile());
    }
    ASSERT_EQ(std::count_if(shown.begin(), shown.end(),
                            [](const std::string& text) {
                                return text.starts_with("Cannot write the log file in ");
                            }),
              1);

    fs::remove(blocked);
    log.OutLog("line 3");
    log.Take();
    EXPECT_TRUE(log.WriteFile());
    // The notices reach the sink and the view, never the file.
    const auto day = clock.NowLocalDays();
    EXPECT_EQ(test::ReadFileText((blocked / ("s" + FormatFileDate(day) + ".log")).string()),
              FormatLogLine({day, "line 3"}) + "\r\n");
    EXPECT_EQ(shown.back(), "Log files are written again to " + blocked.string());
}

}  // namespace
}  // namespace brivanta::common
