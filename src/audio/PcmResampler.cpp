/*
 * Turns decoded frames into interleaved signed 16-bit PCM through one libswresample context. The
 * context is rebuilt whenever a frame's sample format, rate or channel layout differs from the
 * input it was made for. Convert compares each frame with the input that Make recorded, drains the
 * old context through Run before replacing it, then converts the frame onto the caller's byte
 * vector. Make takes the output rate and channel count from what SetOutput stored last.
 */
#include "audio/PcmResampler.h"

#include "audio/codecs/AvHelpers.h"

extern "C" {
#include <libswresample/swresample.h>
}

namespace brivanta::audio {

using codecs::AvErrorText;

namespace {

// The frame's layout; one without a channel order gets the usual one for its
// channel count, which the mixing matrix needs.
AVChannelLayout InputLayout(const AVFrame& frame) {
    AVChannelLayout layout{};
    // A layout with an unspecified order carries only a channel count. The default layout for that
    // count (2 gives stereo) lets the compare in MatchesInput and the mixing setup work.
    if (frame.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
        av_channel_layout_default(&layout, frame.ch_layout.nb_channels);
    } else {
        // A deep copy, so whoever holds the returned layout must uninit it; MatchesInput, Make and
        // the destructor do.
        av_channel_layout_copy(&layout, &frame.ch_layout);
    }
    return layout;
}

}  // namespace

void TPcmResampler::SwrFreer::operator()(SwrContext* swr) const {
    // swr_free takes the pointer's address and nulls only this local copy.
    swr_free(&swr);
}

TPcmResampler::TPcmResampler() = default;

TPcmResampler::~TPcmResampler() {
    // inLayout_ may hold allocated data from a copied layout; swr_ is freed by its own deleter.
    av_channel_layout_uninit(&inLayout_);
}

void TPcmResampler::SetOutput(int32_t samplesPerSec, int channels) {
    // With no context, the next Convert fails MatchesInput and builds a new one for this output.
    // Samples held in the old context are dropped, not drained.
    swr_.reset();
    outRate_ = samplesPerSec;
    outChannels_ = channels;
}

bool TPcmResampler::MatchesInput(const AVFrame& frame) const {
    // Normalises the frame's layout the same way Make did, so a frame with an unspecified order
    // compares equal to its default. A null swr_ always counts as a mismatch.
    AVChannelLayout layout = InputLayout(frame);
    const bool same = swr_ != nullptr && frame.format == inFormat_ &&
                      frame.sample_rate == inRate_ &&
                      av_channel_layout_compare(&layout, &inLayout_) == 0;
    av_channel_layout_uninit(&layout);
    return same;
}

bool TPcmResampler::Make(const AVFrame& frame, std::string& error) {
    swr_.reset();
    // The new input is recorded before the context is built. If building fails, swr_ stays null,
    // so the next frame tries again.
    av_channel_layout_uninit(&inLayout_);
    inLayout_ = InputLayout(frame);
    inFormat_ = frame.format;
    inRate_ = frame.sample_rate;
    AVChannelLayout outLayout{};
    av_channel_layout_default(&outLayout, outChannels_);
    SwrContext* made = nullptr;
    int code = swr_alloc_set_opts2(&made, &outLayout, AV_SAMPLE_FMT_S16, outRate_, &inLayout_,
                                   static_cast<AVSampleFormat>(inFormat_), inRate_, 0, nullptr);
    // The context passes to swr_ before code is checked, so the reset on failure frees whatever
    // was allocated.
    swr_.reset(made);
    if (code >= 0 && inLayout_.nb_channels == 1 && outChannels_ == 2) {
        // The resampler's own matrix would lower a mono source by 3 dB.
        const double both[2] = {1.0, 1.0};
        // The matrix has one input and two outputs with stride 1, so both output channels take the
        // mono input at gain 1.0.
        code = swr_set_matrix(made, both, 1);
    }
    if (code >= 0) {
        // Runs after the matrix is set, because initialisation applies it.
        code = swr_init(made);
    }
    if (code < 0) {
        swr_.reset();
        error = "cannot convert its audio: " + AvErrorText(code);
        return false;
    }
    return true;
}

bool TPcmResampler::Run(const uint8_t** input, int count, std::vector<uint8_t>& out,
                        std::string& error) {
    // swr_get_out_samples bounds the output for count inputs plus what the context still buffers.
    // With room 0 there is nothing to write, and out is left as it was.
    const int room = swr_get_out_samples(swr_.get(), count);
    if (room <= 0) {
        return room == 0;
    }
    // Two bytes per S16 sample times the channel count; stereo gives 4 bytes per frame.
    const size_t frameBytes = 2u * static_cast<size_t>(outChannels_);
    const size_t before = out.size();
    // out grows to the bound first so swr_convert writes straight into it, then it is trimmed.
    // Example: room 1100 in stereo reserves 4400 bytes; 1024 converted frames leave 4096 bytes
    // appended.
    out.resize(before + static_cast<size_t>(room) * frameBytes);
    uint8_t* target = out.data() + before;
    const int converted = swr_convert(swr_.get(), &target, room, input, count);
    if (converted < 0) {
        // Restoring the earlier size keeps audio appended before this call intact.
        out.resize(before);
        error = "cannot convert its audio: " + AvErrorText(converted);
        return false;
    }
    out.resize(before + static_cast<size_t>(converted) * frameBytes);
    return true;
}

bool TPcmResampler::Convert(const AVFrame& frame, std::vector<uint8_t>& out, std::string& error) {
    if (!MatchesInput(frame)) {
        // Drains the delayed samples of the old context into out before replacing it, so audio
        // from before the format change is kept. There is nothing to drain on the first frame or
        // after SetOutput.
        if (swr_ != nullptr && !Run(nullptr, 0, out, error)) {
            return false;
        }
        if (!Make(frame, error)) {
            return false;
        }
    }
    // extended_data holds one pointer per plane, which covers planar and packed formats alike; the
    // cast only adds const.
    return Run(const_cast<const uint8_t**>(frame.extended_data), frame.nb_samples, out, error);
}

}  // namespace brivanta::audio
