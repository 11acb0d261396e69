// The fallback input in the running server: the engine on its own loop
// thread in real time, on virtual devices, with a listener logged in over
// loopback reading the numbered blocks (PCM, so each block's loudness tells
// capture from fallback) and an alarm command writing down its arguments.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"
#include "audio/Silence.h"
#include "audio/SystemDevices.h"
#include "client/stream/StreamLogin.h"
#include "common/EngineHost.h"
#include "common/TcpSocket.h"
#include "protocol/StreamTestKit.h"
#include "server/FallbackFile.h"
#include "server/ServerEngineFixture.h"
#include "server/engine/BrivantaServer.h"
#include "server/engine/ServerAlarms.h"

namespace brivanta::server {
namespace {

using Clock = std::chrono::steady_clock;

// The system's virtual devices, whose capture can be made to die: while
// `dead`, no device is listed and an open stream records nothing more.
class DyingBackend final : public audio::IWaveBackend {
  public:
    explicit DyingBackend(audio::IWaveBackend& inner) : inner_(inner) {}
    std::atomic<bool> dead{false};

    std::vector<audio::TWaveDeviceInfo> Devices(audio::TWaveDirection direction) override {
        return dead ? std::vector<audio::TWaveDeviceInfo>{} : inner_.Devices(direction);
    }
    int QueryFormat(audio::TWaveDirection direction, int32_t id,
                    const common::TWaveFormatEx& format) override {
        return inner_.QueryFormat(direction, id, format);
    }
    int Open(audio::TWaveDirection direction, int32_t id, const common::TWaveFormatEx& format,
             std::unique_ptr<audio::IWaveStream>& stream) override {
        std::unique_ptr<audio::IWaveStream> opened;
        const int result = inner_.Open(direction, id, format, opened);
        if (result == 0) {
            stream = std::make_unique<Stream>(std::move(opened), dead);
        }
        return result;
    }

  private:
    class Stream final : public audio::IWaveStream {
      public:
        Stream(std::unique_ptr<audio::IWaveStream> inner, std::atomic<bool>& dead)
            : inner_(std::move(inner)), dead_(dead) {}
        int Start() override { return inner_->Start(); }
        int AddBuffer(audio::TWaveBuffer& buffer) override { return inner_->AddBuffer(buffer); }
        void Pump() override {
            if (!dead_) {
                inner_->Pump();
            }
        }
        int Reset() override { return inner_->Reset(); }
        audio::TWaveDeviceCounters Counters() const override { return inner_->Counters(); }
        void SetBufferSignal(audio::TBufferSignal* signal) override {
            inner_->SetBufferSignal(signal);
        }
        int64_t MsUntilNextBuffer() override {
            return dead_ ? kNotKnown : inner_->MsUntilNextBuffer();
        }

      private:
        std::unique_ptr<audio::IWaveStream> inner_;
        std::atomic<bool>& dead_;
    };

    audio::IWaveBackend& inner_;
};

enum Heard { Quiet, Tone, Fallback };

// The blocks a listener received, in order.
struct Received {
    Clock::time_point at;
    uint16_t seq;
    uint8_t type;
    Heard heard;
};

struct ServerFallbackTest : brivanta::test::ServerEngineTest {
    const std::string alarmsPath = dir.Path("alarms.txt");
    DyingBackend dying{*backend};  // the capture's devices, which a test can take away

    ServerFallbackTest() { test::WriteFallbackWav(dir.Path("fallback.wav")); }

    std::string SettingsText(const std::string& device, bool withFile = true) {
        const std::string command = dir.Path("alarm.sh");
        brivanta::test::WriteFileText(command,
                                      "#!/bin/sh\nprintf '%s|%s|%s\\n' \"$1\" \"$2\" "
                                      "\"$3\" >> '" +
                                          alarmsPath + "'\n");
        chmod(command.c_str(), 0755);
        return "[setting]\nName=Test FM\nDevice=" + device +
               "\nPort=0\nAuto=1\nDelay=0\nExtPort=0\nAlarmCommand=" + command +
               "\n[Codec]\nDriver=PCM\nTag=1\nFormatIndex=0\n[Fallback]\nFile=" +
               (withFile ? dir.Path("fallback.wav") : "") +
               "\nSilenceLevel=-50\nSilenceSeconds=2\n";
    }
    void StartServer(const std::string& settings) {
        ServerEngineTest::StartServer(settings, &dying);
    }
    void TearDown() override {
        ServerEngineTest::TearDown();
        StopOrigin();
    }

