// The BrivantaClient program as a user runs it: arguments, exit codes, the
// headless log and status lines, and closing on a signal.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProgram.h"
#include "LoopbackListener.h"
#include "MetricsTextCheck.h"
#include "ProgramAnswer.h"
#include "TempDir.h"
#include "Version.h"
#include "audio/WavWriter.h"
#include "client/ClientTestKit.h"

namespace {

struct Program : brivanta::test::ChildProgram {
    explicit Program(const std::vector<std::string>& args)
        : ChildProgram(BRIVANTA_CLIENT_BINARY, args) {}
};

// Two separate routes lead to exit code 2. An unknown argument prints its own error followed by
// the usage text. A run without --headless and with no display fails with exactly one line, whose
// wording depends on whether the build includes the window.
TEST(BrivantaClientProgram, BadArgumentsAndAMissingDisplayExitWithCode2) {
    Program bogus({"--bogus"});
    EXPECT_EQ(bogus.Wait(), 2);
    EXPECT_NE(bogus.Text().find("unknown argument \"--bogus\""), std::string::npos);
    EXPECT_NE(bogus.Text().find("usage: BrivantaClient"), std::string::npos);

    brivanta::test::TempDir dir;
    std::ofstream(dir.Path("c.ini")) << "[Setting]\nDevice=Virtual null output\nMode=0\n";
    // Unsetting these variables in the test process removes every display the window start could
    // look for; they stay removed for the rest of this process.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        unsetenv(name);
    }
    Program window({"--config", dir.Path("c.ini")});
    EXPECT_EQ(window.Wait(), 2);
    ASSERT_EQ(window.Lines().size(), 1u) << window.Text();
#ifdef BRIVANTA_WITH_GUI
    // rfind(prefix, 0) == 0 is a starts-with test, because a backward search starting at position
    // 0 can only match at 0.
    EXPECT_EQ(window.Lines()[0].rfind("BrivantaClient: no display", 0), 0u) << window.Text();
#else
    EXPECT_EQ(window.Lines()[0].rfind("BrivantaClient: built without its window", 0), 0u)
        << window.Text();
#endif
}

// Version and listing options are expected to answer and exit without the client starting; the
// expected answers are built from the program name, the version text and the one virtual device.
TEST(BrivantaClientProgram, VersionAndListingsAnswerWithoutStarting) {
    brivanta::test::ExpectAnswers(
        BRIVANTA_CLIENT_BINARY,
        brivanta::test::VersionAndListingAnswers("BrivantaClient", brivanta::kVersionText,
                                                 "Virtual null output"));
}

TEST(BrivantaClientProgram, HelpPrintsTheUsageAndExitsWithCode0) {
    for (const char* option : {"--help", "-h"}) {
        Program help({option});
        // Both the long and the short spelling must exit with 0 and put the usage line first.
        EXPECT_EQ(help.Wait(), 0) << option;
        EXPECT_EQ(help.Text().rfind("usage: BrivantaClient [--headless]", 0), 0u) << help.Text();
    }
}

TEST(BrivantaClientProgram, AStoredValueOutOfRangeExitsWithCode2) {
    brivanta::test::TempDir dir;
    // 70000 is above 65535, the largest TCP port, so reading the settings must fail and the
    // message must name the offending key.
    std::ofstream(dir.Path("c.ini")) << "[Setting]\nPort=70000\n";
    Program program({"--headless", "--config", dir.Path("c.ini")});
    EXPECT_EQ(program.Wait(), 2);
    EXPECT_NE(program.Text().find("Port"), std::string::npos) << program.Text();
}

TEST(BrivantaClientProgram, ListsOutputDevicesAndCodecs) {
    Program devices({"--list-devices"});
    EXPECT_EQ(devices.Wait(), 0);
    EXPECT_NE(devices.Text().find("Virtual null output\n"), std::string::npos);
    // The codec listing is computed for the given rate and channel count: 48000 Hz × 1 channel ×
    // 16 bit = 768000 bit/s, shown as 768 kbit/s.
    Program codecs({"--list-codecs", "--rate", "48000", "--channels", "1"});
    EXPECT_EQ(codecs.Wait(), 0);
    EXPECT_NE(codecs.Text().find("PCM\t1\t0\t768 kbit/s, 48000 Hz, Mono, 16 bit"),
              std::string::npos)
        << codecs.Text();
}

