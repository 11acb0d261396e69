// libav's messages reach the program's log, thinned, and never stderr.

#include "audio/codecs/AvLog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "ChildProgram.h"
#include "TempDir.h"
#include "audio/FallbackSource.h"

namespace brivanta::audio::codecs {
namespace {

TEST(AvLogThinning, RepeatsAreCountedAndTheLinesOfAMinuteBounded) {
    TAvLogThinning thinning;
    const std::string missing = "libav: mp3float: Header missing";
    EXPECT_EQ(thinning.Filter(missing, 0), missing);
    for (int i = 1; i < 1000; ++i) {
        EXPECT_FALSE(thinning.Filter(missing, i)) << i;
    }
    EXPECT_EQ(thinning.Filter(missing, 61000), missing + " (repeated 1000 times)");

    // Many different texts in one minute: the bound lets the first ones
    // through and counts the rest into the next line let through.
    int shown = 0;
    for (int i = 0; i < 30; ++i) {
        shown += thinning.Filter("text " + std::to_string(i), 70000).has_value() ? 1 : 0;
    }
    EXPECT_EQ(shown, TAvLogThinning::kMaxLinesPerMinute - 1);
    EXPECT_EQ(thinning.Filter("later", 121000), "later (21 more libav messages not shown)");
}

// Makes fd 2 a file for the test's length.
class StderrCapture {
  public:
    explicit StderrCapture(const std::string& path)
        : saved_(dup(STDERR_FILENO)),
          file_(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)) {
        dup2(file_, STDERR_FILENO);
    }
    ~StderrCapture() {
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        close(file_);
    }

  private:
    int saved_;
    int file_;
};

// A damaged MP3 file as the fallback: libav's complaints arrive as a few log
// lines named after their source, and nothing is printed on stderr.
TEST(AvLogRoute, ADamagedFileIsReportedInTheLogOnly) {
    if (!std::filesystem::exists("/usr/bin/ffmpeg")) {
        GTEST_SKIP() << "needs ffmpeg to make the file";
    }
    test::TempDir dir;
    const std::string path = dir.Path("damaged.mp3");
    test::ChildProgram ffmpeg("/usr/bin/ffmpeg",
                              {"-v", "error", "-nostdin", "-f", "lavfi", "-i",
                               "sine=frequency=1000:duration=2", "-c:a", "libmp3lame", "-y", path});
    ASSERT_EQ(ffmpeg.Wait(), 0) << ffmpeg.Text();
    {
        // Every other kilobyte after the first overwritten with a pattern
        // that is no frame header.
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        const std::string noise(512, '\x55');
        for (std::streamoff at = 2048; at < 30000; at += 2048) {
            file.seekp(at);
            file.write(noise.data(), static_cast<std::streamsize>(noise.size()));
        }
    }

    std::mutex lock;
    std::vector<std::string> lines;
    {
        const StderrCapture capture(dir.Path("stderr.txt"));
        TAvLogRoute route([&](const std::string& line) {
            const std::lock_guard<std::mutex> hold(lock);
            lines.push_back(line);
        });
        TFallbackSource source;
        std::string error;
        ASSERT_TRUE(source.Open(path, common::MakePcmFormat(44100, 2, 16), error)) << error;
        std::vector<uint8_t> pcm(44100 * 4 * 6);  // three passes
        source.Read(pcm.data(), pcm.size(), error);
    }
    EXPECT_EQ(test::ReadFileText(dir.Path("stderr.txt")), "");
    ASSERT_FALSE(lines.empty());
    EXPECT_LE(lines.size(), static_cast<size_t>(TAvLogThinning::kMaxLinesPerMinute));
    for (const std::string& line : lines) {
        EXPECT_EQ(line.rfind("libav: ", 0), 0u) << line;
    }
}

}  // namespace
}  // namespace brivanta::audio::codecs
