// How fast the fallback file plays as a multiple of real time (counter
// x_realtime: seconds of audio per second of CPU), for files from one MP3
// frame to a minute: a short file loops from memory, so its cost per
// second stays that of a long one.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "audio/FallbackSource.h"
#include "audio/WavWriter.h"

namespace brivanta::audio {
namespace {

constexpr uint32_t kRate = 44100;

// A 1 kHz tone of `frames` stereo frames as WAV, or encoded to MP3 by ffmpeg;
// "" when ffmpeg is missing.
std::string MakeFile(size_t frames, bool mp3) {
    const std::string folder = std::filesystem::temp_directory_path() /
                               ("brivanta-fallback-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const std::string wav = folder + "/" + std::to_string(frames) + ".wav";
    std::vector<int16_t> samples(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        samples[2 * i] = samples[2 * i + 1] = static_cast<int16_t>(
            8000.0 * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / kRate));
    }
    {
        TWavWriter writer;
        std::string error;
        if (!writer.Create(wav, kRate, 2, error) ||
            !writer.Append(samples.data(), samples.size())) {
            return {};
        }
    }
    if (!mp3) {
        return wav;
    }
    const std::string out = folder + "/" + std::to_string(frames) + ".mp3";
    const std::string command = "/usr/bin/ffmpeg -v error -nostdin -y -i " + wav +
                                " -c:a libmp3lame -b:a 128k " + out + " 2>/dev/null";
    const bool made = std::system(command.c_str()) == 0;
    std::filesystem::remove(wav);
    return made ? out : std::string{};
}

void BM_FallbackRead(benchmark::State& state) {
    const std::string path = MakeFile(static_cast<size_t>(state.range(0)), state.range(1) != 0);
    TFallbackSource source;
    std::string error;
    const bool opened =
        !path.empty() && source.Open(path, common::MakePcmFormat(kRate, 2, 16), error);
    if (!path.empty()) {
        std::filesystem::remove(path);  // the source reads through its open descriptor
    }
    if (!opened) {
        state.SkipWithError(("cannot open the file: " + error).c_str());
        return;
    }
    std::vector<uint8_t> second(kRate * 4);
    for (auto _ : state) {
        if (!source.Read(second.data(), second.size(), error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        benchmark::DoNotOptimize(second.data());
    }
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.SetLabel(state.range(1) != 0 ? "mp3" : "wav");
}

BENCHMARK(BM_FallbackRead)
    ->ArgsProduct({{1152, 16 * 1152, 60 * kRate}, {0, 1}})
    ->ArgNames({"frames", "mp3"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brivanta::audio

BENCHMARK_MAIN();