    // Another server, streaming the virtual tone at another rate and channel
    // count (PCM, 22050 Hz mono), for a fallback Source; its stream port.
    common::TEngineHost originHost{clock};
    std::unique_ptr<TBrivantaServer> origin;
    testkit::LogSink originLog;
    uint16_t StartOrigin() {
        const std::string path = dir.Path("Origin.ini");
        std::ofstream(path) << "[setting]\nName=Origin FM\nDevice=Virtual tone\nPort=0\nAuto=1\n"
                               "Delay=0\nExtPort=0\nBitrate=22050\nChannles=1\n[Codec]\n"
                               "Driver=PCM\nTag=1\nFormatIndex=0\n";
        TBrivantaServer::Options options;
        options.settingsPath = path;
        options.bindAddress = "127.0.0.1";
        options.onLogShown = [write = originLog.Writer()](const TLogEntry& entry) {
            write(entry.Text);
        };
        origin = std::make_unique<TBrivantaServer>(originHost, *backend, options);
        originHost.Post([this] { origin->Start(); });
        originHost.StartThread();
        EXPECT_TRUE(testkit::WaitUntil([&] { return origin->State()->online; }));
        return origin->State()->streamPort;
    }
    void StopOrigin() {
        originHost.StopThread([this] {
            if (origin) {
                origin->Close();
            }
        });
    }
    std::string SourceSettingsText(uint16_t originPort) {
        return "[setting]\nName=Test FM\nDevice=Virtual silence\nPort=0\nAuto=1\nDelay=0\n"
               "ExtPort=0\n[Codec]\nDriver=PCM\nTag=1\nFormatIndex=0\n[Fallback]\nSource=127.0.0."
               "1:" +
               std::to_string(originPort) + "\nSilenceLevel=-50\nSilenceSeconds=2\n";
    }
    void Apply(const std::string& settings) {
        std::ofstream(settingsPath) << settings;
        TSetting saved;
        bool author = false;
        ASSERT_TRUE(ReadSettings(settingsPath, saved, author).ok);
        engine->RequestApplySettings(saved);
    }
    bool Raised(TServerAlarm alarm) { return engine->State()->alarms.at(alarm).raised; }
    int Count(const std::string& line) {
        const std::vector<std::string> lines = log.Lines();
        return static_cast<int>(std::count(lines.begin(), lines.end(), line));
    }
    // The alarm command's lines of one alarm, in order.
    std::vector<std::string> AlarmLines(const std::string& name) {
        std::vector<std::string> lines;
        std::ifstream in(alarmsPath);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind(name + "|", 0) == 0) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    // Logs in as a listener once the server is online; reads on a thread of
    // its own until Stop.
    void Listen() {
        ASSERT_TRUE(testkit::WaitUntil([&] { return engine->State()->online; }));
        const uint16_t port = engine->State()->streamPort;
        ASSERT_EQ(socket_.Connect("127.0.0.1", port, 2000), 0);
        socket_.SetReadTimeout(5000);
        client::TServerAnnouncement announcement;
        ASSERT_TRUE(client::ReadServerAnnouncement(socket_, announcement).ok);
        ASSERT_TRUE(client::WriteClientAnswer(
                        socket_, "", protocol::TClientStart{3000, protocol::kSeqNewest}, true)
                        .ok);
        loggedIn_ = Clock::now();
        reader_ = std::thread([this] { Read(); });
    }
    std::vector<Received> Stop() {
        stop_ = true;
        reader_.join();
        return received_;
    }
    Clock::time_point LoggedIn() const { return loggedIn_; }
    // The first block heard as `what` at or after `from`.
    std::optional<Clock::time_point> FirstHeard(Heard what, size_t from = 0) {
        std::lock_guard lock(mutex_);
        for (size_t i = from; i < received_.size(); ++i) {
            if (received_[i].heard == what) {
                return received_[i].at;
            }
        }
        return std::nullopt;
    }
    size_t ReceivedCount() {
        std::lock_guard lock(mutex_);
        return received_.size();
    }

  private:
    void Read() {
        while (!stop_) {
            protocol::TBlockHeader header;
            protocol::Bytes payload;
            if (client::ReadStreamBlock(socket_, header, payload) != 0) {
                ADD_FAILURE() << "the stream broke";
                return;
            }
            const double db = audio::SilenceLevelDb(
                audio::SilencePeak(payload.data(), static_cast<int32_t>(payload.size()), 16));
            std::lock_guard lock(mutex_);
            received_.push_back({Clock::now(), header.seq, header.type,
                                 db < -50  ? Quiet
                                 : db < -8 ? Tone
                                           : Fallback});
        }
    }

