// The alarm command with a real script that takes its time, so that changes
// queue up behind it.

#include "common/AlarmCommand.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "TempDir.h"
#include "protocol/StreamTestKit.h"

namespace brivanta::common {
namespace {

struct AlarmCommandTest : ::testing::Test {
    test::TempDir dir;
    testkit::LogSink reports;
    const std::string out = dir.Path("calls.txt");

    // A script that notes "<name> <raised|cleared>" and then takes 0.2 s.
    std::string SlowScript() {
        const std::string path = dir.Path("alarm.sh");
        test::WriteFileText(path, "#!/bin/sh\necho \"$1 $2\" >> '" + out + "'\nsleep 0.2\n");
        chmod(path.c_str(), 0755);
        return path;
    }
    std::vector<std::string> Calls() const {
        std::vector<std::string> calls;
        std::istringstream lines(test::ReadFileText(out));
        for (std::string line; std::getline(lines, line);) {
            calls.push_back(line);
        }
        return calls;
    }
    // The last call the script had for the alarm `name`; empty when none.
    std::string LastCallOf(const std::string& name) const {
        std::string last;
        for (const std::string& call : Calls()) {
            last = call.starts_with(name + " ") ? call : last;
        }
        return last;
    }
};

// A silence alarm that flaps faster than its script runs: the script's last
// call for it is its last change, and another alarm's raise, announced while
// many of the flaps wait, still runs.
TEST_F(AlarmCommandTest, AFlappingAlarmEndsAtItsLatestChangeAndLosesNoOtherAlarm) {
    TAlarmCommand command(reports.Writer());
    command.SetProgram(SlowScript());
    for (int change = 1; change <= 22; ++change) {
        command.Announce({"input_silent", change % 2 == 1, "flap " + std::to_string(change)});
        if (change == 20) {
            command.Announce({"stream_output_down", true, "no port open"});
        }
    }
    EXPECT_TRUE(testkit::WaitUntil([&] {
        return LastCallOf("input_silent") == "input_silent cleared" &&
               LastCallOf("stream_output_down") == "stream_output_down raised";
    })) << test::ReadFileText(out);
    EXPECT_EQ(reports.Lines(), std::vector<std::string>{});
}

}  // namespace
}  // namespace brivanta::common
