// The client with a backup server, both servers real BrivantaServer
// processes streaming the same tone: the primary is killed outright and the
// client goes on from the backup without a gap; the primary started again is
// taken back. It streams in real time for about half a minute, so it runs
// alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stop_token>
#include <string>
#include <thread>

#include "LoopbackListener.h"
#include "ServerProcess.h"
#include "TempDir.h"
#include "audio/VirtualDevices.h"
#include "audio/WavReader.h"
#include "client/ClientTestKit.h"
#include "client/EnginesOnThreads.h"

namespace brivanta::client {
namespace {

using testkit::PlayerHolds;
using testkit::ServerProcess;
using testkit::WaitFor;

// The longest run of silence in what the client played, from its first sound
// on: frames whose samples all stay within +-kQuiet (the tone peaks at
// -12 dBFS, some 8200).
struct SilenceRun {
    double seconds = 0;  // the longest run
    double at = 0;       // where it starts, seconds from the first sound
    double played = 0;   // seconds played from the first sound
};

SilenceRun LongestSilence(const std::string& path) {
    constexpr int kQuiet = 300;
    audio::TWavReader reader;
    std::string error;
    EXPECT_TRUE(reader.Open(path, error)) << error;
    EXPECT_EQ(reader.Channels(), 2);
    const double rate = reader.SampleRate();
    SilenceRun longest;
    int64_t frame = -1;  // counted from the first sound
    int64_t quietSince = 0;
    int16_t samples[2 * 4096];
    for (size_t got; (got = reader.ReadFrames(samples, 4096)) > 0;) {
        for (size_t i = 0; i < got; ++i) {
            const bool quiet =
                std::abs(samples[2 * i]) <= kQuiet && std::abs(samples[2 * i + 1]) <= kQuiet;
            if (frame < 0 && quiet) {
                continue;  // the silence the player starts with
            }
            ++frame;
            if (!quiet) {
                quietSince = frame + 1;
            } else if (frame + 1 - quietSince > longest.seconds * rate) {
                longest.seconds = static_cast<double>(frame + 1 - quietSince) / rate;
                longest.at = static_cast<double>(quietSince) / rate;
            }
        }
    }
    longest.played = static_cast<double>(frame + 1) / rate;
    return longest;
}

struct BackupFailoverTest : ::testing::Test {
    test::TempDir dir;
    // The servers' link sockets go to a folder of the test's, set before any
    // thread runs.
    const bool linkFolderSet = setenv("XDG_RUNTIME_DIR", dir.Root().c_str(), 1) == 0;
    common::TSystemClock clock;
    audio::TVirtualDeviceConfig config{"", dir.Path("played.wav"), 0.0};
    audio::TVirtualBackend devices{clock, config};
    TNullClientLink link;
    testkit::TimedLines lines{clock};
    TClientLog log{clock, lines.Sink()};
    const uint16_t primaryPort = test::FreePort();
    const uint16_t backupPort = test::FreePort();
    ServerProcess primary{dir.Root() / "primary", primaryPort,
                          testkit::ToneServerSettings(primaryPort)};
    ServerProcess backup{dir.Root() / "backup", backupPort,
                         testkit::ToneServerSettings(backupPort)};
    testkit::ClientOnThread client{clock};

    bool OnlineAt(const ServerProcess& server, double seconds) {
        return WaitFor(seconds, [&] {
            const auto status = client->Status();
            return status.state == csOnline && status.server == server.Text();
        });
    }
    std::string Log() const {
        std::string text;
        for (const auto& line : lines.Texts()) {
            text += line + "\n";
        }
        return text;
    }
};

// A PCM stream with a buffer of 1 s: the primary killed with SIGKILL, the
// backup takes over before the player runs dry and nothing falls silent;
// the primary started again is back within 30 s, again without a gap.
TEST_F(BackupFailoverTest, APrimaryKilledIsNeverHeardAndIsTakenBackOnceItStreamsAgain) {
    ASSERT_TRUE(primary.Start()) << primary.Output();
    ASSERT_TRUE(backup.Start()) << backup.Output();
    TSetting settings = testkit::DefaultSettings();
    settings.Device = "Virtual WAV output";
    settings.IP = "127.0.0.1";
    settings.Port = primary.Port();
    settings.Backup1 = backup.Text();
    settings.Mode = 1;
    settings.Buffer = 1.0;
    client.Start(testkit::MakeEnvironment(clock, devices, link, log), settings);
    ASSERT_TRUE(OnlineAt(primary, 15)) << Log();
    std::this_thread::sleep_for(std::chrono::seconds(3));  // past the silence it starts with

    // The player's level from here to the end, every 10 ms.
    std::atomic<double> leastBuffered{100.0};
    std::jthread sampler([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            leastBuffered = std::min<double>(leastBuffered, PlayerHolds(client->Status()));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });

    const int64_t killedAt = clock.NowMs();
    primary.Kill();
    const bool failedOver = OnlineAt(backup, 10);
    const int64_t onBackupAt = clock.NowMs();
    EXPECT_TRUE(failedOver) << Log();
    EXPECT_EQ(lines.Count("Switched from " + primary.Text() + " to " + backup.Text() +
                          " (two failed attempts)"),
              1u)
        << Log();
    std::this_thread::sleep_for(std::chrono::seconds(5));

    ASSERT_TRUE(primary.Start()) << primary.Output();
    const int64_t restartedAt = clock.NowMs();
    const std::string returnLine =
        "Switched from " + backup.Text() + " to " + primary.Text() + " (the primary logs in again)";
    EXPECT_TRUE(WaitFor(35, [&] { return lines.Count(returnLine) == 1; })) << Log();
    const auto returned = lines.TimesOf(returnLine);
    EXPECT_TRUE(OnlineAt(primary, 5)) << Log();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    sampler.request_stop();
    sampler.join();
    const int64_t stoppedAt = clock.NowMs();
    client.Stop();

    const SilenceRun silence = LongestSilence(config.wavOutPath);
    const double returnSeconds =
        returned.empty() ? -1.0 : static_cast<double>(returned[0] - restartedAt) / 1000.0;
    std::printf(
        "on the backup %.3f s after the kill, back at the primary %.1f s after its "
        "restart; longest silence %.3f s at %.1f s of %.1f s played; least buffered "
        "%.3f s\n",
        static_cast<double>(onBackupAt - killedAt) / 1000.0, returnSeconds, silence.seconds,
        silence.at, silence.played, leastBuffered.load());
    RecordProperty("longest_silence_ms", static_cast<int>(silence.seconds * 1000));
    RecordProperty("return_ms", static_cast<int>(returnSeconds * 1000));

    ASSERT_EQ(returned.size(), 1u) << Log();
    EXPECT_LE(returned[0] - restartedAt, 30000);
    EXPECT_GT(leastBuffered.load(), 0.0) << "the player ran dry\n" << Log();
    // From before the kill to after the return, every second of it played.
    EXPECT_GT(silence.played, static_cast<double>(stoppedAt - killedAt) / 1000.0);
    EXPECT_LT(silence.seconds, 0.2) << Log();
    EXPECT_EQ(client->Status().server, primary.Text());
}

}  // namespace
}  // namespace brivanta::client
