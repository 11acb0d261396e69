#pragma once

#include <memory>
#include <string>

#include "audio/WaveDevice.h"
#include "common/Clock.h"

struct PaStreamParameters;

namespace brivanta::audio {

// The machine's sound devices through PortAudio (ALSA, JACK).
//
// Device numbers are stable for the life of the process: a device keeps its
// number across rescans (matched by host API and name), so a list taken
// earlier still opens the device it shows. The devices are scanned when the
// back end is made. A list asked for at least two seconds after the last scan
// starts a rescan (PortAudio re-initialised, unless a PortAudio stream of the
// process is open) on a thread of the back end, and is answered at once from
// the last scan: whoever polls for a device never waits for the probing. The
// 44.1 kHz 16-bit stereo test of a device that passed it once is not
// repeated.
//
// Threads: every operation is thread-safe. Streams run PortAudio's callback
// on its audio thread; the callback only copies audio into or out of the
// buffers it was given, marks them finished and raises the owner's buffer
// signal, through a lock-free queue, with no allocation and no lock. Everything else happens on the
// owner's thread. PortAudio failures become result codes (its own negative codes), never
// exceptions. A machine without a sound card simply lists nothing.
class TPortAudioBackend final : public IWaveBackend {
  public:
    explicit TPortAudioBackend(common::IClock& clock, DeviceLog log = {});
    ~TPortAudioBackend() override;
    TPortAudioBackend(const TPortAudioBackend&) = delete;
    TPortAudioBackend& operator=(const TPortAudioBackend&) = delete;

    std::vector<TWaveDeviceInfo> Devices(TWaveDirection direction) override;
    int QueryFormat(TWaveDirection direction, int32_t deviceId,
                    const common::TWaveFormatEx& format) override;
    int Open(TWaveDirection direction, int32_t deviceId, const common::TWaveFormatEx& format,
             std::unique_ptr<IWaveStream>& stream) override;

  private:
    int StreamParameters(TWaveDirection direction, int32_t deviceId,
                         const common::TWaveFormatEx& format, PaStreamParameters& parameters) const;
    struct State;
    std::unique_ptr<State> state_;
};

// PortAudio's text for one of its (negative) error codes.
std::string PortAudioErrorText(int code);

}  // namespace brivanta::audio
