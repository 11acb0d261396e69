#pragma once

#include <cstdint>
#include <functional>

namespace brivanta::audio {

enum TSilenceWatch : uint8_t { swOff = 0, swSilence = 1, swSound = 2 };

// Watches decoded audio for silence that lasts, or for sound that returns.
// Time is counted net: a short burst of the other kind delays the detection
// by its own length instead of restarting it.
//
// Threads: the owner's thread (the client's loop, inside the decoder's data
// event); it allocates nothing per block.
class TSilence {
  public:
    using DetectEvent = std::function<void(TSilence& sender, TSilenceWatch mode)>;

    // Starts watching for `mode` lasting `time` seconds at the threshold
    // `level` dB; a time of 0 or less switches the watch off.
    void Setup(TSilenceWatch mode, double time, double level);
    // Measures one block of PCM and advances the watch; raises OnDetect, with
    // the mode it watched for, once the awaited condition has lasted long
    // enough. The mode stays: the handler decides what comes next.
    void Process(const uint8_t* data, int32_t size, int bits, int channels, int rate);

    TSilenceWatch WatchMode() const { return watchMode_; }
    double TimeLimit() const { return timeLimit_; }
    double Accumulated() const { return accumulated_; }
    double LevelThreshold() const { return levelThreshold_; }
    double LastLevel() const { return lastLevel_; }

    DetectEvent OnDetect;

  private:
    TSilenceWatch watchMode_ = swOff;
    double timeLimit_ = 0;
    double accumulated_ = 0;
    double levelThreshold_ = 0;
    double lastLevel_ = -90.3;
};

// The peak of a PCM block on a 0..32767 scale: the largest sample magnitude
// of every channel (8-bit samples scaled by 258).
int SilencePeak(const uint8_t* data, int32_t size, int bits);
// The level of a peak in dB; -90.3 for a peak below 1.
double SilenceLevelDb(int peak);

}  // namespace brivanta::audio