TEST(BrivantaClientProgram, HeadlessLogsStatusLinesAndClosesInOrderOnASignal) {
    brivanta::test::TempDir dir;
    std::ofstream(dir.Path("c.ini")) << "[Setting]\nDevice=Virtual null output\nMode=0\n";
    // A 50 ms status interval makes the first status line appear soon after start.
    Program program({"--headless", "--config", dir.Path("c.ini"), "--status-interval", "50"});
    EXPECT_TRUE(program.WaitForLine(R"(^\d\d\.\d\d\.\d\d \d\d:\d\d:\d\d Client ready$)"));
    // Before any connection the status reports state stop, nothing buffered and next_seq -1.
    EXPECT_TRUE(program.WaitForLine(
        R"(^status \{"state":"stop","buffered":0\.000,"correction":0,"next_seq":-1,"connects":0,)"));
    // SIGTERM must end the program in order with exit code 0, not kill it.
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 0);
    std::vector<std::string> log;
    for (const auto& line : program.Lines()) {
        // Every line not starting with "status " is a log line.
        if (line.rfind("status ", 0) != 0) {
            // The timestamp prefix is "dd.dd.dd dd:dd:dd " (8 + 1 + 8 + 1 = 18 characters), so
            // substr(18) leaves only the message.
            log.push_back(line.substr(18));
        }
    }
    // Both the start and the close are checked as one exact sequence; any extra, missing or
    // reordered log line fails the test.
    EXPECT_EQ(log,
              (std::vector<std::string>{"Start program", "Read settings", "Prepare output devices",
                                        "Client ready", "Stop client", "Finish"}));
}

// A client that finds no server plays its fallback file, and its status line
// says so; a file that cannot be opened is one log line with the reason, and
// the client runs on without it until the settings are read again.
TEST(BrivantaClientProgram, HeadlessPlaysTheFallbackFileWhileNoServerAnswers) {
    brivanta::test::TempDir dir;
    const std::string file = dir.Path("station-id.wav");
    brivanta::audio::TWavWriter writer;
    std::string error;
    // 44100 interleaved stereo samples at 44100 Hz make 22050 frames, which is half a second.
    ASSERT_TRUE(writer.Create(file, 44100, 2, error)) << error;
    const std::vector<int16_t> level(44100, 4000);  // half a second, stereo
    ASSERT_TRUE(writer.Append(level.data(), level.size()));
    // The settings text ends with "FallbackFile=", so each ini file appends its own path. The port
    // from ClosedPort keeps the client from ever getting online.
    const std::string settings =
        "[Setting]\nDevice=Virtual null output\nMode=1\nIP=127.0.0.1\nPort=" +
        std::to_string(brivanta::client::testkit::ClosedPort()) + "\nFallbackFile=";

    std::ofstream(dir.Path("missing.ini")) << settings << dir.Path("missing.wav") << "\n";
    std::ofstream(dir.Path("playing.ini")) << settings << file << "\n";
    // Both clients run at the same time: one with a file that does not exist and one with a file
    // that does.
    Program missing({"--headless", "--config", dir.Path("missing.ini"), "--status-interval", "50"});
    Program playing({"--headless", "--config", dir.Path("playing.ini"), "--status-interval", "50"});
    EXPECT_TRUE(playing.WaitForLine(R"(^\d\d\.\d\d\.\d\d \d\d:\d\d:\d\d Fallback on$)"));
    EXPECT_TRUE(playing.WaitForLine(R"(^status \{.*"fallback":true)"));
    EXPECT_TRUE(missing.WaitForLine("Fallback file failed: " + dir.Path("missing.wav") +
                                    ": No such file or directory$"));
    EXPECT_TRUE(missing.WaitForLine(R"(^status \{.*"fallback":false)"));
    // A file that fails to open must never lead to "Fallback on".
    EXPECT_EQ(missing.Text().find("Fallback on"), std::string::npos) << missing.Text();

    // Once the file is there, reading the settings again tries it again.
    std::filesystem::copy_file(file, dir.Path("missing.wav"));
    // SIGHUP makes the client read its settings again, so the file copied in just before is now
    // found.
    missing.Signal(SIGHUP);
    EXPECT_TRUE(missing.WaitForLine("Fallback on$"));
    for (Program* program : {&playing, &missing}) {
        program->Signal(SIGTERM);
        EXPECT_EQ(program->Wait(), 0);
    }
    // Closing a client that is playing its fallback also logs the fallback stopping.
    EXPECT_NE(playing.Text().find("Fallback off"), std::string::npos) << "at the close";
}

