// The BrivantaServer program as a user or a service manager runs it.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "ChildProgram.h"
#include "LoopbackListener.h"
#include "MetricsTextCheck.h"
#include "ProgramAnswer.h"
#include "TempDir.h"
#include "Version.h"
#include "audio/CodecTone.h"
#include "common/TcpSocket.h"

namespace {

struct Program : brivanta::test::ChildProgram {
    explicit Program(const std::vector<std::string>& args)
        : ChildProgram(BRIVANTA_SERVER_BINARY, args) {}
};

// The version text and the device listing, which names the "Virtual tone" device, are checked with
// the shared answer helpers; these options answer and exit without starting the server.
TEST(BrivantaServerProgram, VersionAndListingsAnswerWithoutStarting) {
    brivanta::test::ExpectAnswers(BRIVANTA_SERVER_BINARY,
                                  brivanta::test::VersionAndListingAnswers(
                                      "BrivantaServer", brivanta::kVersionText, "Virtual tone"));
}

TEST(BrivantaServerProgram, HelpPrintsTheUsageAndExitsWithCode0) {
    // Both the long and the short form must exit with 0 and print output that begins with the
    // usage line; rfind at position 0 tests for a prefix.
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
    // The PCM format index 99999 is one the catalogue lacks, so the start-up keeps failing at the
    // codec step and the server stays down while it prints lines.
    brivanta::test::WriteFileText(dir.Path("s.ini"),
                                  "[setting]\nDevice=Virtual silence\nPort=0\nAuto=1\n"
                                  "[Codec]\nDriver=PCM\nTag=1\nFormatIndex=99999\n");
    // A status line every 50 ms makes a second line appear soon while the server keeps running.
    Program program({"--headless", "--config", dir.Path("s.ini"), "--status-interval", "50"});
    // The error line carries a date and time prefix of the form dd.dd.dd hh:mm:ss; seeing it
    // before exit proves the pipe output is not held back.
    EXPECT_TRUE(
        program.WaitForLine(R"(^\d\d\.\d\d\.\d\d \d\d:\d\d:\d\d Error: Error apply codec$)"))
        << program.Text();
    EXPECT_TRUE(program.WaitForLine(
        R"(^status \{"state":"down","listeners":0,"queue":0,"seq":0,"alarms":\[\]\}$)"))
        << program.Text();
    // SIGTERM is the service manager's way to stop; the server must end with exit code 0.
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 0);
}

// The soft limit of open descriptors of a running process, from /proc.
long OpenFilesLimit(pid_t pid) {
    // Each row of /proc/<pid>/limits names the limit and then its soft value starting at column
    // 26; atol skips the padding and reads the digits, giving 0 for "unlimited".
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(limits, line)) {
        if (line.rfind("Max open files", 0) == 0) {
            return std::atol(line.c_str() + 26);
        }
    }
    // No "Max open files" row, or an unreadable file, gives -1, which fails the comparison in the
    // caller.
    return -1;
}

TEST(BrivantaServerProgram, RaisesItsDescriptorLimitForAFullTableOfListeners) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // A process cannot raise its soft limit above the hard one, so below 5120 the check could
    // never pass and the test is skipped.
    if (limit.rlim_max < 5120) {
        GTEST_SKIP() << "the hard limit is below what a full table needs";
    }
    brivanta::test::TempDir dir;
    brivanta::test::WriteFileText(dir.Path("s.ini"), "[setting]\nDevice=Virtual silence\n");
    Program program({"--headless", "--config", dir.Path("s.ini")});
    // The limit is read only after the settings line appears, so the start-up that raises it has
    // already run.
    ASSERT_TRUE(program.WaitForLine("Read settings$"));
    // 5120 open descriptors is the bar this test sets for a full table of listeners.
    EXPECT_GE(OpenFilesLimit(program.Pid()), 5120);
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 0);
}

// What curl fetches from url, or "" when it fails.
std::string Fetch(const std::string& url) {
    // -sS keeps curl quiet except for errors, and --max-time 10 bounds a hung server; any non-zero
    // exit makes Fetch return "".
    brivanta::test::ChildProgram curl("/usr/bin/curl", {"-sS", "--max-time", "10", url});
    return curl.Wait() == 0 ? curl.Text() : "";
}

