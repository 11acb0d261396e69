/*
 * Tests the server log on a virtual clock that starts two seconds before midnight. OutLog queues
 * entries from any thread, each ShowLog call moves the view in Rows by one entry and hands queued
 * entries to an optional sink, and OutLogToFile or Flush append the queued lines to a per-day file
 * under Log in the temp root. The Ticks helper stands for the engine loop calling these in turn,
 * with 40 ms between calls.
 */
#include "server/engine/ServerLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "TempDir.h"
#include "common/DateTime.h"

namespace brivanta::server {
namespace {

struct ServerLogTest : ::testing::Test {
    test::TempDir dir;
    // 11.12.26 23:59:58 local
    common::TVirtualClock clock{0, *common::EncodeDateTime({2026, 12, 11, 23, 59, 58, 0})};
    // Members are built in declaration order, so the log is created after the clock and the temp
    // dir it is given.
    TServerLog log{clock, dir.Root().string()};

    // One work tick of the engine: a log entry, and the file every fifth tick.
    void Ticks(int count) {
        for (int tick = 0; tick < count; ++tick) {
            log.ShowLog();
            // The file is written on ticks 0, 5, 10 and so on, so the first write comes on the
            // very first tick.
            if (tick % 5 == 0) {
                log.OutLogToFile();
            }
            clock.Advance(40);
        }
    }
};

TEST_F(ServerLogTest, ABurstIsShownOnePerTickAndFiledInOrder) {
    for (int i = 0; i < 100; ++i) {
        log.OutLog("event " + std::to_string(i));
    }
    // With 101 ticks, the start row and all 100 events are shown, one per tick. Rows keeps the
    // newest first and holds 64, so the back is event 99 - 63 = 36. The ticks cross midnight after
    // 50 × 40 ms, but the file holds only the first day's name and 23:59:58 stamps. The stamps are
    // taken at OutLog time, and every OutLog call comes before the first Advance.
    Ticks(101);
    ASSERT_EQ(log.Rows().size(), 64u);
    EXPECT_EQ(log.Rows().front().Text, "event 99");
    EXPECT_EQ(log.Rows().back().Text, "event 36");
    std::string expected;
    for (int i = 0; i < 100; ++i) {
        expected += "11.12.26 23:59:58 event " + std::to_string(i) + "\r\n";
    }
    EXPECT_EQ(test::ReadFileText(dir.Path("Log/s26-12-11.log")), expected);
}

// The sink (stdout when headless) must not lag behind at one line per tick.
TEST_F(ServerLogTest, TheSinkGetsEveryQueuedEntryAtTheNextTick) {
    std::vector<std::string> logged;
    TServerLog sunk(clock, dir.Root().string(),
                    [&](const TLogEntry& entry) { logged.push_back(entry.Text); });
    for (int i = 0; i < 100; ++i) {
        sunk.OutLog("event " + std::to_string(i));
    }
    // ShowLog returns true, and the sink has already received all 100 entries.
    ASSERT_TRUE(sunk.ShowLog());
    ASSERT_EQ(logged.size(), 100u);
    EXPECT_EQ(logged.back(), "event 99");
    EXPECT_EQ(sunk.Rows().front().Text, "event 0");  // the view still moves one per tick
}

// A flood between two ticks (or a log nobody drains) must not grow without
// bound: the newest entries beyond the bound are counted and the count logged.
TEST_F(ServerLogTest, AFullQueueDropsAndCountsWhatDoesNotFit) {
    // The log queue keeps the first kMaxKept entries and drops the 904 newest. It then adds one
    // count line, which gives kMaxKept + 1 lines in the file. The hello list instead keeps the
    // newest kMaxKept, so its front is entry 904.
    const size_t flood = TServerLog::kMaxKept + 904;
    for (size_t i = 0; i < flood; ++i) {
        log.OutLog("event " + std::to_string(i));
        log.AddHello("Connect...10.0.0.1:" + std::to_string(i));
    }
    log.ShowLog();
    ASSERT_TRUE(log.OutLogToFile());
    const std::string file = test::ReadFileText(dir.Path("Log/s26-12-11.log"));
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'),
              static_cast<long>(TServerLog::kMaxKept + 1));
    EXPECT_NE(file.find("event 4095\r\n11.12.26 23:59:58 Log: 904 lines dropped"),
              std::string::npos);