// With [Http] Port set the client answers scrapers on its own port; a second
// client whose port is taken says so in one line and runs on.
TEST(BrivantaClientProgram, HeadlessServesItsStatusPortAndRunsOnWithoutIt) {
    brivanta::test::TempDir dir;
    // Both settings files name the same status port, so only the first client can bind it, and the
    // second must report the failure and keep running.
    const uint16_t statusPort = brivanta::test::FreePort();
    const std::string settings =
        "[Setting]\nDevice=Virtual null output\nMode=1\nIP=127.0.0.1\nPort=" +
        std::to_string(brivanta::client::testkit::ClosedPort()) +
        "\n[Http]\nPort=" + std::to_string(statusPort) + "\n";
    std::ofstream(dir.Path("a.ini")) << settings;
    std::ofstream(dir.Path("b.ini")) << settings;
    Program first({"--headless", "--config", dir.Path("a.ini")});
    ASSERT_TRUE(first.WaitForLine("Status port 127.0.0.1:" + std::to_string(statusPort) +
                                  ": GET /status.json, /metrics$"))
        << first.Text();
    Program second({"--headless", "--config", dir.Path("b.ini"), "--status-interval", "50"});
    EXPECT_TRUE(second.WaitForLine("Status port 127.0.0.1:" + std::to_string(statusPort) +
                                   " not opened: Address already in use; the client streams on "
                                   "without it$"));
    // The second client keeps cycling: its status lines still arrive, in state connect or offline.
    EXPECT_TRUE(second.WaitForLine(R"re(^status \{"state":"(connect|offline)")re"));

    const std::string base = "http://127.0.0.1:" + std::to_string(statusPort);
    // Scraping the port with curl checks that the running client's port really answers;
    // CheckMetricsText returns an empty string when the text passes.
    brivanta::test::ChildProgram metrics("/usr/bin/curl",
                                         {"-sS", "--max-time", "10", base + "/metrics"});
    ASSERT_EQ(metrics.Wait(), 0) << metrics.Text();
    EXPECT_EQ(brivanta::test::CheckMetricsText(metrics.Text()), "") << metrics.Text();
    EXPECT_NE(metrics.Text().find("brivanta_client_path_up{path=\"1\",server=\"127.0.0.1:"),
              std::string::npos)
        << metrics.Text();
    brivanta::test::ChildProgram status("/usr/bin/curl",
                                        {"-sS", "--max-time", "10", base + "/status.json"});
    ASSERT_EQ(status.Wait(), 0);
    EXPECT_EQ(status.Text().rfind("{\"state\":", 0), 0u) << status.Text();
    for (Program* program : {&first, &second}) {
        program->Signal(SIGTERM);
        EXPECT_EQ(program->Wait(), 0);
    }
}

TEST(BrivantaClientProgram, OneClientRunsPerSettingsFileAndASecondStartAsksItToShowItself) {
    brivanta::test::TempDir dir;
    // The third argument 1 overwrites any existing value, so the single-instance link lives in
    // this test's own folder and does not meet other clients.
    setenv("XDG_RUNTIME_DIR", dir.Root().c_str(), 1);  // a link folder of the test's own
    for (const char* name : {"a.ini", "b.ini"}) {
        std::ofstream(dir.Path(name)) << "[Setting]\nDevice=Virtual null output\nMode=0\n";
    }
    Program first({"--headless", "--config", dir.Path("a.ini")});
    ASSERT_TRUE(first.WaitForLine("Client ready$"));

    Program second({"--headless", "--config", dir.Path("a.ini")});
    // A second start with the same settings file exits with 1 and names the first process. The
    // first process must then log the request to show its window.
    EXPECT_EQ(second.Wait(), 1);
    EXPECT_NE(second.Text().find("a client with the settings file " + dir.Path("a.ini") +
                                 " already runs (process " + std::to_string(first.Pid()) +
                                 "); it was asked to show its window"),
              std::string::npos)
        << second.Text();
    EXPECT_TRUE(first.WaitForLine("Asked to show the window$"));

    // A different settings file is not covered by the single-instance check, so this client starts
    // normally.
    Program other({"--headless", "--config", dir.Path("b.ini")});  // other settings: runs beside
    EXPECT_TRUE(other.WaitForLine("Client ready$"));
    for (Program* program : {&first, &other}) {
        program->Signal(SIGTERM);
        EXPECT_EQ(program->Wait(), 0);
    }
}

// The nice value of one thread of a process, from /proc.
int NiceOf(pid_t pid, pid_t thread) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/task/" + std::to_string(thread) +
                       "/stat");
    // The whole stat file is read into one string.
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The fields after the command name, which ends with the last ')'.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    // Each pass reads one field, n = 3 to 19, so the loop stops with field 19 held in `field`.
    for (int n = 3; n <= 19 && fields >> field; ++n) {
    }
    return std::stoi(field);  // field 19: nice
}

TEST(BrivantaClientProgram, RunsInTheHighPriorityClassWithItsCycleOneStepAbove) {
    // Setting a negative nice value needs root, so without an effective uid of 0 the test is
    // skipped instead of failing.
    if (geteuid() != 0) {
        GTEST_SKIP() << "raising priorities needs the privilege";
    }
    brivanta::test::TempDir dir;
    std::ofstream(dir.Path("c.ini")) << "[Setting]\nDevice=Virtual null output\nMode=0\n";
    Program program({"--headless", "--config", dir.Path("c.ini")});
    ASSERT_TRUE(program.WaitForLine("Client ready$"));
    // Headless, the main thread runs the cycle.
    EXPECT_EQ(NiceOf(program.Pid(), program.Pid()), -11);
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 0);
}

}  // namespace
