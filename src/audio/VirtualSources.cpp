/*
 * Provides the sample generators behind the virtual inputs: a looping 1 kHz tone, silence, and a
 * WAV file converted to the stream's rate and channels. Each writes interleaved 16-bit frames on
 * Render and moves on without output on Skip, so a stream can keep its source in step with the
 * clock while no buffer is queued. The file source gives silence once its reader is exhausted.
 */
#include "audio/VirtualSources.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace brivanta::audio {
namespace {

class TToneSource final : public IVirtualSource {
  public:
    // The tone repeats every second, so one second of samples, worked out
    // once, serves for ever.
    TToneSource(uint32_t sampleRate, int channels)
        : channels_(channels), period_(std::max<uint32_t>(sampleRate, 1)) {
        // Peak in 16-bit units: 10^(-12/20) is about 0.251, so the amplitude is about 8231.
        const double amplitude = 32768.0 * std::pow(10.0, kVirtualToneDbfs / 20.0);
        // At 48000 Hz the table holds 48000 samples, 48 per cycle of the tone.
        for (uint32_t i = 0; i < period_.size(); ++i) {
            const double phase = 2.0 * std::numbers::pi * kVirtualToneHz * i / sampleRate;
            period_[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(phase)));
        }
    }

    void Render(int16_t* out, size_t frames) override {
        for (size_t f = 0; f < frames; ++f) {
            std::fill_n(out + f * channels_, channels_, period_[frameIndex_]);
            if (++frameIndex_ == period_.size()) {
                frameIndex_ = 0;
            }
        }
    }

    // Skipping only moves the index, so the tone resumes in the phase the clock has reached.
    void Skip(size_t frames) override { frameIndex_ = (frameIndex_ + frames) % period_.size(); }

  private:
    const int channels_;
    std::vector<int16_t> period_;
    size_t frameIndex_ = 0;
};

class TSilenceSource final : public IVirtualSource {
  public:
    explicit TSilenceSource(int channels) : channels_(channels) {}
    void Render(int16_t* out, size_t frames) override { std::fill_n(out, frames * channels_, 0); }
    void Skip(size_t) override {}

  private:
    const int channels_;
};

// Reads the file frame by frame and interpolates between the two file frames
// around each output instant; the position between them is kept as a
// fraction of the output rate, so equal rates copy the file exactly.
class TWavFileSource final : public IVirtualSource {
  public:
    TWavFileSource(std::unique_ptr<TWavReader> reader, uint32_t sampleRate, int channels)
        : reader_(std::move(reader)),
          fileRate_(reader_->SampleRate()),
          outRate_(sampleRate),
          channels_(channels),
          previous_(channels),
          next_(channels) {
        // The first two file frames are loaded here, so the first output frame is the file's first
        // frame; frames the file lacks are silence.
        ReadFrame(previous_);
        ReadFrame(next_);
    }

    void Render(int16_t* out, size_t frames) override {
        for (size_t f = 0; f < frames; ++f) {
            for (int c = 0; c < channels_; ++c) {
                const int64_t a = previous_[c];
                const int64_t b = next_[c];
                out[f * channels_ + c] =
                    static_cast<int16_t>(a + (b - a) * static_cast<int64_t>(fraction_) / outRate_);
            }
            // Each output frame advances fileRate_/outRate_ of a file frame. For a 24000 Hz file
            // at 48000 Hz, fraction_ goes 0, 24000, then reaches 48000 and the frames shift, so
            // each file frame gives two outputs; with equal rates it reaches outRate_ every frame
            // and the file is copied one to one.
            fraction_ += fileRate_;
            // A loop because a file faster than the output may pass several file frames per output
            // frame.
            while (fraction_ >= outRate_) {
                fraction_ -= outRate_;
                previous_.swap(next_);
                ReadFrame(next_);
            }
        }
    }

    void Skip(size_t frames) override {
        // Once the file has ended there is nothing left to skip.
        for (size_t done = 0; done < frames && !Finished(); done += skipped_.size() / channels_) {
            skipped_.resize(std::min<size_t>(frames - done, 4096) * channels_);
            Render(skipped_.data(), skipped_.size() / channels_);
        }
    }

  private:
    bool Finished() const {
        return std::all_of(previous_.begin(), previous_.end(), [](int16_t s) { return s == 0; }) &&
               std::all_of(next_.begin(), next_.end(), [](int16_t s) { return s == 0; }) &&
               reader_->AtEnd();
    }

    // One file frame mapped to the stream's channels; silence after the end.
    void ReadFrame(std::vector<int16_t>& frame) {
        const int fileChannels = reader_->Channels();
        fileFrame_.resize(fileChannels);
        if (reader_->ReadFrames(fileFrame_.data(), 1) != 1) {
            std::fill(frame.begin(), frame.end(), 0);
            return;
        }
        // A mono stream from a multichannel file averages the first two channels; otherwise stream
        // channel c takes file channel c, the last repeating, so a mono file fills every channel
        // of a stereo stream and a six-channel file gives its first two to stereo.
        if (channels_ == 1 && fileChannels >= 2) {
            frame[0] = static_cast<int16_t>((fileFrame_[0] + fileFrame_[1]) / 2);
            return;
        }
        for (int c = 0; c < channels_; ++c) {
            frame[c] = fileFrame_[std::min(c, fileChannels - 1)];
        }
    }

    std::unique_ptr<TWavReader> reader_;
    const uint32_t fileRate_;
    const uint32_t outRate_;
    const int channels_;
    uint32_t fraction_ = 0;  // position past previous_, in 1/outRate_ of a file frame
    std::vector<int16_t> previous_;
    std::vector<int16_t> next_;
    std::vector<int16_t> fileFrame_;
    std::vector<int16_t> skipped_;
};

}  // namespace

std::unique_ptr<IVirtualSource> MakeToneSource(uint32_t sampleRate, int channels) {
    return std::make_unique<TToneSource>(sampleRate, channels);
}

std::unique_ptr<IVirtualSource> MakeSilenceSource(int channels) {
    return std::make_unique<TSilenceSource>(channels);
}

std::unique_ptr<IVirtualSource> MakeWavFileSource(std::unique_ptr<TWavReader> reader,
                                                  uint32_t sampleRate, int channels) {
    return std::make_unique<TWavFileSource>(std::move(reader), sampleRate, channels);
}

}  // namespace brivanta::audio
