// The command runner with real scripts in a temporary folder.

#include "common/CommandRunner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "TempDir.h"
#include "protocol/StreamTestKit.h"

namespace brivanta::common {
namespace {

using testkit::WaitUntil;

struct CommandRunnerTest : ::testing::Test {
    test::TempDir dir;
    testkit::LogSink reports;

    // An executable shell script in the folder, named `name`.
    std::string Script(const std::string& name, const std::string& body) {
        const std::string path = dir.Path(name);
        test::WriteFileText(path, "#!/bin/sh\n" + body);
        chmod(path.c_str(), 0755);
        return path;
    }
    bool Exists(const std::string& name) const { return std::filesystem::exists(dir.Path(name)); }
    bool Reported(const std::string& line) {
        return reports.WaitForMatch([&](const std::string& seen) { return seen == line; });
    }
};

TEST_F(CommandRunnerTest, ArgumentsArriveAsGivenWithoutAShell) {
    const std::string out = dir.Path("args.txt");
    const std::string script =
        Script("print args.sh", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > '" + out +
                                    "'\ntouch '" + dir.Path("done") + "'\n");
    const std::vector<std::string> args = {
        "link_down", "raised", "no path \"online\" for 2 s; it's $HOME `id` * | > x", "", "a\tb"};
    TCommandRunner runner("Alarm command", reports.Writer(), {});
    std::vector<std::string> argv = {script};
    argv.insert(argv.end(), args.begin(), args.end());
    runner.Run(argv, "link_down raised");
    ASSERT_TRUE(WaitUntil([&] { return Exists("done"); }));
    std::string expected;
    for (const std::string& arg : args) {
        expected += "[" + arg + "]\n";
    }
    EXPECT_EQ(test::ReadFileText(out), expected);
    EXPECT_TRUE(reports.Lines().empty());  // a success is not reported
}

// Each command fails in its own way and is reported with its label.
TEST_F(CommandRunnerTest, EveryFailureIsReportedWithTheCommandsLabel) {
    struct Case {
        std::string body;  // empty: the program does not exist
        std::string line;
    };
    const Case cases[] = {
        {"", "Alarm command cannot start: " + dir.Path("missing.sh") +
                 ": No such file or directory (case 0)"},
        {"exit 3\n", "Alarm command exited with code 3 (case 1)"},
        {"kill -TERM $$\n", "Alarm command ended by signal 15 (case 2)"},
        {"sleep 30\n", "Alarm command killed after 0.3 s (case 3)"},
    };
    TCommandRunner runner("Alarm command", reports.Writer(), {300, 5, 16});
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string path = cases[i].body.empty()
                                     ? dir.Path("missing.sh")
                                     : Script("case" + std::to_string(i), cases[i].body);
        runner.Run({path, "x"}, "case " + std::to_string(i));
    }
    for (const Case& c : cases) {
        EXPECT_TRUE(Reported(c.line)) << c.line;
    }
    EXPECT_EQ(reports.Lines().size(), std::size(cases));
}

// The caller goes on while the command runs: the command waits for a file
// that the test writes only after Run has returned.
// What the command started is killed with it: the whole process group.
TEST_F(CommandRunnerTest, AKillOnTimeOutReachesWhatTheCommandStarted) {
    const std::string script =
        Script("group.sh", "sleep 30 &\necho $! > '" + dir.Path("pid") + "'\nwait\n");
    TCommandRunner runner("Alarm command", reports.Writer(), {300, 3, 16});
    runner.Run({script}, "group");
    ASSERT_TRUE(Reported("Alarm command killed after 0.3 s (group)"));
    const int pid = std::stoi(test::ReadFileText(dir.Path("pid")));
    const std::string statFile = "/proc/" + std::to_string(pid) + "/stat";
    // Gone, or a zombie its new parent has not reaped yet.
    EXPECT_TRUE(WaitUntil([&] {
        const std::string text = test::ReadFileText(statFile);
        return text.empty() || text.find(") Z ") != std::string::npos;
    }));
}

TEST_F(CommandRunnerTest, RunReturnsWhileTheCommandStillRuns) {
    const std::string script = Script(
        "wait.sh", "touch '" + dir.Path("started") + "'\ni=0\nwhile [ ! -e '" + dir.Path("go") +
                       "' ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); "
                       "done\n[ -e '" +
                       dir.Path("go") + "' ] && touch '" + dir.Path("saw go") + "'\n");
    TCommandRunner runner("Alarm command", reports.Writer(), {});
    runner.Run({script}, "wait");
    test::WriteFileText(dir.Path("go"), "");
    EXPECT_TRUE(WaitUntil([&] { return Exists("saw go"); }));
}

// The commands of one key run one after another in the order queued, so a
// clear never overtakes its raise, and of those that wait behind the running
// one only the latest runs; another key runs beside them.
TEST_F(CommandRunnerTest, CommandsOfOneKeyRunOneAfterAnotherUpToTheLatest) {
    const std::string out = dir.Path("order.txt");
    const std::string script =
        Script("order.sh",
               "echo \"$1 start\" >> '" + out + "'\nsleep 0.1\necho \"$1 end\" >> '" + out + "'\n");
    TCommandRunner runner("Alarm command", reports.Writer(), {});
    runner.Run({script, "a1"}, "a1", "a");
    ASSERT_TRUE(WaitUntil([&] { return !test::ReadFileText(out).empty(); }));
    for (const char* name : {"a2", "a3"}) {
        runner.Run({script, name}, name, "a");
    }
    runner.Run({script, "b1"}, "b1", "b");
    ASSERT_TRUE(WaitUntil([&] {
        const std::string text = test::ReadFileText(out);
        return std::count(text.begin(), text.end(), '\n') == 6;
    }));
    std::string ofA;
    for (std::istringstream lines(test::ReadFileText(out)); !lines.eof();) {
        std::string line;
        std::getline(lines, line);
        ofA += line.starts_with("a") ? line + "," : "";
    }
    EXPECT_EQ(ofA, "a1 start,a1 end,a3 start,a3 end,");
    EXPECT_TRUE(reports.Lines().empty());
}

TEST_F(CommandRunnerTest, BeyondTheRunningAndTheWaitingCommandsOneIsDropped) {
    const std::string script = Script("hold.sh", "touch \"$1\"\nwhile [ ! -e '" + dir.Path("go") +
                                                     "' ]; do sleep 0.02; "
                                                     "done\n");
    TCommandRunner runner("Alarm command", reports.Writer(), {10000, 1, 1});
    runner.Run({script, dir.Path("first")}, "first");
    ASSERT_TRUE(WaitUntil([&] { return Exists("first"); }));  // running, none waits
    runner.Run({script, dir.Path("second")}, "second");       // waits its turn
    runner.Run({script, dir.Path("third")}, "third");
    EXPECT_TRUE(Reported("Alarm command dropped, 1 waiting (third)"));
    test::WriteFileText(dir.Path("go"), "");
    EXPECT_TRUE(WaitUntil([&] { return Exists("second"); }));
    EXPECT_FALSE(Exists("third"));
}

TEST_F(CommandRunnerTest, ClosingEndsACommandThatStillRuns) {
    const std::string script = Script("long.sh", "touch \"$1\"\nsleep 30\n");
    {
        TCommandRunner runner("Alarm command", reports.Writer(), {});
        runner.Run({script, dir.Path("started")}, "long");
        ASSERT_TRUE(WaitUntil([&] { return Exists("started"); }));
    }  // returns without waiting the 30 s
    EXPECT_TRUE(reports.Lines().empty());
}

TEST_F(CommandRunnerTest, AProblemNamesWhyAPathIsNoCommand) {
    const std::string script = Script("ok.sh", "exit 0\n");
    const std::string plain = dir.Path("plain.txt");
    test::WriteFileText(plain, "text");
    EXPECT_EQ(CommandProblem(script), "");
    EXPECT_EQ(CommandProblem(plain), "not executable");
    EXPECT_EQ(CommandProblem(dir.Root().string()), "not a file");
    EXPECT_EQ(CommandProblem(dir.Path("missing")), "no such file");
}

}  // namespace
}  // namespace brivanta::common
