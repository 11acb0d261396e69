// The BrivantaServer program as a user or a service manager runs it.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "ChildProgram.h"
#include "TempDir.h"

namespace {

struct Program : brivanta::test::ChildProgram {
    explicit Program(const std::vector<std::string>& args)
        : ChildProgram(BRIVANTA_SERVER_BINARY, args) {}
};

TEST(BrivantaServerProgram, HelpPrintsTheUsageAndExitsWithCode0) {
    for (const char* option : {"--help", "-h"}) {
        Program help({option});
        EXPECT_EQ(help.Wait(), 0) << option;
        EXPECT_EQ(help.Text().rfind("usage: BrivantaServer [--headless]", 0), 0u) << help.Text();
    }
}

// Under a service manager stdout is a pipe: a line must arrive while the
// server runs, not when it exits. Here the start-up waits for a codec the
// catalogue lacks, the case where lines used to stay queued.
TEST(BrivantaServerProgram, HeadlessLinesReachAPipeWhileTheServerRuns) {
    brivanta::test::TempDir dir;
    brivanta::test::WriteFileText(dir.Path("s.ini"),
                                  "[setting]\nDevice=Virtual silence\nPort=0\nAuto=1\n"
                                  "[Codec]\nDriver=PCM\nTag=1\nFormatIndex=99999\n");
    Program program({"--headless", "--config", dir.Path("s.ini"), "--status-interval", "50"});
    EXPECT_TRUE(
        program.WaitForLine(R"(^\d\d\.\d\d\.\d\d \d\d:\d\d:\d\d Error: Error apply codec$)"))
        << program.Text();
    EXPECT_TRUE(
        program.WaitForLine(R"(^status \{"state":"down","listeners":0,"queue":0,"seq":0\}$)"))
        << program.Text();
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 0);
}

// The soft limit of open descriptors of a running process, from /proc.
long OpenFilesLimit(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(limits, line)) {
        if (line.rfind("Max open files", 0) == 0) {
            return std::atol(line.c_str() + 26);
        }
    }
    return -1;
}

TEST(BrivantaServerProgram, RaisesItsDescriptorLimitForAFullTableOfListeners) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < 5120) {
        GTEST_SKIP() << "the hard limit is below what a full table needs";
    }
    brivanta::test::TempDir dir;
    brivanta::test::WriteFileText(dir.Path("s.ini"), "[setting]\nDevice=Virtual silence\n");
    Program program({"--headless", "--config", dir.Path("s.ini")});
    ASSERT_TRUE(program.WaitForLine("Read settings$"));
    EXPECT_GE(OpenFilesLimit(program.Pid()), 5120);
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 0);
}

}  // namespace