// The virtual tone streamed as MP3 reaches a standard player over the HTTP
// port, which also reports status and metrics.
TEST(BrivantaServerProgram, HttpPortServesPlayersStatusAndMetrics) {
    brivanta::test::TempDir dir;
    // The HTTP port must be fixed in advance because players connect to it from outside, while the
    // stream port stays 0 and is not used here.
    const uint16_t httpPort = brivanta::test::FreePort();
    brivanta::test::WriteFileText(dir.Path("s.ini"),
                                  "[setting]\nName=Studio A\nDevice=Virtual tone\nPort=0\nAuto=1\n"
                                  "[Codec]\nDriver=MPEG Layer-3 (LAME)\nTag=85\nFormatIndex=11\n"
                                  "[Http]\nPort=" +
                                      std::to_string(httpPort) + "\nMount=/live\n");
    Program program({"--headless", "--config", dir.Path("s.ini")});
    // The log line naming the mount means the HTTP port is listening before ffmpeg connects.
    ASSERT_TRUE(program.WaitForLine("HTTP port " + std::to_string(httpPort) + ": GET /live$"))
        << program.Text();
    const std::string base = "http://127.0.0.1:" + std::to_string(httpPort);

    const std::string out = dir.Path("heard.raw");
    // ffmpeg reads 2 s of the mount and writes raw 16-bit little-endian mono at 44100 Hz;
    // -rw_timeout is in microseconds, so 30000000 allows 30 s of network stall.
    brivanta::test::ChildProgram player(
        "/usr/bin/ffmpeg",
        {"-v", "error", "-nostdin", "-rw_timeout", "30000000", "-i", base + "/live", "-t", "2",
         "-f", "s16le", "-ac", "1", "-ar", "44100", "-y", out});
    ASSERT_EQ(player.Wait(), 0) << player.Text();
    const std::string heard = brivanta::test::ReadFileText(out);
    const auto samples =
        brivanta::audio::test::Channel(std::vector<uint8_t>(heard.begin(), heard.end()), 1, 0);
    // More than 44100 samples means more than one second of audio was heard.
    ASSERT_GT(samples.size(), 44100u);
    const auto measure =
        brivanta::audio::test::MeasureTone(samples, 44100, 11025, samples.size() - 4410);
    // The virtual tone must arrive as 1000 Hz within 2 Hz at -12 dB within 1.5 dB after MP3
    // encoding and decoding.
    EXPECT_NEAR(measure.frequencyHz, 1000.0, 2.0);
    EXPECT_NEAR(measure.levelDb, -12.0, 1.5);

    const std::string status = Fetch(base + "/status.json");
    EXPECT_NE(status.find("\"state\":\"online\",\"codec\":{\"driver\":\"MPEG Layer-3 (LAME)\""),
              std::string::npos)
        << status;
    const std::string metrics = Fetch(base + "/metrics");
    // CheckMetricsText returns an empty string for well-formed exposition text and a description
    // otherwise.
    EXPECT_EQ(brivanta::test::CheckMetricsText(metrics), "") << metrics;
    EXPECT_NE(metrics.find("brivanta_sent_bytes_total{kind=\"http\"} "), std::string::npos);
    // Every alarm of the server, none raised; no Icecast output.
    EXPECT_NE(status.find(",\"alarms\":[],\"icecast\":{\"state\":\"off\""), std::string::npos)
        << status;
    EXPECT_NE(metrics.find("brivanta_icecast_up 0\n"), std::string::npos);
    // Each alarm is exported even when not raised, with value 0, so a scraper always sees the
    // series.
    EXPECT_NE(metrics.find("brivanta_alarm{name=\"input_device_lost\"} 0\n"), std::string::npos);
    EXPECT_NE(metrics.find("brivanta_alarm{name=\"stream_output_down\"} 0\n"), std::string::npos);
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 0);
}

// A server that is not streaming (Auto=0) answers monitoring on its HTTP
// port, brivanta_up 0, and players with 503.
TEST(BrivantaServerProgram, HttpPortAnswersStatusWhileTheStreamIsStopped) {
    brivanta::test::TempDir dir;
    const uint16_t httpPort = brivanta::test::FreePort();
    // Auto=0 leaves the stream stopped, but the HTTP port is still opened for monitoring.
    brivanta::test::WriteFileText(dir.Path("s.ini"),
                                  "[setting]\nDevice=Virtual tone\nPort=0\nAuto=0\n"
                                  "[Codec]\nDriver=MPEG Layer-3 (LAME)\nTag=85\nFormatIndex=11\n"
                                  "[Http]\nPort=" +
                                      std::to_string(httpPort) + "\nMount=/live\n");
    Program program({"--headless", "--config", dir.Path("s.ini")});
    ASSERT_TRUE(program.WaitForLine("Ready, not streaming until started")) << program.Text();
    const std::string base = "http://127.0.0.1:" + std::to_string(httpPort);
    const std::string metrics = Fetch(base + "/metrics");
    EXPECT_EQ(brivanta::test::CheckMetricsText(metrics), "") << metrics;
    // brivanta_up 0 is how monitoring sees a server that runs but does not stream.
    EXPECT_NE(metrics.find("brivanta_up 0\n"), std::string::npos) << metrics;
    EXPECT_EQ(Fetch(base + "/status.json").rfind("{\"state\":\"offline\"", 0), 0u);
    // -o /dev/null drops the body and -w prints only the status code, so the child's text is
    // exactly the code.
    brivanta::test::ChildProgram player(
        "/usr/bin/curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", base + "/live"});
    player.Wait();
    // A player asking for the mount while nothing streams gets 503 rather than a hanging
    // connection.
    EXPECT_EQ(player.Text(), "503");
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 0);
}

}  // namespace
