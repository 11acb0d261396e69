#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

struct SwrContext;

namespace brivanta::audio {

// Converts decoded frames of any sample format, rate and channel layout to
// interleaved 16-bit PCM of one rate and 1 or 2 channels (libswresample). The
// resampler keeps its state from frame to frame, so consecutive frames join
// without a seam. A mono source plays at its own level on both channels of a
// stereo output; more channels are mixed down.
//
// Threads: one owner thread.
class TPcmResampler {
  public:
    TPcmResampler();
    ~TPcmResampler();
    TPcmResampler(const TPcmResampler&) = delete;
    TPcmResampler& operator=(const TPcmResampler&) = delete;

    // The output of the next conversions; what the resampler holds is dropped.
    void SetOutput(int32_t samplesPerSec, int channels);

    // Appends the frame's samples, converted, to out. A frame whose format
    // differs from the last one's gets a new resampler (after the old one has
    // let out what it held). False with the reason in error.
    bool Convert(const AVFrame& frame, std::vector<uint8_t>& out, std::string& error);

  private:
    struct SwrFreer {
        void operator()(SwrContext* swr) const;
    };

    bool MatchesInput(const AVFrame& frame) const;
    bool Make(const AVFrame& frame, std::string& error);
    // Converts count input frames (none: what the resampler holds) onto out.
    bool Run(const uint8_t** input, int count, std::vector<uint8_t>& out, std::string& error);

    std::unique_ptr<SwrContext, SwrFreer> swr_;
    int32_t outRate_ = 0;
    int outChannels_ = 0;
    // The input swr_ was made for.
    int inFormat_ = -1;
    int inRate_ = 0;
    AVChannelLayout inLayout_{};
};

}  // namespace brivanta::audio
