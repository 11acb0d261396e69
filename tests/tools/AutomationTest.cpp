// A station's automation drives the system, all real processes: a server
// streams a recording with a pause in it, brivanta-ctl injects a data block,
// and a control program joined to the client hears of the pause, receives the
// block when its audio plays, and stops and starts the client with fades.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "ChildProgram.h"
#include "LoopbackListener.h"
#include "TempDir.h"
#include "audio/WavWriter.h"
#include "link/LinkClient.h"
#include "link/LinkFolder.h"

namespace brivanta {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Tone, silence and tone again, 16-bit stereo at 44.1 kHz.
void WriteRecording(const std::string& path, double toneSeconds, double pauseSeconds,
                    double againSeconds) {
    audio::WavWriter writer;
    std::string error;
    ASSERT_TRUE(writer.Create(path, 44100, 2, error)) << error;
    const auto frames = [](double seconds) { return static_cast<size_t>(seconds * 44100); };
    std::vector<int16_t> samples;
    for (size_t i = 0; i < frames(toneSeconds + pauseSeconds + againSeconds); ++i) {
        const bool pause = i >= frames(toneSeconds) && i < frames(toneSeconds + pauseSeconds);
        const auto sample =
            pause ? int16_t{0}
                  : static_cast<int16_t>(16000 * std::sin(2 * M_PI * 1000 * i / 44100.0));
        samples.push_back(sample);
        samples.push_back(sample);
    }
    ASSERT_TRUE(writer.Append(samples.data(), samples.size()));
}

uint16_t FreePort() {
    uint16_t port = 0;
    close(test::ListenOnLoopback(1, port));
    return port;
}

struct AutomationTest : ::testing::Test {
    test::TempDir dir;
    std::string linkFolder;

    void SetUp() override {
        // Before any thread or child starts: every program shares these.
        setenv("XDG_RUNTIME_DIR", dir.Root().c_str(), 1);
        setenv("BRIVANTA_WAV_IN", dir.Path("recording.wav").c_str(), 1);
        linkFolder = link::DefaultLinkFolder();
    }

    // The next arrival of the kind the filter accepts, within ms.
    template <typename Accept>
    std::optional<link::TLinkArrival> Await(link::TLinkClient& control, int ms, Accept accept) {
        const auto deadline = SteadyClock::now() + std::chrono::milliseconds(ms);
        while (SteadyClock::now() < deadline) {
            auto arrival = control.NextArrival(50);
            if (arrival && accept(*arrival)) {
                return arrival;
            }
        }
        return std::nullopt;
    }
    static bool IsCommand(const link::TLinkArrival& a, int32_t code) {
        return a.Kind == link::FrameKind::Command && a.Code() == code;
    }
};

TEST_F(AutomationTest, AControlProgramDrivesTheClientAndHearsOfSilenceAndData) {
    WriteRecording(dir.Path("recording.wav"), 4, 4, 60);
    const uint16_t port = FreePort();
    std::ofstream(dir.Path("server.ini"))
        << "[setting]\nDevice=Virtual WAV input\nPort=" << port
        << "\nAuto=1\nDelay=0\nExtMode=2\nExtPID=7\n[Codec]\nDriver=PCM\nTag=1\nFormatIndex=0\n";
    std::ofstream(dir.Path("client.ini"))
        << "[Setting]\nDevice=Virtual null output\nIP=127.0.0.1\nPort=" << port
        << "\nBuffer=1\nMode=2\nPID=9\nSilence=-32\nTime=1\nRestore=1\nBreak=30\nFadeIn=0.5"
           "\nFadeOut=0.5\nExternalMode=1\n";
    test::ChildProgram server(BRIVANTA_SERVER_BINARY,
                              {"--headless", "--config", dir.Path("server.ini")});
    ASSERT_TRUE(server.WaitForLine("Server online$"));
    test::ChildProgram client(
        BRIVANTA_CLIENT_BINARY,
        {"--headless", "--config", dir.Path("client.ini"), "--status-interval", "100"});
    ASSERT_TRUE(client.WaitForLine("Client ready$"));

    link::TLinkClient control;
    for (const auto& program : link::ListPrograms(linkFolder)) {
        if (program.Description.Kind == link::ProgramKind::Client) {
            ASSERT_EQ(control.Connect(program.SocketPath), 0);
        }
    }
    ASSERT_TRUE(control.IsOpen());
    ASSERT_EQ(control.Announce("Automation"), 0);
    ASSERT_EQ(control.Join(), 0);
    const auto ctl = [](const std::vector<std::string>& args) {
        test::ChildProgram program(BRIVANTA_CTL_BINARY, args);
        return program.Wait();
    };
    EXPECT_EQ(ctl({"client", "9", "play", "--fade"}), 0);
    ASSERT_TRUE(client.WaitForLine(R"("state":"Online")"));

    // A block injected into the stream reaches the control program when the
    // audio that came with it plays: one buffer (1 s) later, 50 ms early.
    const auto injected = SteadyClock::now();
    EXPECT_EQ(ctl({"server", "7", "send", "5", "ABCDhello"}), 0);
    const auto data = Await(control, 5000, [](const link::TLinkArrival& a) {
        return a.Kind == link::FrameKind::Data && a.Code() != 0;  // not the audio tap
    });
    ASSERT_TRUE(data.has_value());
    const auto delay =
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - injected)
            .count();
    EXPECT_EQ(data->Code(), 0x4241);   // "AB"
    EXPECT_EQ(data->Value(), 0x4443);  // "CD"
    EXPECT_EQ(std::string(data->Bytes.begin(), data->Bytes.end()), "hello");
    EXPECT_GT(delay, 500);
    EXPECT_LT(delay, 2000);

    // The recording's pause: silence for Time seconds, then sound for Restore.
    EXPECT_TRUE(Await(control, 15000, [&](const auto& a) { return IsCommand(a, 1024); }));
    EXPECT_TRUE(Await(control, 15000, [&](const auto& a) { return IsCommand(a, 1025); }));

    EXPECT_EQ(ctl({"client", "9", "stop", "--fade"}), 0);
    EXPECT_TRUE(client.WaitForLine(R"("state":"Stop".*"volume":0)"));
    EXPECT_EQ(ctl({"client", "9", "play", "--fade"}), 0);
    EXPECT_TRUE(client.WaitForLine(R"("state":"Online".*"volume":100)", 10, client.Lines().size()));

    client.Signal(SIGTERM);
    EXPECT_EQ(client.Wait(), 0);
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(), 0);
}

}  // namespace
}  // namespace brivanta
