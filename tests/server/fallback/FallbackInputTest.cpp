// The fallback as the settings ask for it: the file opened off the loop and
// installed, a file that does not open logged once and tried again; a
// source that cannot be one.

#include "server/fallback/FallbackInput.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "TempDir.h"
#include "common/Clock.h"
#include "protocol/StreamTestKit.h"
#include "server/FallbackFile.h"
#include "server/capture/SendPipeline.h"

namespace brivanta::server {
namespace {

struct FallbackInputTest : ::testing::Test {
    common::TVirtualClock clock;
    audio::TPluginHost plugins;
    TSendPipeline pipeline{plugins, clock, [](const uint8_t*, uint32_t) {}};
    std::vector<std::string> lines;
    TFallbackInput input{pipeline, clock,
                         [this](const std::string& line) { lines.push_back(line); }};
    brivanta::test::TempDir dir;
    TSetting settings;

    FallbackInputTest() {
        settings.SampleRate = 44100;
        settings.Channels = 2;
        settings.Fallback = {dir.Path("loop.wav"), -50, 10, "", ""};
    }
    // Prepares every tick until the load under way has finished.
    bool PrepareUntilSettled() {
        bool settled = false;
        testkit::WaitUntil([&] {
            settled = input.Prepare(settings);
            return settled;
        });
        return settled;
    }
};

TEST_F(FallbackInputTest, AFileThatDoesNotOpenIsLoggedOnceAndTriedAgainUntilItPlays) {
    ASSERT_TRUE(PrepareUntilSettled());  // the stream need not wait for a file that fails
    const std::vector<std::string> failed = {"Warning: Fallback: " + settings.Fallback.File +
                                             ": No such file or directory; tried again every 10 s"};
    EXPECT_EQ(lines, failed);
    EXPECT_FALSE(pipeline.FallbackReady());
    EXPECT_EQ(input.FileFailure(), settings.Fallback.File + ": No such file or directory");

    clock.Advance(TFallbackInput::kRetryMs);
    input.Prepare(settings);  // tried again, before the file is there
    test::WriteFallbackWav(settings.Fallback.File);
    // The try before the file was there may end before or after it was
    // written: each of its retries comes 10 s later.
    ASSERT_TRUE(testkit::WaitUntil([&] {
        clock.Advance(TFallbackInput::kRetryMs);
        input.Prepare(settings);
        return pipeline.FallbackReady();
    }));
    // The same failure again was not logged again.
    EXPECT_EQ(lines,
              (std::vector<std::string>{failed[0], "Fallback ready: " + settings.Fallback.File}));
    EXPECT_EQ(input.FileFailure(), "");

    // Another rule for the same file keeps the open file; no file: none.
    settings.Fallback.SilenceSeconds = 5;
    input.Prepare(settings);
    EXPECT_TRUE(pipeline.FallbackReady());
    settings.Fallback.File.clear();
    EXPECT_TRUE(input.Prepare(settings));
    EXPECT_FALSE(pipeline.FallbackReady());
}

// A Source that is not host:port is logged once and plays nothing; the
// stream does not wait for it. A File beside a Source wins: the file plays
// and no source is reached.
TEST_F(FallbackInputTest, ASourceThatIsNotHostAndPortIsLoggedAndAFileBesideASourceWins) {
    settings.Fallback = {"", -50, 10, "studio.example", ""};
    EXPECT_TRUE(input.Prepare(settings));
    EXPECT_TRUE(input.Prepare(settings));
    EXPECT_FALSE(pipeline.FallbackReady());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Fallback: Source studio.example is not host:port: ", 0), 0u)
        << lines[0];

    lines.clear();
    test::WriteFallbackWav(dir.Path("loop.wav"));
    settings.Fallback = {dir.Path("loop.wav"), -50, 10, "127.0.0.1:9", ""};
    ASSERT_TRUE(PrepareUntilSettled());
    EXPECT_TRUE(pipeline.FallbackReady());
    EXPECT_EQ(lines, (std::vector<std::string>{"Fallback ready: " + settings.Fallback.File}));
}

// A file whose opening hangs (a FIFO no one writes, as a hung share would)
// keeps the stream waiting at most kFirstLoadWaitMs.
TEST_F(FallbackInputTest, AFileThatHangsKeepsTheStreamWaitingOnlySoLong) {
    settings.Fallback.File = dir.Path("hung.fifo");
    ASSERT_EQ(mkfifo(settings.Fallback.File.c_str(), 0600), 0);
    EXPECT_FALSE(input.Prepare(settings));
    clock.Advance(TFallbackInput::kFirstLoadWaitMs - 1);
    EXPECT_FALSE(input.Prepare(settings));
    clock.Advance(1);
    EXPECT_TRUE(input.Prepare(settings));
    EXPECT_EQ(lines, (std::vector<std::string>{"Fallback: " + settings.Fallback.File +
                                               " is still opening; the stream starts without it"}));
    // The opening thread is let go: the FIFO opened and closed by a writer.
    close(open(settings.Fallback.File.c_str(), O_WRONLY));
    EXPECT_TRUE(testkit::WaitUntil([&] {
        input.Prepare(settings);
        return lines.size() == 2;
    }));
    EXPECT_FALSE(pipeline.FallbackReady());
}

}  // namespace
}  // namespace brivanta::server
