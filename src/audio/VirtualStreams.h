#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "audio/VirtualSources.h"
#include "audio/WavWriter.h"
#include "audio/WaveBufferRing.h"
#include "audio/WaveDevice.h"
#include "common/Clock.h"

namespace brivanta::audio {

// How many frames a device running at a rate, skewed by some parts per
// million, has handled since it started: derived from the clock each time,
// so it never drifts, whatever the pattern of calls.
class TDevicePacer {
  public:
    TDevicePacer(common::IClock& clock, uint32_t sampleRate, double skewPpm);

    void Restart() { startMs_ = clock_.NowMs(); }
    int64_t FramesDue() const;
    // Milliseconds from now until frames frames are due; 0 when they are.
    int64_t MsUntil(int64_t frames) const;

  private:
    // The frames due that long after the start.
    int64_t FramesAt(int64_t elapsedMs) const;

    common::IClock& clock_;
    const uint32_t sampleRate_;
    const long double skewScale_;  // parts per million of the nominal rate
    int64_t startMs_ = 0;
};

// A virtual input: records its source into the queued buffers as time passes.
// Whole frames only: a buffer is finished when no further frame fits. Time
// with no buffer queued is lost, as on a sound card, and counted as an
// overrun once buffers have been given. It tells when its front buffer
// falls due, so that its owner may sleep until then. Owner's thread only;
// no allocation once running (the queue is a fixed ring).
class TVirtualInputStream final : public IWaveStream {
  public:
    TVirtualInputStream(common::IClock& clock, const common::TWaveFormatEx& format, double skewPpm,
                        std::unique_ptr<IVirtualSource> source);

    int Start() override;
    int AddBuffer(TWaveBuffer& buffer) override;
    void Pump() override { Advance(); }
    int Reset() override;
    TWaveDeviceCounters Counters() const override { return counters_; }
    int64_t MsUntilNextBuffer() override;

  private:
    void Advance();
    void Record(TWaveBuffer& buffer, int64_t frames);
    void Drop(int64_t frames);
    void Render(int64_t frames);

    const common::TWaveFormatEx format_;
    TDevicePacer pacer_;
    std::unique_ptr<IVirtualSource> source_;
    bool started_ = false;
    bool everQueued_ = false;
    bool overrunning_ = false;
    int64_t framesHandled_ = 0;
    size_t fill_ = 0;  // bytes recorded into the front buffer
    TWaveBufferRing queue_;
    std::vector<int16_t> scratch_;
    TWaveDeviceCounters counters_;
};

// A virtual output: plays the queued buffers in order as time passes, into a
// WAV file or nowhere. Running dry while playing counts as an underrun; new
// audio then starts at once, as on a sound card. Owner's thread only.
class TVirtualOutputStream final : public IWaveStream {
  public:
    // writer may be null (discard); inUse, when given, is cleared on close.
    TVirtualOutputStream(common::IClock& clock, const common::TWaveFormatEx& format, double skewPpm,
                         std::unique_ptr<TWavWriter> writer, std::atomic<bool>* inUse,
                         DeviceLog log);
    ~TVirtualOutputStream() override;

    int Start() override;
    int AddBuffer(TWaveBuffer& buffer) override;
    void Pump() override { Advance(); }
    int Reset() override;
    TWaveDeviceCounters Counters() const override { return counters_; }

  private:
    void Advance();
    // Plays up to frames frames of the front buffer; the number played.
    int64_t Play(TWaveBuffer& buffer, int64_t frames);
    void Write(const uint8_t* data, size_t bytes);

    const common::TWaveFormatEx format_;
    TDevicePacer pacer_;
    std::unique_ptr<TWavWriter> writer_;
    std::atomic<bool>* inUse_;
    const DeviceLog log_;
    bool started_ = false;
    bool playing_ = false;
    int64_t framesHandled_ = 0;
    size_t position_ = 0;  // bytes of the front buffer played
    std::deque<TWaveBuffer*> queue_;
    std::vector<int16_t> scratch_;
    TWaveDeviceCounters counters_;
};

}  // namespace brivanta::audio
