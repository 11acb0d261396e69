#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/RepeatedLog.h"

namespace brivanta::audio::codecs {

// Thins libav's messages for the log: each text's first line, its repeats
// only counted and reminded once a minute (common::TRepeatedLog), and at most
// kMaxLinesPerMinute lines a minute in all, so a damaged file or stream that
// makes libav complain of every frame costs a few lines, not thousands. What
// the bound holds back is counted and said with the next line let through.
//
// Threads: one at a time (TAvLogRoute holds its lock around it).
class TAvLogThinning {
  public:
    static constexpr int64_t kMinuteMs = 60000;
    static constexpr int kMaxLinesPerMinute = 10;
    static constexpr size_t kMaxTexts = 256;  // distinct texts remembered

    // The line to log for this message at nowMs, or nothing.
    std::optional<std::string> Filter(const std::string& text, int64_t nowMs);

  private:
    common::TRepeatedLog repeats_;
    size_t texts_ = 0;  // distinct texts repeats_ remembers, about
    int64_t minuteStartMs_ = 0;
    int linesThisMinute_ = 0;
    uint64_t heldBack_ = 0;  // lines the bound held back since the last one let through
};

// Routes libav's own messages (libavformat's and libavcodec's errors, such as
// "Header missing" for a damaged MP3) into a program's log, thinned, instead
// of onto stderr. While routes exist the newest one takes them; with none,
// libav's messages are dropped, as the codec layer has always wanted.
// Warnings and chatter below errors are dropped.
//
// Threads: libav calls from any thread (the loop, the processing thread, a
// fallback loader); the routes and their thinning are guarded by one lock,
// held while a route's log function runs, which must not call libav.
class TAvLogRoute {
  public:
    explicit TAvLogRoute(std::function<void(const std::string&)> log);
    ~TAvLogRoute();
    TAvLogRoute(const TAvLogRoute&) = delete;
    TAvLogRoute& operator=(const TAvLogRoute&) = delete;

    // Takes one message of libav's (its text without the trailing newline).
    void Take(const std::string& text, int64_t nowMs);

  private:
    std::function<void(const std::string&)> log_;
    TAvLogThinning thinning_;
};

// Makes libav's messages go through the routes (dropped while there is
// none); called once by anything that uses libav, safe to call again.
void InstallAvLogCallback();

}  // namespace brivanta::audio::codecs