    const auto hello = log.HelloLines();
    ASSERT_EQ(hello.size(), TServerLog::kMaxKept);
    EXPECT_EQ(hello.front(), "Connect...10.0.0.1:904");
    EXPECT_EQ(hello.back(), "Connect...10.0.0.1:" + std::to_string(flood - 1));
}

TEST_F(ServerLogTest, FirstRowIsStartProgramAndNotFiled) {
    ASSERT_EQ(log.Rows().size(), 1u);
    EXPECT_EQ(log.Rows().front().Text, "Start program");
    Ticks(10);
    // The start row alone never creates the Log folder.
    EXPECT_FALSE(std::filesystem::exists(dir.Path("Log")));
}

TEST_F(ServerLogTest, LinesGoToTheFileOfTheirDay) {
    log.OutLog("before midnight");
    // Advancing 3000 ms moves 23:59:58 to 00:00:01 on the next day, so one Flush writes two files.
    clock.Advance(3000);
    log.OutLog("after midnight");
    log.Flush();
    EXPECT_EQ(test::ReadFileText(dir.Path("Log/s26-12-11.log")),
              "11.12.26 23:59:58 before midnight\r\n");
    EXPECT_EQ(test::ReadFileText(dir.Path("Log/s26-12-12.log")),
              "12.12.26 00:00:01 after midnight\r\n");
}

TEST_F(ServerLogTest, AnInstanceFilesUnderItsNameAndRemovesOnlyItsOwnOldFiles) {
    std::filesystem::create_directories(dir.Path("Log"));
    for (const char* old :
         {"Log/s26-12-01.log", "Log/s-north-26-12-01.log", "Log/s-northern-26-12-01.log"}) {
        test::WriteFileText(dir.Path(old), "old\r\n");
    }
    TServerLog north(clock, dir.Root().string(), {}, "north");
    // The file dated 12-01 is ten days older than the clock, which is past a five-day keep. It is
    // removed only when it matches the s-north- name exactly, so s-northern- is left alone.
    north.SetKeepDays(5);
    north.OutLog("north speaks");
    north.Flush();
    EXPECT_EQ(test::ReadFileText(dir.Path("Log/s-north-26-12-11.log")),
              "11.12.26 23:59:58 north speaks\r\n");
    EXPECT_FALSE(std::filesystem::exists(dir.Path("Log/s-north-26-12-01.log")));
    // The files of a server without a name and of another instance stay.
    EXPECT_TRUE(std::filesystem::exists(dir.Path("Log/s26-12-01.log")));
    EXPECT_TRUE(std::filesystem::exists(dir.Path("Log/s-northern-26-12-01.log")));
    EXPECT_FALSE(std::filesystem::exists(dir.Path("Log/s26-12-11.log")));
}

TEST_F(ServerLogTest, TextsAreCutAt192Bytes) {
    log.OutLog(std::string(300, 'x'));
    // 191 bytes plus a two-byte letter make 193 bytes; the whole letter goes, leaving 191.
    log.OutLog(std::string(191, 'x') + "Ж");  // cutting would split the letter
    log.ShowLog();
    log.ShowLog();
    // Rows[1] is the older, 300-byte text, cut to 192 bytes.
    EXPECT_EQ(log.Rows()[1].Text.size(), 192u);
    EXPECT_EQ(log.Rows()[0].Text, std::string(191, 'x'));
}

TEST_F(ServerLogTest, AnUnwritableFolderDropsOnlyThePendingLines) {
    // A regular file named Log stops the folder from being made.
    std::ofstream(dir.Path("Log")) << "a file where the folder should be";
    log.OutLog("lost");
    log.ShowLog();
    EXPECT_FALSE(log.OutLogToFile());
    std::filesystem::remove(dir.Path("Log"));
    log.OutLog("kept");
    log.ShowLog();
    EXPECT_TRUE(log.OutLogToFile());
    EXPECT_EQ(test::ReadFileText(dir.Path("Log/s26-12-11.log")), "11.12.26 23:59:58 kept\r\n");
}

TEST_F(ServerLogTest, FlushWritesWhatIsStillQueuedAtClosing) {
    log.OutLog("stopping");
    log.OutLog("stopped");
    log.Flush();
    EXPECT_EQ(test::ReadFileText(dir.Path("Log/s26-12-11.log")),
              "11.12.26 23:59:58 stopping\r\n11.12.26 23:59:58 stopped\r\n");
}

TEST_F(ServerLogTest, AnyThreadMayLog) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 250; ++i) {
                log.OutLog("thread " + std::to_string(t));
                log.AddHello("Connect..." + std::to_string(t));
            }
        });
    }
    int shown = 0;
    // The main thread drains while the writers still run; 4 × 250 = 1000 entries. After the join,
    // a false ShowLog shows that nothing is left queued.
    while (shown < 1000) {
        if (log.ShowLog()) {
            ++shown;
        }
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(log.HelloLines().size(), 1000u);
    EXPECT_FALSE(log.ShowLog());
}

}  // namespace
}  // namespace brivanta::server