    common::TTcpSocket socket_;
    Clock::time_point loggedIn_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Received> received_;  // guarded by mutex_
};

// One numbered stream of music blocks, each number the last one's next.
void ExpectOneContinuousStream(const std::vector<Received>& blocks) {
    ASSERT_FALSE(blocks.empty());
    for (size_t i = 0; i < blocks.size(); ++i) {
        ASSERT_EQ(blocks[i].type, protocol::btMusic) << "block " << i;
        if (i > 0) {
            ASSERT_EQ(blocks[i].seq, protocol::NextSeq(blocks[i - 1].seq)) << "block " << i;
        }
    }
}

// What was heard, run by run.
std::vector<Heard> Runs(const std::vector<Received>& blocks) {
    std::vector<Heard> runs;
    for (const Received& block : blocks) {
        if (runs.empty() || runs.back() != block.heard) {
            runs.push_back(block.heard);
        }
    }
    return runs;
}

TEST_F(ServerFallbackTest, ASilentInputSwitchesToTheFallbackAndBackInOneNumberedStream) {
    StartServer(SettingsText("Virtual silence"));
    Listen();
    // Silent from the start: the fallback within the silence time and a second.
    ASSERT_TRUE(testkit::WaitUntil([&] { return FirstHeard(Fallback).has_value(); }));
    EXPECT_LT(*FirstHeard(Fallback) - LoggedIn(), std::chrono::seconds(3));
    EXPECT_TRUE(log.WaitFor("Fallback on: input silent for 2 s (below -50 dB)"));
    EXPECT_TRUE(Raised(alInputSilent));
    EXPECT_TRUE(Raised(alFallback));

    const size_t beforeTone = ReceivedCount();
    const auto toneFrom = Clock::now();
    Apply(SettingsText("Virtual tone"));
    ASSERT_TRUE(log.WaitFor("Fallback off: input back (input above -50 dB for 3 s)"));
    EXPECT_GE(Clock::now() - toneFrom, std::chrono::milliseconds(2900));
    ASSERT_TRUE(testkit::WaitUntil([&] { return FirstHeard(Tone, beforeTone).has_value(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::vector<Received> blocks = Stop();

    ExpectOneContinuousStream(blocks);
    EXPECT_EQ(Runs(blocks), (std::vector{Quiet, Fallback, Tone}));
    EXPECT_FALSE(Raised(alInputSilent));
    EXPECT_FALSE(Raised(alFallback));
    EXPECT_EQ(Count("Fallback on: input silent for 2 s (below -50 dB)"), 1);
    EXPECT_EQ(Count("Fallback off: input back (input above -50 dB for 3 s)"), 1);
    ASSERT_TRUE(testkit::WaitUntil([&] { return AlarmLines("fallback").size() == 2; }));
    EXPECT_EQ(AlarmLines("input_silent"),
              (std::vector<std::string>{"input_silent|raised|input below -50 dB for 2 s",
                                        "input_silent|cleared|input above -50 dB for 3 s"}));
    EXPECT_EQ(
        AlarmLines("fallback"),
        (std::vector<std::string>{"fallback|raised|input silent for 2 s (below -50 dB)",
                                  "fallback|cleared|input back (input above -50 dB for 3 s)"}));
}

// Without a fallback file the alarm command alone has the input watched:
// the silence is an alarm, and the stream stays on the capture.
TEST_F(ServerFallbackTest, WithoutAFileTheAlarmCommandHasASilentInputReported) {
    StartServer(SettingsText("Virtual silence", false));
    Listen();
    ASSERT_TRUE(log.WaitFor("Alarm raised: input silent: input below -50 dB for 2 s"));
    Apply(SettingsText("Virtual tone", false));
    ASSERT_TRUE(log.WaitFor("Alarm cleared: input silent: input above -50 dB for 3 s"));
    const std::vector<Received> blocks = Stop();
    ExpectOneContinuousStream(blocks);
    EXPECT_EQ(Runs(blocks), (std::vector{Quiet, Tone}));
    for (const std::string& line : log.Lines()) {
        EXPECT_NE(line.rfind("Fallback on", 0), 0u) << line;
    }
    ASSERT_TRUE(testkit::WaitUntil([&] { return AlarmLines("input_silent").size() == 2; }));
}

// A device that is not there: on the air with the fallback at once; the
// device that captures takes the stream back after the return time.
TEST_F(ServerFallbackTest, AMissingDeviceGoesOnTheAirWithTheFallback) {
    StartServer(SettingsText("No such card"));
    Listen();
    EXPECT_TRUE(log.WaitFor("Fallback on: input device lost"));
    EXPECT_TRUE(Raised(alInputDeviceLost));
    EXPECT_FALSE(Raised(alInputSilent));
    ASSERT_TRUE(testkit::WaitUntil([&] { return FirstHeard(Fallback).has_value(); }));
    EXPECT_LT(*FirstHeard(Fallback) - LoggedIn(), std::chrono::seconds(1));

    Apply(SettingsText("Virtual tone"));
    ASSERT_TRUE(log.WaitFor("Fallback off: input back (input above -50 dB for 3 s)"));
    EXPECT_FALSE(Raised(alInputDeviceLost));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::vector<Received> blocks = Stop();
    ExpectOneContinuousStream(blocks);
    EXPECT_EQ(Runs(blocks), (std::vector{Fallback, Tone}));
}

// A capture that dies while the stream runs: the alarm input device lost,
// the fallback at once; the device back, the capture restarts and takes
// the stream back after the return time.
TEST_F(ServerFallbackTest, ACaptureThatDiesWhileRunningIsReplacedByTheFallbackUntilItIsBack) {
    StartServer(SettingsText("Virtual tone"));
    Listen();
    ASSERT_TRUE(testkit::WaitUntil([&] { return FirstHeard(Tone).has_value(); }));
    dying.dead = true;
    ASSERT_TRUE(log.WaitFor(
        "Alarm raised: input device lost: \"Virtual tone\" the input device stopped delivering "
        "for 1 s"));
    EXPECT_TRUE(log.WaitFor("Fallback on: input device lost"));
    ASSERT_TRUE(testkit::WaitUntil([&] { return FirstHeard(Fallback).has_value(); }));

    dying.dead = false;
    ASSERT_TRUE(log.WaitFor("Alarm cleared: input device lost: \"Virtual tone\" captures"));
    ASSERT_TRUE(log.WaitFor("Fallback off: input back (input above -50 dB for 3 s)"));
    const size_t fallbackOff = ReceivedCount();
    ASSERT_TRUE(testkit::WaitUntil([&] { return FirstHeard(Tone, fallbackOff).has_value(); }));
    const std::vector<Received> blocks = Stop();
    ExpectOneContinuousStream(blocks);
    EXPECT_EQ(Runs(blocks), (std::vector{Tone, Fallback, Tone}));

    EXPECT_EQ(AlarmLines("input_device_lost").size(), 2u);
}

// Another server as the fallback: connected while this one streams, its
// tone (decoded, resampled to this stream's rate and channels) on the air
// after the silence time, in the one numbered stream; its loss while on the
// air is silence and a log line, and the stream goes on.
TEST_F(ServerFallbackTest, AnotherServersStreamIsTheFallbackAndItsLossIsSilence) {
    const uint16_t originPort = StartOrigin();
    const std::string source = "127.0.0.1:" + std::to_string(originPort);
    StartServer(SourceSettingsText(originPort));
    EXPECT_TRUE(log.WaitFor("Fallback source: connected to " + source));
    Listen();
    ASSERT_TRUE(testkit::WaitUntil([&] { return FirstHeard(Tone).has_value(); }));
    EXPECT_LT(*FirstHeard(Tone) - LoggedIn(), std::chrono::seconds(3));
    EXPECT_TRUE(log.WaitFor("Fallback on: input silent for 2 s (below -50 dB)"));
    std::this_thread::sleep_for(std::chrono::seconds(1));

    const size_t beforeLoss = ReceivedCount();
    StopOrigin();
    const std::string lost = "Fallback source: lost " + source + ": ";
    ASSERT_TRUE(
        log.WaitForMatch([&](const std::string& line) { return line.rfind(lost, 0) == 0; }));
    EXPECT_TRUE(log.WaitForMatch(
        [](const std::string& line) { return line.rfind("Fallback off: the fallback", 0) == 0; }));
    ASSERT_TRUE(testkit::WaitUntil([&] { return FirstHeard(Quiet, beforeLoss).has_value(); }));
    // Reached again on the back-off; the failures that repeat are thinned.
    const std::string refused = "Fallback source: " + source + ": Connection refused";
    EXPECT_TRUE(log.WaitFor(refused));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(Count(refused), 1);
    const std::vector<Received> blocks = Stop();
    ExpectOneContinuousStream(blocks);
    EXPECT_EQ(Runs(blocks), (std::vector{Quiet, Tone, Quiet}));
    EXPECT_TRUE(engine->State()->online);
}

}  // namespace
}  // namespace brivanta::server
