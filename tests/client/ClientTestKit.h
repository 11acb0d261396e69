#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "LoopbackListener.h"
#include "client/engine/BrivantaClient.h"
#include "client/report/ClientLink.h"
#include "client/report/ClientLog.h"
#include "common/Clock.h"
#include "common/EventLoop.h"

// Helpers shared by the client engine tests.
namespace brivanta::client::testkit {

// A link that records the notifications it was asked to send.
class RecordingLink final : public IClientLink {
  public:
    void Broadcast(int32_t code, int32_t value, bool wait) override {
        std::lock_guard lock(mutex_);
        EXPECT_EQ(value, 0);
        EXPECT_FALSE(wait);
        codes_.push_back(code);
    }
    struct Data {
        int32_t code;
        int32_t value;
        std::vector<uint8_t> bytes;
    };
    void BroadcastData(int32_t code, int32_t value, const uint8_t* data, size_t size) override {
        std::lock_guard lock(mutex_);
        data_.push_back(Data{code, value, std::vector<uint8_t>(data, data + size)});
    }
    bool HasPeers() const override { return false; }

    std::vector<int32_t> Codes() const {
        std::lock_guard lock(mutex_);
        return codes_;
    }

    std::vector<Data> Sent() const {
        std::lock_guard lock(mutex_);
        return data_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<int32_t> codes_;
    std::vector<Data> data_;
};

// The client's log lines with the clock's tick when each was written.
class TimedLines {
  public:
    explicit TimedLines(common::IClock& clock) : clock_(clock) {}

    TClientLog::Sink Sink() {
        return [this](const TLogEntry& entry) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(clock_.NowMs(), entry.Text);
        };
    }

    // The ticks at which `text` was logged.
    std::vector<int64_t> TimesOf(const std::string& text) const {
        std::lock_guard lock(mutex_);
        std::vector<int64_t> times;
        for (const auto& [time, line] : lines_) {
            if (line == text) {
                times.push_back(time);
            }
        }
        return times;
    }
    size_t Count(const std::string& text) const { return TimesOf(text).size(); }
    std::vector<std::string> Texts(int64_t since = INT64_MIN) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> texts;
        for (const auto& [time, line] : lines_) {
            if (time >= since) {
                texts.push_back(line);
            }
        }
        return texts;
    }
    // Every line after the tick it was logged at, for a failure message that
    // has to be laid beside other timed events.
    std::string TimedText() const {
        std::lock_guard lock(mutex_);
        std::string text;
        for (const auto& [time, line] : lines_) {
            text += std::to_string(time) + " " + line + "\n";
        }
        return text;
    }

  private:
    common::IClock& clock_;
    mutable std::mutex mutex_;
    std::vector<std::pair<int64_t, std::string>> lines_;
};

inline TClientEnvironment MakeEnvironment(common::IClock& clock, audio::IWaveBackend& devices,
                                          IClientLink& link, TClientLog& log) {
    return TClientEnvironment{clock, devices, link, log, audio::msacm::CreateCodecLayer(),
                              "",    {},      {},   {}};
}

// The settings of a fresh install, as read from a missing file.
inline TSetting DefaultSettings() {
    TSetting settings;
    ReadSettings("/nonexistent/BrivantaClient.ini", settings);
    return settings;
}

// The gaps between consecutive ticks.
inline std::vector<int64_t> Gaps(const std::vector<int64_t>& times) {
    std::vector<int64_t> gaps;
    for (size_t i = 1; i < times.size(); ++i) {
        gaps.push_back(times[i] - times[i - 1]);
    }
    return gaps;
}

// When each path's attempts failed: the cycles after which the status shows
// it entering Offline. It sees every failure, also those the log only counts.
class FailureTimes {
  public:
    void Sample(const TClientStatus& status, int64_t now) {
        for (size_t i = 0; i < status.paths.size(); ++i) {
            if (i == times_.size()) {
                times_.emplace_back();
                states_.push_back(csStop);
            }
            if (status.paths[i].state == csOffline && states_[i] != csOffline) {
                times_[i].push_back(now);
            }
            states_[i] = status.paths[i].state;
        }
    }
    std::vector<int64_t> Of(size_t path) const {
        return path < times_.size() ? times_[path] : std::vector<int64_t>{};
    }

  private:
    std::vector<std::vector<int64_t>> times_;
    std::vector<TClientState> states_;
};

// Runs fn on a loop's thread and waits for its result.
template <typename Fn>
auto OnLoop(common::TEventLoop& loop, Fn fn) {
    std::packaged_task<decltype(fn())()> task(fn);
    auto result = task.get_future();
    loop.Post([&task] { task(); });
    return result.get();
}

// Waits up to `seconds` of real time for a condition; true when it came.
inline bool WaitFor(double seconds, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// What the player holds: the stream's audio and a fresh start's pre-fill
// silence still queued before it.
inline double PlayerHolds(const TClientStatus& status) {
    return status.buffered + status.prefill;
}

// A loopback port that nothing listens on.
inline uint16_t ClosedPort() {
    uint16_t port = 0;
    close(test::ListenOnLoopback(1, port));
    return port;
}

// The virtual clock stands still while the loopback peers work in real time:
// a step that lacks bytes gives them up to 50 ms of real time, enough for a
// peer thread's next pass, as the blocking reads of a real-time run would.
inline std::function<void(int, short)> AwaitRealNetwork() {
    return [](int fd, short events) {
        pollfd entry{fd, events, 0};
        poll(&entry, 1, 50);
    };
}

}  // namespace brivanta::client::testkit
