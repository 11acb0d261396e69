// The fallback file over a long outage, the real engines on virtual devices
// in real time. It streams for about half a minute, so it runs alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "client/ClientServerFixture.h"
#include "client/StreamRelay.h"

namespace brivanta::client {
namespace {

using testkit::ClientServerTest;
using testkit::ServerSettings;
using testkit::WaitFor;

constexpr int kRate = 44100;
constexpr int kWindow = kRate / 100;  // 10 ms
// The server plays "Virtual tone" (-12 dBFS, peaks near 8230); the file a
// louder tone, so each 10 ms of what was played tells which it is.
constexpr int16_t kFilePeak = 20000;

// 1.5 s of a 441 Hz tone peaking at kFilePeak, stereo.
void WriteFallbackFile(const std::string& path) {
    std::vector<int16_t> samples;
    for (int i = 0; i < kRate * 3 / 2; ++i) {
        const auto sample = static_cast<int16_t>(kFilePeak * std::sin(2 * M_PI * 441 * i / kRate));
        samples.insert(samples.end(), {sample, sample});
    }
    audio::TWavWriter writer;
    std::string error;
    ASSERT_TRUE(writer.Create(path, kRate, 2, error)) << error;
    ASSERT_TRUE(writer.Append(samples.data(), samples.size()));
}

// The left channel of what the device played.
std::vector<int16_t> PlayedLeft(const std::string& path) {
    audio::TWavReader reader;
    std::string error;
    EXPECT_TRUE(reader.Open(path, error)) << error;
    std::vector<int16_t> left;
    int16_t frame[2];
    while (reader.ReadFrames(frame, 1) == 1) {
        left.push_back(frame[0]);
    }
    return left;
}

// What each 10 ms of the played audio was.
enum class Heard { Silence, Stream, File, Mixed };

std::vector<Heard> Windows(const std::vector<int16_t>& left) {
    std::vector<Heard> windows;
    for (size_t at = 0; at + kWindow <= left.size(); at += kWindow) {
        int peak = 0;
        for (size_t i = at; i < at + kWindow; ++i) {
            peak = std::max(peak, std::abs(int{left[i]}));
        }
        windows.push_back(peak == 0                     ? Heard::Silence
                          : peak > 6000 && peak < 10000 ? Heard::Stream
                          : peak > kFilePeak - 1000     ? Heard::File
                                                        : Heard::Mixed);
    }
    return windows;
}

// The longest run of zero samples from `from` on.
size_t LongestSilence(const std::vector<int16_t>& left, size_t from) {
    size_t longest = 0;
    size_t run = 0;
    for (size_t i = from; i < left.size(); ++i) {
        run = left[i] == 0 ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

// Every path to the server down for 20 s, with a Buffer of 1 s: the file is
// heard as the buffer runs dry, with no silence and no gap of the device
// longer than 0.2 s, and the stream is back within 2 x Buffer of the server
// being reachable again. In interactive mode the control program hears of
// the file's start and end, and of the break and its end as before.
TEST_F(ClientServerTest, TheFallbackFileFillsAnOutageAndTheStreamReturnsSoonAfter) {
    const std::string fallback = dir.Path("station-id.wav");
    WriteFallbackFile(fallback);
    const uint16_t port = StartServer(ServerSettings("Virtual tone", "PCM", 1, 0));
    testkit::StreamRelay relay(port);
    testkit::RecordingLink notes;
    TSetting settings = ClientSettings("Virtual WAV output", relay.Port());
    settings.Mode = 2;
    settings.Break = 5;
    settings.Connect = 2;
    settings.FallbackFile = fallback;
    client.Start(testkit::MakeEnvironment(clock, devices, notes, log), settings);
    ASSERT_TRUE(WaitFor(5, [&] { return client->Status().deviceState == dsOpen; }));
    client->RequestVolume(100);  // an interactive client starts silent
    client->RequestRunPlay(false);
    ASSERT_TRUE(WaitFor(10, [&] { return client->Status().state == csOnline; }));
    std::this_thread::sleep_for(std::chrono::seconds(3));

    std::atomic<bool> sampling{true};
    std::atomic<bool> fallbackShown{false};
    std::thread sampler([&] {
        while (sampling) {
            fallbackShown = fallbackShown || client->Status().fallback;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    relay.Interrupt(testkit::Outage::Refuse, 20000);
    const int64_t reachable = clock.NowMs();
    const bool back = WaitFor(5, [&] { return lines.Count("Fallback off") == 1; });
    // The end of the break is told after Connect seconds online.
    WaitFor(5, [&] { return notes.Codes().size() >= 4; });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    sampling = false;
    sampler.join();
    const int64_t stoppedAt = clock.NowMs();
    const TClientStatus status = client->Status();
    StopClient();

    std::string history;
    for (const auto& line : lines.Texts()) {
        history += line + "\n";
    }
    ASSERT_TRUE(back) << history;
    EXPECT_LE(lines.TimesOf("Fallback off")[0] - reachable, 2000) << history;
    EXPECT_EQ(lines.Count("Fallback on"), 1u) << history;
    EXPECT_LT(lines.TimesOf("Fallback on")[0], lines.TimesOf("Fallback off")[0]);
    EXPECT_EQ(notes.Codes(), (std::vector<int32_t>{kNotifyFallbackOn, kNotifySilence,
                                                   kNotifyFallbackOff, kNotifySound}));
    EXPECT_TRUE(fallbackShown.load());
    EXPECT_FALSE(status.fallback);

    // What the device played: the stream, the file, the stream again; never
    // silent for more than 0.2 s once the stream had begun.
    const std::vector<int16_t> left = PlayedLeft(config.wavOutPath);
    const auto begun = std::find_if(left.begin(), left.end(), [](int16_t s) { return s != 0; });
    ASSERT_NE(begun, left.end());
    EXPECT_LE(LongestSilence(left, static_cast<size_t>(begun - left.begin())), kRate / 5);
    const std::vector<Heard> windows = Windows(left);
    const auto firstFile = std::find(windows.begin(), windows.end(), Heard::File);
    ASSERT_NE(firstFile, windows.end());
    const auto lastFile = std::find(windows.rbegin(), windows.rend(), Heard::File).base();
    EXPECT_GE(std::count(windows.begin(), firstFile, Heard::Stream), 250) << "3 s of the stream";
    EXPECT_GE(std::count(firstFile, lastFile, Heard::File), 1800) << "the file over the outage";
    EXPECT_EQ(std::count(firstFile, lastFile, Heard::Stream), 0);
    EXPECT_GE(std::count(lastFile, windows.end(), Heard::Stream), 150) << "the stream again";

    // A device that ran dry plays nothing for that time: the frames it played
    // fall short of the time it was open by as much.
    const std::string connected = [&] {
        for (const auto& line : lines.Texts()) {
            if (line.starts_with("Connected to ")) {
                return line;
            }
        }
        return std::string();
    }();
    const double openSeconds = (stoppedAt - lines.TimesOf(connected).at(0)) / 1000.0;
    const double playedSeconds = static_cast<double>(left.size()) / kRate;
    EXPECT_LT(openSeconds - playedSeconds, 0.2) << "the device ran dry";
}

}  // namespace
}  // namespace brivanta::client
