// The fallback file as endless PCM: files of each kind are made here (a tone
// written as WAV, the others encoded from it by ffmpeg) and read back looped,
// resampled and broken.

#include "audio/FallbackSource.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "ChildProgram.h"
#include "TempDir.h"
#include "audio/CodecTone.h"
#include "audio/WavWriter.h"

namespace brivanta::audio {
namespace {

using test::MeasureTone;

const char* const kFfmpeg = "/usr/bin/ffmpeg";

bool HaveFfmpeg() {
    return std::filesystem::exists(kFfmpeg);
}

// Writes a 16-bit WAV: `quietFrames` of silence, which mark where each pass
// of the loop begins, then the 1 kHz test tone up to `frames`. Returns the
// samples.
std::vector<int16_t> WriteToneWav(const std::string& path, int rate, int channels, size_t frames,
                                  size_t quietFrames) {
    std::vector<int16_t> samples(frames * static_cast<size_t>(channels));
    for (size_t i = quietFrames; i < frames; ++i) {
        const double phase =
            2.0 * std::numbers::pi * audio::test::kToneHz * static_cast<double>(i) / rate;
        for (int ch = 0; ch < channels; ++ch) {
            const double amplitude =
                audio::test::DbToAmplitude(ch == 0 ? audio::test::kLeftDb : audio::test::kRightDb);
            samples[i * channels + ch] =
                static_cast<int16_t>(std::lround(amplitude * std::sin(phase + ch)));
        }
    }
    audio::TWavWriter writer;
    std::string error;
    EXPECT_TRUE(writer.Create(path, static_cast<uint32_t>(rate), channels, error)) << error;
    EXPECT_TRUE(samples.empty() || writer.Append(samples.data(), samples.size()));
    return samples;
}

// Runs ffmpeg on `in` with the output options `args` into `out`.
void RunFfmpeg(const std::string& in, std::vector<std::string> args, const std::string& out) {
    args.insert(args.begin(), {"-v", "error", "-nostdin", "-i", in});
    args.insert(args.end(), {"-y", out});
    brivanta::test::ChildProgram ffmpeg(kFfmpeg, args);
    ASSERT_EQ(ffmpeg.Wait(), 0) << ffmpeg.Text();
}

// The file as ffmpeg decodes it: 16-bit samples at the given rate and channels.
std::vector<int16_t> DecodeWithFfmpeg(const std::string& path, int rate, int channels,
                                      const brivanta::test::TempDir& dir) {
    const std::string raw = dir.Path("reference.raw");
    RunFfmpeg(path, {"-f", "s16le", "-ac", std::to_string(channels), "-ar", std::to_string(rate)},
              raw);
    const std::string bytes = brivanta::test::ReadFileText(raw);
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

common::TWaveFormatEx Pcm16(uint32_t rate, uint16_t channels) {
    return common::MakePcmFormat(rate, channels, 16);
}

// Reads `frames` frames in reads of uneven sizes, some not whole frames.
std::vector<int16_t> ReadFrames(TFallbackSource& source, size_t frames) {
    const size_t total = frames * source.Format().nBlockAlign;
    std::vector<uint8_t> bytes(total);
    static constexpr size_t kReads[] = {4096, 3, 10000, 1, 777, 20000};
    for (size_t at = 0, turn = 0; at < total; ++turn) {
        const size_t size = std::min(kReads[turn % std::size(kReads)], total - at);
        std::string error;
        EXPECT_TRUE(source.Read(bytes.data() + at, size, error)) << error;
        at += size;
    }
    std::vector<int16_t> samples(total / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

// The frames at which the tone starts again after a quiet stretch of at least
// 5 ms: one a pass of a file that begins with its quiet marker.
std::vector<size_t> ToneOnsets(const std::vector<int16_t>& samples, int channels, int rate) {
    std::vector<size_t> onsets;
    const size_t minQuiet = static_cast<size_t>(rate) / 200;
    size_t quiet = 0;
    for (size_t frame = 0; frame * channels < samples.size(); ++frame) {
        const int16_t left = samples[frame * channels];
        if (std::abs(left) < 1000) {
            ++quiet;
            continue;
        }
        if (quiet >= minQuiet) {
            onsets.push_back(frame);
        }
        quiet = 0;
    }
    return onsets;
}

std::vector<double> ChannelOf(const std::vector<int16_t>& samples, int channels, int channel) {
    std::vector<double> values;
    for (size_t i = static_cast<size_t>(channel); i < samples.size(); i += channels) {
        values.push_back(samples[i]);
    }
    return values;
}

class FallbackSourceTest : public ::testing::Test {
  protected:
    brivanta::test::TempDir dir_;
    TFallbackSource source_;
    std::string error_;
};

class FallbackLosslessTest : public FallbackSourceTest,
                             public ::testing::WithParamInterface<const char*> {};

// WAV and FLAC decode exactly: 3.5 passes of the file are the file's samples
// again and again, with nothing lost or repeated at the joins.
TEST_P(FallbackLosslessTest, LoopsSampleExact) {
    constexpr int kRate = 44100;
    constexpr size_t kFrames = 10007;  // not a whole number of tone periods
    const std::string wav = dir_.Path("tone.wav");
    const std::vector<int16_t> file = WriteToneWav(wav, kRate, 2, kFrames, 0);
    const std::string path = dir_.Path(GetParam());
    if (path != wav) {
        if (!HaveFfmpeg()) {
            GTEST_SKIP() << "needs ffmpeg to make the file";
        }
        RunFfmpeg(wav, {}, path);
    }
    ASSERT_TRUE(source_.Open(path, Pcm16(kRate, 2), error_)) << error_;
    const std::vector<int16_t> played = ReadFrames(source_, kFrames * 7 / 2);
    for (size_t i = 0; i < played.size(); ++i) {
        ASSERT_EQ(played[i], file[i % file.size()]) << "sample " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, FallbackLosslessTest, ::testing::Values("tone.wav", "tone.flac"),
                         [](const auto& info) { return std::string(info.param).substr(5); });

// A 48 kHz mono file played at 44.1 kHz stereo: every pass lasts the file's
// second at the new rate, the tone keeps its pitch, and both channels carry
// it at the file's own level.
TEST_F(FallbackSourceTest, ResamplesMonoToStereoAtAnotherRate) {
    const std::string path = dir_.Path("mono48k.wav");
    WriteToneWav(path, 48000, 1, 48000, 960);
    ASSERT_TRUE(source_.Open(path, Pcm16(44100, 2), error_)) << error_;
    const std::vector<int16_t> played = ReadFrames(source_, 44100 * 7 / 2);

    const std::vector<size_t> onsets = ToneOnsets(played, 2, 44100);
    ASSERT_EQ(onsets.size(), 4u);
    for (size_t i = 1; i < onsets.size(); ++i) {
        EXPECT_NEAR(static_cast<double>(onsets[i] - onsets[i - 1]), 44100.0, 1.0) << "pass " << i;
    }
    for (int channel : {0, 1}) {
        const auto tone =
            MeasureTone(ChannelOf(played, 2, channel), 44100, onsets[1] + 1000, onsets[2] - 1000);
        EXPECT_NEAR(tone.frequencyHz, 1000.0, 0.5) << "channel " << channel;
        EXPECT_NEAR(tone.levelDb, audio::test::kLeftDb, 0.1) << "channel " << channel;
        EXPECT_GT(tone.snrDb, 60.0) << "channel " << channel;
    }
}

// A change of the output format takes effect at the next Read: the tone
// goes on at its pitch in the new rate and channel count.
TEST_F(FallbackSourceTest, AChangedFormatTakesEffectAtTheNextRead) {
    const std::string path = dir_.Path("tone.wav");
    WriteToneWav(path, 44100, 2, 44100, 0);
    ASSERT_TRUE(source_.Open(path, Pcm16(44100, 2), error_)) << error_;
    ReadFrames(source_, 10000);
    ASSERT_TRUE(source_.SetFormat(Pcm16(22050, 1), error_)) << error_;
    EXPECT_EQ(source_.Format(), Pcm16(22050, 1));
    const std::vector<int16_t> played = ReadFrames(source_, 10000);
    const auto tone = MeasureTone(ChannelOf(played, 1, 0), 22050, 100, 5000);
    EXPECT_NEAR(tone.frequencyHz, 1000.0, 0.5);
    EXPECT_GT(tone.snrDb, 40.0);
}

// Only 16-bit PCM of 1 or 2 channels at a usual rate is made; a refused
// format leaves an open source as it was.
TEST_F(FallbackSourceTest, RefusesFormatsItDoesNotMake) {
    const std::string path = dir_.Path("tone.wav");
    WriteToneWav(path, 44100, 2, 4410, 0);
    const common::TWaveFormatEx refused[] = {
        common::MakePcmFormat(44100, 2, 8), common::MakePcmFormat(44100, 3, 16),
        common::MakePcmFormat(44100, 0, 16), common::MakePcmFormat(0, 2, 16)};
    for (const common::TWaveFormatEx& format : refused) {
        SCOPED_TRACE(testing::Message() << format.nSamplesPerSec << " Hz, " << format.nChannels
                                        << " channels, " << format.wBitsPerSample << " bits");
        EXPECT_FALSE(source_.Open(path, format, error_));
        EXPECT_EQ(error_.rfind(path + ": the output ", 0), 0u) << error_;
        ASSERT_TRUE(source_.Open(path, Pcm16(44100, 2), error_)) << error_;
        EXPECT_FALSE(source_.SetFormat(format, error_));
        EXPECT_TRUE(source_.IsOpen());
        EXPECT_EQ(source_.Format(), Pcm16(44100, 2));
    }
}

struct BrokenCase {
    const char* label;
    const char* name;
    const char* reason;  // how the error text goes on after the path
};

// A file that cannot play is refused at Open with its path and the reason,
// and a Read then gives silence and the same kind of error.
TEST_F(FallbackSourceTest, AFileThatCannotPlayIsRefusedWithItsReason) {
    brivanta::test::WriteFileText(dir_.Path("notes.mp3"),
                                  std::string(4000, 'x') + "\nnot a sound\n");
    WriteToneWav(dir_.Path("empty.wav"), 44100, 2, 0, 0);
    std::vector<BrokenCase> cases = {
        {"missing", "missing.mp3", "No such file or directory"},
        {"not audio", "notes.mp3", "not a sound file ("},
        {"no samples", "empty.wav", "no audio samples in the file"},
    };
    if (HaveFfmpeg()) {
        RunFfmpeg(dir_.Path("empty.wav"),
                  {"-f", "lavfi", "-i", "color=red:s=16x16", "-map", "1", "-frames:v", "1"},
                  dir_.Path("picture.png"));
        cases.push_back({"a picture", "picture.png", "no audio stream in the file"});
    }
    for (const BrokenCase& broken : cases) {
        SCOPED_TRACE(broken.label);
        const std::string path = dir_.Path(broken.name);
        EXPECT_FALSE(source_.Open(path, Pcm16(44100, 2), error_));
        EXPECT_EQ(error_.rfind(path + ": " + broken.reason, 0), 0u) << error_;
        EXPECT_FALSE(source_.IsOpen());
        std::vector<uint8_t> out(64, 0xAB);
        EXPECT_FALSE(source_.Read(out.data(), out.size(), error_));
        EXPECT_EQ(out, std::vector<uint8_t>(64, 0));
    }
}

// A file cut to nothing while it plays: the Read that runs out gives what was
// left, then silence, and an error with the path; the source is closed.
TEST_F(FallbackSourceTest, AFileThatFailsWhilePlayingEndsInSilenceAndAnError) {
    const std::string path = dir_.Path("tone.wav");
    const std::vector<int16_t> file = WriteToneWav(path, 44100, 2, 44100, 0);
    ASSERT_TRUE(source_.Open(path, Pcm16(44100, 2), error_)) << error_;
    ReadFrames(source_, 100);
    std::filesystem::resize_file(path, 0);

    std::vector<uint8_t> out(3 * file.size() * 2, 0xAB);
    EXPECT_FALSE(source_.Read(out.data(), out.size(), error_));
    EXPECT_EQ(error_.rfind(path + ": ", 0), 0u) << error_;
    EXPECT_FALSE(source_.IsOpen());
    std::vector<int16_t> played(out.size() / 2);
    std::memcpy(played.data(), out.data(), out.size());
    size_t kept = 0;  // samples the source still held, going on where it was
    while (kept < file.size() - 200 && played[kept] == file[200 + kept]) {
        ++kept;
    }
    EXPECT_TRUE(std::all_of(played.begin() + static_cast<long>(kept), played.end(),
                            [](int16_t sample) { return sample == 0; }));
}

// A short file (a jingle, a frame of tone) is looped from memory once a
// whole pass is held: it plays on sample-exact after the file is cut to
// nothing, where decoding would fail. (Longer than libavformat's read buffer,
// so that decoding it would read the file again.)
TEST_F(FallbackSourceTest, AShortFileLoopsFromMemoryOnceAPassIsHeld) {
    constexpr size_t kFileFrames = 20000;
    const std::string path = dir_.Path("short.wav");
    const std::vector<int16_t> file = WriteToneWav(path, 44100, 2, kFileFrames, 0);
    ASSERT_TRUE(source_.Open(path, Pcm16(44100, 2), error_)) << error_;
    constexpr size_t kFirstFrames = kFileFrames * 2 + 5000;  // into the third pass
    ReadFrames(source_, kFirstFrames);
    std::filesystem::resize_file(path, 0);

    const std::vector<int16_t> played = ReadFrames(source_, kFileFrames * 5);
    EXPECT_TRUE(source_.IsOpen());
    for (size_t i = 0; i < played.size(); ++i) {
        ASSERT_EQ(played[i], file[(kFirstFrames * 2 + i) % file.size()]) << "sample " << i;
    }
}

struct LossyCase {
    const char* file;
    std::vector<std::string> ffmpegArgs;
    int rate;
};

void PrintTo(const LossyCase& lossy, std::ostream* out) {
    *out << lossy.file;
}

class FallbackLossyTest : public FallbackSourceTest,
                          public ::testing::WithParamInterface<LossyCase> {};

// A compressed file loops with each pass as long as ffmpeg decodes the file
// (its codec's delay and padding taken off after every jump back to the
// start, not only at the first) and with the quiet marker neither lengthened
// by a gap nor cut short.
TEST_P(FallbackLossyTest, LoopsWithEveryPassAsLongAsTheFile) {
    if (!HaveFfmpeg()) {
        GTEST_SKIP() << "needs ffmpeg to make the file";
    }
    const LossyCase& lossy = GetParam();
    const int rate = lossy.rate;
    const size_t quietFrames = static_cast<size_t>(rate) / 50;  // 20 ms
    const std::string wav = dir_.Path("tone.wav");
    WriteToneWav(wav, rate, 2, static_cast<size_t>(rate), quietFrames);
    const std::string path = dir_.Path(lossy.file);
    RunFfmpeg(wav, lossy.ffmpegArgs, path);
    const size_t passFrames = DecodeWithFfmpeg(path, rate, 2, dir_).size() / 2;

    ASSERT_TRUE(source_.Open(path, Pcm16(static_cast<uint32_t>(rate), 2), error_)) << error_;
    const std::vector<int16_t> played = ReadFrames(source_, passFrames * 7 / 2);

    const std::vector<size_t> onsets = ToneOnsets(played, 2, rate);
    ASSERT_EQ(onsets.size(), 4u);
    EXPECT_NEAR(static_cast<double>(onsets[0]), static_cast<double>(quietFrames), 48);
    for (size_t i = 1; i < onsets.size(); ++i) {
        EXPECT_NEAR(static_cast<double>(onsets[i] - onsets[i - 1]), static_cast<double>(passFrames),
                    2)
            << "pass " << i;
    }
    const auto tone =
        MeasureTone(ChannelOf(played, 2, 0), rate, onsets[1] + 1000, onsets[2] - 1000);
    EXPECT_NEAR(tone.frequencyHz, 1000.0, 1.0);
    EXPECT_NEAR(tone.levelDb, audio::test::kLeftDb, 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, FallbackLossyTest,
    ::testing::Values(LossyCase{"tone.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}, 44100},
                      LossyCase{"tone.ogg", {"-c:a", "libvorbis", "-q:a", "5"}, 44100},
                      LossyCase{"tone.opus", {"-c:a", "libopus", "-b:a", "96k"}, 48000}),
    [](const auto& info) { return std::string(info.param.file).substr(5); });

}  // namespace
}  // namespace brivanta::audio
