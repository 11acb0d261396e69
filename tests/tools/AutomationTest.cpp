// A station's automation drives the system, all real processes: a server
// streams a recording with a pause in it, brivanta-ctl injects a data block,
// and a control program joined to the client hears of the pause, receives the
// block when its audio plays, and stops and starts the client with fades.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ChildProgram.h"
#include "LoopbackListener.h"
#include "TempDir.h"
#include "audio/WavWriter.h"
#include "client/playback/RateControl.h"
#include "client/stream/StreamLogin.h"
#include "common/TcpSocket.h"
#include "link/LinkClient.h"
#include "link/LinkFolder.h"

namespace brivanta {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Tone, silence and tone again, 16-bit stereo at 44.1 kHz.
void WriteRecording(const std::string& path, double toneSeconds, double pauseSeconds,
                    double againSeconds) {
    audio::TWavWriter writer;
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

// Every frame carries its own number: the left sample holds the low 16 bits,
// the right one the high bits. A lossless stream then tells at each point
// which frame of the recording it carries.
void WriteNumberedFrames(const std::string& path, double seconds) {
    audio::TWavWriter writer;
    std::string error;
    ASSERT_TRUE(writer.Create(path, 44100, 2, error)) << error;
    std::vector<int16_t> samples;
    for (uint32_t i = 0; i < static_cast<uint32_t>(seconds * 44100); ++i) {
        samples.push_back(static_cast<int16_t>(i & 0xFFFF));
        samples.push_back(static_cast<int16_t>(i >> 16));
    }
    ASSERT_TRUE(writer.Append(samples.data(), samples.size()));
}

uint32_t FrameNumber(const uint8_t* frame) {
    return static_cast<uint32_t>(frame[0] | frame[1] << 8) |
           static_cast<uint32_t>(frame[2] | frame[3] << 8) << 16;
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

    // server.ini: the recording as PCM on the port, interactive with ExtPID 7;
    // client.ini: interactive with PID 9, forwarding external data to its
    // control programs, and the further keys given.
    void WriteSettings(uint16_t port, const std::string& clientKeys = "") {
        std::ofstream(dir.Path("server.ini"))
            << "[setting]\nDevice=Virtual WAV input\nPort=" << port
            << "\nAuto=1\nDelay=0\nExtMode=2\nExtPID=7\n[Codec]\nDriver=PCM\nTag=1\n"
               "FormatIndex=0\n";
        std::ofstream(dir.Path("client.ini"))
            << "[Setting]\nDevice=Virtual null output\nIP=127.0.0.1\nPort=" << port
            << "\nBuffer=1\nMode=2\nPID=9\nExternalMode=1\n"
            << clientKeys;
    }

    // Joins the running client's link as a control program.
    void JoinTheClient(link::TLinkClient& control) {
        for (const auto& program : link::ListPrograms(linkFolder)) {
            if (program.Description.Kind == link::TProgramKind::Client) {
                ASSERT_EQ(control.Connect(program.SocketPath), 0);
            }
        }
        ASSERT_TRUE(control.IsOpen());
        ASSERT_EQ(control.Announce("Automation"), 0);
        ASSERT_EQ(control.Join(), 0);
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
        return a.Kind == link::TFrameKind::Command && a.Code() == code;
    }
};

TEST_F(AutomationTest, AControlProgramDrivesTheClientAndHearsOfSilenceAndData) {
    WriteRecording(dir.Path("recording.wav"), 4, 4, 60);
    const uint16_t port = test::FreePort();
    WriteSettings(port, "Silence=-32\nTime=1\nRestore=1\nBreak=30\nFadeIn=0.5\nFadeOut=0.5\n");
    test::ChildProgram server(BRIVANTA_SERVER_BINARY,
                              {"--headless", "--config", dir.Path("server.ini")});
    ASSERT_TRUE(server.WaitForLine("Server online$", 30)) << server.Text();
    test::ChildProgram client(
        BRIVANTA_CLIENT_BINARY,
        {"--headless", "--config", dir.Path("client.ini"), "--status-interval", "100"});
    ASSERT_TRUE(client.WaitForLine("Client ready$", 30)) << client.Text();

    link::TLinkClient control;
    JoinTheClient(control);
    if (HasFatalFailure()) {
        return;
    }
    const auto ctl = [](const std::vector<std::string>& args) {
        test::ChildProgram program(BRIVANTA_CTL_BINARY, args);
        return program.Wait();
    };
    EXPECT_EQ(ctl({"client", "9", "play", "--fade"}), 0);
    ASSERT_TRUE(client.WaitForLine(R"("state":"online")"));

    // A block injected into the stream reaches the control program when the
    // audio that came with it plays: one buffer (1 s) later, 50 ms early.
    const auto injected = SteadyClock::now();
    EXPECT_EQ(ctl({"server", "7", "send", "5", "ABCDhello"}), 0);
    const auto data = Await(control, 5000, [](const link::TLinkArrival& a) {
        return a.Kind == link::TFrameKind::Data && a.Code() != 0;  // not the audio tap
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
    EXPECT_TRUE(client.WaitForLine(R"("state":"stop".*"volume":0)"));
    EXPECT_EQ(ctl({"client", "9", "play", "--fade"}), 0);
    EXPECT_TRUE(client.WaitForLine(R"("state":"online".*"volume":100)", 10, client.Lines().size()));

    client.Signal(SIGTERM);
    EXPECT_EQ(client.Wait(), 0);
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(), 0);
}

TEST_F(AutomationTest, AWatchingOperatorSeesTextWholeAndTheCodeAndValueGivenToSend) {
    WriteRecording(dir.Path("recording.wav"), 30, 0, 0);
    const uint16_t port = test::FreePort();
    WriteSettings(port);
    test::ChildProgram server(BRIVANTA_SERVER_BINARY,
                              {"--headless", "--config", dir.Path("server.ini")});
    ASSERT_TRUE(server.WaitForLine("Server online$", 30)) << server.Text();
    test::ChildProgram client(
        BRIVANTA_CLIENT_BINARY,
        {"--headless", "--config", dir.Path("client.ini"), "--status-interval", "100"});
    ASSERT_TRUE(client.WaitForLine("Client ready$", 30)) << client.Text();
    const auto ctl = [](const std::vector<std::string>& args) {
        return test::ChildProgram(BRIVANTA_CTL_BINARY, args).Wait();
    };
    test::ChildProgram watch(BRIVANTA_CTL_BINARY, {"watch", "client", "9"});
    EXPECT_EQ(ctl({"client", "9", "play"}), 0);
    // The audio tap shows the watch has joined and the audio plays.
    ASSERT_TRUE(watch.WaitForLine(" audio [0-9]+$", 30)) << watch.Text();

    EXPECT_EQ(ctl({"server", "7", "send", "1", "Now playing: the news"}), 0);
    EXPECT_EQ(ctl({"server", "7", "send", "3", "--code", "1", "--value", "2",
                   "Now playing: news at nine"}),
              0);
    EXPECT_TRUE(watch.WaitForLine("^[0-9.]+ data 1 0 Now playing: the news$", 30));
    EXPECT_TRUE(watch.WaitForLine("^[0-9.]+ data 1 2 Now playing: news at nine$", 30));

    watch.Signal(SIGTERM);
    EXPECT_EQ(watch.Wait(), 0);
    client.Signal(SIGTERM);
    EXPECT_EQ(client.Wait(), 0);
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(), 0);
}

TEST_F(AutomationTest, ADataBlockReachesTheControlProgramWhenTheAudioBeforeItIsPlayed) {
    WriteNumberedFrames(dir.Path("recording.wav"), 60);
    const uint16_t port = test::FreePort();
    WriteSettings(port);
    test::ChildProgram server(BRIVANTA_SERVER_BINARY,
                              {"--headless", "--config", dir.Path("server.ini")});
    ASSERT_TRUE(server.WaitForLine("Server online$", 30)) << server.Text();

    // A listener of the test's own reads the stream to learn after which
    // frame the server queued the data block.
    common::TTcpSocket observer;
    ASSERT_EQ(observer.Connect("127.0.0.1", port, 2000, "127.0.0.2"), 0);
    observer.SetReadTimeout(5000);
    client::TServerAnnouncement announcement;
    ASSERT_TRUE(client::ReadServerAnnouncement(observer, announcement).ok);
    ASSERT_TRUE(client::WriteClientAnswer(observer, "",
                                          protocol::TClientStart{3000, protocol::kSeqNewest}, true)
                    .ok);
    std::atomic<int64_t> frameBeforeData{-1};
    std::thread observing([&] {
        int64_t lastFrame = -1;
        protocol::TBlockHeader header;
        protocol::Bytes payload;
        while (client::ReadStreamBlock(observer, header, payload) == 0) {
            if (header.type == protocol::btMusic && payload.size() >= 4) {
                lastFrame = FrameNumber(payload.data() + payload.size() - 4);
            } else if (header.type == 5) {
                frameBeforeData = lastFrame;
                return;
            }
        }
    });

    test::ChildProgram client(
        BRIVANTA_CLIENT_BINARY,
        {"--headless", "--config", dir.Path("client.ini"), "--status-interval", "100"});
    ASSERT_TRUE(client.WaitForLine("Client ready$", 30)) << client.Text();
    link::TLinkClient control;
    JoinTheClient(control);
    if (HasFatalFailure()) {
        return;
    }
    ASSERT_EQ(test::ChildProgram(BRIVANTA_CTL_BINARY, {"client", "9", "play"}).Wait(), 0);
    ASSERT_TRUE(client.WaitForLine(R"("state":"online")"));
    // The buffer (1 s) fills first; then the play-out runs steadily.
    Await(control, 2000, [](const link::TLinkArrival&) { return false; });
    ASSERT_EQ(
        test::ChildProgram(BRIVANTA_CTL_BINARY, {"server", "7", "send", "5", "ABCDmark"}).Wait(),
        0);

    // The tap reports each block when it has been played: the moment a frame
    // was heard is the report's arrival less the frames after it in the block.
    std::optional<SteadyClock::time_point> dataArrived;
    std::optional<SteadyClock::time_point> frameHeard;
    const auto deadline = SteadyClock::now() + std::chrono::seconds(10);
    while (SteadyClock::now() < deadline && !(dataArrived && frameHeard)) {
        const auto arrival = control.NextArrival(50);
        const auto now = SteadyClock::now();
        if (!arrival || arrival->Kind != link::TFrameKind::Data) {
            continue;
        }
        if (arrival->Code() != 0) {
            dataArrived = now;
            continue;
        }
        const int64_t wanted = frameBeforeData;
        const auto& tap = arrival->Bytes;
        if (wanted < 0 || tap.size() < client::kAudioTapHeaderSize + 4) {
            continue;
        }
        const size_t frames = (tap.size() - client::kAudioTapHeaderSize) / 4;
        const uint8_t* first = tap.data() + client::kAudioTapHeaderSize;
        for (size_t i = 0; i < frames; ++i) {
            if (FrameNumber(first + 4 * i) == wanted) {
                const auto framesAfter = static_cast<int64_t>(frames - 1 - i);
                frameHeard = now - std::chrono::microseconds(framesAfter * 1000000 / 44100);
            }
        }
    }
    ASSERT_TRUE(dataArrived.has_value());
    ASSERT_TRUE(frameHeard.has_value()) << "frame " << frameBeforeData << " never played";
    // The block is due 50 ms before its audio is heard; it arrives within
    // 50 ms of that moment.
    const auto lead =
        std::chrono::duration_cast<std::chrono::milliseconds>(*frameHeard - *dataArrived).count();
    EXPECT_GE(lead, 0);
    EXPECT_LE(lead, 100);

    shutdown(observer.Fd(), SHUT_RDWR);
    observing.join();
    client.Signal(SIGTERM);
    EXPECT_EQ(client.Wait(), 0);
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(), 0);
}

}  // namespace
}  // namespace brivanta
