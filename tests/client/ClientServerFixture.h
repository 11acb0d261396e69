#pragma once

// A real server engine and a real client engine streaming to each other over
// loopback on virtual devices, both in real time on their own loop threads;
// and a counting source that tells whether every frame was heard once.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "ClientTestKit.h"
#include "EnginesOnThreads.h"
#include "TempDir.h"
#include "audio/VirtualDevices.h"
#include "audio/WavReader.h"
#include "audio/WavWriter.h"
#include "client/engine/BrivantaClient.h"
#include "protocol/StreamTestKit.h"

namespace brivanta::client::testkit {

using brivanta::testkit::WaitUntil;

inline std::string ServerSettings(const std::string& device, const std::string& driver, int tag,
                                  int index, uint16_t port = 0) {
    return "[setting]\nName=Test FM\nDevice=" + device + "\nPort=" + std::to_string(port) +
           "\nExtPort=0\nAuto=1\nDelay=0\nPassword=\n[Codec]\nDriver=" + driver +
           "\nTag=" + std::to_string(tag) + "\nFormatIndex=" + std::to_string(index) + "\n";
}

struct ClientServerTest : ::testing::Test {
    test::TempDir dir;
    common::TSystemClock clock;
    audio::TVirtualDeviceConfig config{dir.Path("source.wav"), dir.Path("played.wav"), 0.0};
    audio::TVirtualBackend devices{clock, config};
    brivanta::testkit::LogSink serverLog;
    TNullClientLink link;
    TimedLines lines{clock};
    TClientLog log{clock, lines.Sink()};
    ServerOnThread server{clock, devices};
    ClientOnThread client{clock};

    uint16_t StartServer(const std::string& settings) {
        server.Start(dir.Path("BrivantaServer.ini"), settings, serverLog.Writer());
        EXPECT_TRUE(WaitUntil([&] { return server.Online(); }));
        return server.StreamPort();
    }

    void StartClient(const TSetting& settings) {
        client.Start(MakeEnvironment(clock, devices, link, log), settings);
    }

    void StopClient() { client.Stop(); }

    static TSetting ClientSettings(const std::string& device, uint16_t port) {
        TSetting settings = DefaultSettings();
        settings.Device = device;
        settings.Port = port;
        settings.Mode = 1;
        settings.Buffer = 1.0;
        return settings;
    }
};

// The client's buffer sampled every 10 ms on a thread of its own while the
// test cuts its connections: the least seen in all, and since the last cut.
class BufferSampler {
  public:
    explicit BufferSampler(ClientOnThread& client)
        : thread_([this, &client] {
              while (sampling_) {
                  const double buffered = PlayerHolds(client->Status());
                  least_ = std::min<double>(least_, buffered);
                  leastThisCut_ = std::min<double>(leastThisCut_, buffered);
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
              }
          }) {}
    ~BufferSampler() { Stop(); }
    void Stop() {
        sampling_ = false;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    // A cut begins: the least since then is counted afresh.
    void CutBegins() { leastThisCut_ = 100.0; }
    double Least() const { return least_; }
    double LeastThisCut() const { return leastThisCut_; }

  private:
    std::atomic<bool> sampling_{true};
    std::atomic<double> least_{100.0};
    std::atomic<double> leastThisCut_{100.0};
    std::thread thread_;  // last: it reads the fields above
};

// The client's log, one line each, for a failure message.
inline std::string LogText(const TimedLines& lines) {
    std::string log;
    for (const auto& line : lines.Texts()) {
        log += line + "\n";
    }
    return log;
}

// Frame k of the source carries k in its two samples (low and high half), so
// every frame played can be traced back to its place in the source.
inline void WriteCountingSource(const std::string& path, uint32_t frames) {
    audio::TWavWriter writer;
    std::string error;
    ASSERT_TRUE(writer.Create(path, 44100, 2, error)) << error;
    std::vector<int16_t> samples;
    for (uint32_t k = 1; k <= frames; ++k) {
        samples.push_back(static_cast<int16_t>(k & 0xFFFF));
        samples.push_back(static_cast<int16_t>(k >> 16));
    }
    ASSERT_TRUE(writer.Append(samples.data(), samples.size()));
}

// The frame numbers played, from the first frame of the source to the last.
inline std::vector<uint32_t> PlayedFrames(const std::string& path) {
    audio::TWavReader reader;
    std::string error;
    EXPECT_TRUE(reader.Open(path, error)) << error;
    std::vector<uint32_t> frames;
    int16_t frame[2];
    while (reader.ReadFrames(frame, 1) == 1) {
        const uint32_t k =
            static_cast<uint16_t>(frame[0]) | (static_cast<uint32_t>(frame[1]) << 16);
        if (k != 0) {
            frames.push_back(k);
        } else if (!frames.empty()) {
            break;  // the source has ended; silence follows
        }
    }
    return frames;
}

// The played frames follow the source without a gap or a repeat, but for
// what the rate correction repeats or skips (at most 32 frames a chunk).
inline void ExpectContinuous(const std::vector<uint32_t>& frames, const TClientStatus& status) {
    size_t repeated = 0;
    size_t skipped = 0;
    for (size_t i = 1; i < frames.size(); ++i) {
        const int64_t step = int64_t(frames[i]) - int64_t(frames[i - 1]);
        ASSERT_GE(step, 0) << "frame " << i << " goes back in the source";
        ASSERT_LE(step, 2) << "frames lost after frame " << i;
        repeated += step == 0;
        skipped += step == 2;
    }
    EXPECT_LE(repeated + skipped, status.correctedChunks * 32);
    if (status.correctedChunks == 0) {
        EXPECT_EQ(frames.back() - frames.front() + 1, frames.size());
    }
    EXPECT_EQ(status.droppedBytes, 0u);
}

}  // namespace brivanta::client::testkit
