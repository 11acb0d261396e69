// Every format of the codec catalogue streamed from a real server engine to a
// real client engine over loopback, in real time on virtual devices: the
// server records "Virtual tone" (1 kHz at -12 dBFS), the client plays into
// "Virtual WAV output", and the file must hold the tone right after the
// client's silence pre-fill. To keep the run short, several pairs of engines
// stream at once, each on its own loop threads and devices. The WAV output
// records only what was played, so a thread that is held up makes the run
// longer but leaves no gap in the file, as long as the machine keeps up with
// the pairs running.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include "TempDir.h"
#include "audio/ACM.h"
#include "audio/CodecTone.h"
#include "audio/VirtualDevices.h"
#include "audio/WavReader.h"
#include "client/ClientTestKit.h"
#include "client/EnginesOnThreads.h"
#include "client/engine/BrivantaClient.h"
#include "client/playback/RateControl.h"

namespace brivanta::client {
namespace {

constexpr int kDefaultRate = 44100;  // the server's capture rate and channels by default
constexpr int kChannels = 2;
constexpr int kWideRate = 48000;  // for drivers that offer nothing at the default rate
constexpr double kToneDb = -12.0;
constexpr double kBufferSeconds = 1.0;
const double kPrefillSeconds = BufferLevelsFor(BufferTenths(kBufferSeconds)).Target;
constexpr double kToneSeconds = 1.0;  // of the played tone judged
// Played audio to wait for: pre-fill, up to one 4096-byte block over it, the
// codec's lead-in and the tone judged.
const double kPlayedSeconds = kPrefillSeconds + 0.1 + 0.3 + kToneSeconds;
constexpr double kPairSeconds = 30.0;  // for one pair to play that much
// Pairs streaming at once: few enough that a busy two-core machine keeps up
// in real time; sanitized engines need many times the CPU.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kPairsAtOnce = 3;
#else
constexpr size_t kPairsAtOnce = 10;
#endif
constexpr size_t kWavHeaderBytes = 44;
constexpr char kNoDecoder[] = "Decoder don't found in the ACM-codecs!";

struct StreamedFormat {
    int rate = 0;
    std::string driver;
    uint16_t tag = 0;
    uint32_t formatIndex = 0;
    std::string name;
};

// Appends the formats of the server's catalogue at one capture rate, leaving
// out the drivers in skip; returns the drivers it listed.
std::set<std::string> AppendFormats(int rate, const std::set<std::string>& skip,
                                    std::vector<StreamedFormat>& formats) {
    audio::TACM catalogue(audio::TACM::kEncode, rate, kChannels, 0, true);
    std::set<std::string> listed;
    for (const auto& driver : catalogue.Drivers()) {
        if (skip.contains(driver->Name)) {
            continue;
        }
        listed.insert(driver->Name);
        for (const auto& format : driver->Formats) {
            formats.push_back(
                {rate, driver->Name, format->FormatTag(), format->FormatIndex, format->Name});
        }
    }
    return listed;
}

// Every format the server offers at its default capture rate, plus the
// formats at 48 kHz of drivers that offer none at the default rate (Opus).
std::vector<StreamedFormat> CatalogueFormats() {
    std::vector<StreamedFormat> formats;
    AppendFormats(kWideRate, AppendFormats(kDefaultRate, {}, formats), formats);
    return formats;
}

std::string ServerSettings(const StreamedFormat& format) {
    return "[setting]\nName=Test FM\nDevice=Virtual tone\nPort=0\nExtPort=0\nAuto=1\nDelay=0\n"
           "Password=\nBitrate=" +
           std::to_string(format.rate) + "\nChannles=" + std::to_string(kChannels) +
           "\n[Codec]\nDriver=" + format.driver + "\nTag=" + std::to_string(format.tag) +
           "\nFormatIndex=" + std::to_string(format.formatIndex) + "\n";
}

// A server engine streaming one format and a client engine playing it, each
// driven by a loop thread of its own, on devices of their own.
struct StreamPair {
    const StreamedFormat format;
    test::TempDir dir;
    common::TSystemClock& clock;
    audio::TVirtualBackend devices{clock, {"", dir.Path("played.wav"), 0.0}};

    testkit::ServerOnThread server{clock, devices};
    TNullClientLink link;
    testkit::TimedLines lines{clock};
    TClientLog log{clock, lines.Sink()};
    testkit::ClientOnThread client{clock};
    std::chrono::steady_clock::time_point startedAt;

    StreamPair(common::TSystemClock& systemClock, StreamedFormat streamed)
        : format(std::move(streamed)), clock(systemClock) {}

    ~StreamPair() { Stop(); }

    void StartServer() {
        startedAt = std::chrono::steady_clock::now();
        server.Start(dir.Path("BrivantaServer.ini"), ServerSettings(format));
    }

    void StartClient() {
        TSetting settings = testkit::DefaultSettings();
        settings.Device = "Virtual WAV output";
        settings.Port = server.StreamPort();
        settings.Mode = 1;
        settings.Buffer = kBufferSeconds;
        client.Start(testkit::MakeEnvironment(clock, devices, link, log), settings);
    }

    void Stop() {
        client.Stop();
        server.Stop();
    }

    std::string WavPath() const { return dir.Path("played.wav"); }

    double PlayedSeconds() const {
        std::error_code error;
        const auto bytes = std::filesystem::file_size(WavPath(), error);
        if (error || bytes < kWavHeaderBytes) {
            return 0;
        }
        return static_cast<double>(bytes - kWavHeaderBytes) / (format.rate * kChannels * 2);
    }

    // Enough was played, the client found no decoder and will not play, or
    // the pair has had its time.
    bool Finished() const {
        return PlayedSeconds() >= kPlayedSeconds || lines.Count(kNoDecoder) > 0 ||
               std::chrono::steady_clock::now() - startedAt >
                   std::chrono::duration<double>(kPairSeconds);
    }
};

// Streams every format, kPairsAtOnce pairs at a time: a pair starts its
// client once its server is online and is stopped once it has finished.
std::vector<std::unique_ptr<StreamPair>> StreamEach(common::TSystemClock& clock,
                                                    const std::vector<StreamedFormat>& formats) {
    std::vector<std::unique_ptr<StreamPair>> pairs;
    std::vector<StreamPair*> running;
    while (pairs.size() < formats.size() || !running.empty()) {
        while (running.size() < kPairsAtOnce && pairs.size() < formats.size()) {
            pairs.push_back(std::make_unique<StreamPair>(clock, formats[pairs.size()]));
            pairs.back()->StartServer();
            running.push_back(pairs.back().get());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (StreamPair* pair : running) {
            if (!pair->client.Started() && pair->server.Online()) {
                pair->StartClient();
            }
        }
        std::erase_if(running, [](StreamPair* pair) {
            if (!pair->Finished()) {
                return false;
            }
            pair->Stop();
            return true;
        });
    }
    return pairs;
}

// One channel of the played file, as the player was given it.
struct PlayedChannel {
    std::vector<double> samples;
    int rate = 0;
};

std::vector<PlayedChannel> ReadPlayed(const std::string& path) {
    audio::TWavReader reader;
    std::string error;
    if (!reader.Open(path, error)) {
        ADD_FAILURE() << error;
        return {};
    }
    std::vector<PlayedChannel> channels(static_cast<size_t>(reader.Channels()));
    for (PlayedChannel& channel : channels) {
        channel.rate = static_cast<int>(reader.SampleRate());
    }
    std::vector<int16_t> frame(channels.size());
    while (reader.ReadFrames(frame.data(), 1) == 1) {
        for (size_t ch = 0; ch < channels.size(); ++ch) {
            channels[ch].samples.push_back(frame[ch]);
        }
    }
    return channels;
}

// What the ear would hear on one channel: silence first (the pre-fill), then
// the tone, judged over its first kToneSeconds in windows of 0.1 s.
struct HeardTone {
    double silenceSeconds = 0;  // before the first loud sample
    double longestGapMs = 0;    // longest near-silent run in the judged span
    double frequencyHz = 0;     // medians over the windows
    double levelDb = -200;
    double snrDb = -200;
};

double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

HeardTone Listen(const PlayedChannel& channel) {
    constexpr double kLoud = 2000;       // well under the tone's peak of about 8200
    constexpr double kNearSilent = 256;  // one step of 8-bit audio
    HeardTone heard;
    const auto& x = channel.samples;
    const auto first =
        std::find_if(x.begin(), x.end(), [](double v) { return std::abs(v) > kLoud; });
    const auto start = static_cast<size_t>(first - x.begin());
    heard.silenceSeconds = static_cast<double>(start) / channel.rate;
    const size_t end = start + static_cast<size_t>(kToneSeconds * channel.rate);
    if (end > x.size()) {
        return heard;
    }
    size_t run = 0;
    size_t longest = 0;
    for (size_t i = start; i < end; ++i) {
        run = std::abs(x[i]) < kNearSilent ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    heard.longestGapMs = 1000.0 * static_cast<double>(longest) / channel.rate;
    std::vector<double> frequencies, levels, snrs;
    const auto window = static_cast<size_t>(channel.rate / 10);
    for (size_t at = start; at + window <= end; at += window) {
        const auto measure = audio::test::MeasureTone(x, channel.rate, at, at + window);
        frequencies.push_back(measure.frequencyHz);
        levels.push_back(measure.levelDb);
        snrs.push_back(measure.snrDb);
    }
    heard.frequencyHz = Median(frequencies);
    heard.levelDb = Median(levels);
    heard.snrDb = Median(snrs);
    return heard;
}

// The client of a stopped pair found its decoder and played the tone on every
// channel, straight after its pre-fill and without a gap.
void ExpectTheTonePlayed(const StreamPair& pair) {
    if (!pair.client.Started()) {
        ADD_FAILURE() << "the server did not come online";
        return;
    }
    EXPECT_EQ(pair.lines.Count(kNoDecoder), 0u);
    EXPECT_GE(pair.PlayedSeconds(), kPlayedSeconds) << "not played in " << kPairSeconds << " s";
    const TClientStatus status = pair.client->Status();
    EXPECT_EQ(status.codec, pair.format.driver);
    EXPECT_EQ(status.bitrate, pair.format.name);
    const auto channels = ReadPlayed(pair.WavPath());
    if (channels.size() != static_cast<size_t>(kChannels)) {
        ADD_FAILURE() << "the client played " << channels.size() << " channels";
        return;
    }
    for (size_t ch = 0; ch < channels.size(); ++ch) {
        SCOPED_TRACE("channel " + std::to_string(ch));
        EXPECT_EQ(channels[ch].rate, pair.format.rate);
        const HeardTone heard = Listen(channels[ch]);
        EXPECT_GT(heard.silenceSeconds, kPrefillSeconds - 0.1);
        EXPECT_LT(heard.silenceSeconds, kPrefillSeconds + 0.4);
        EXPECT_LT(heard.longestGapMs, 10.0);
        EXPECT_NEAR(heard.frequencyHz, audio::test::kToneHz, 10.0);
        EXPECT_NEAR(heard.levelDb, kToneDb, 1.5);
        EXPECT_GE(heard.snrDb, 10.0);
    }
}

TEST(CatalogueStreaming, EveryFormatTheServerOffersPlaysTheToneAtTheClient) {
    const std::vector<StreamedFormat> formats = CatalogueFormats();
    ASSERT_FALSE(formats.empty());
    common::TSystemClock clock;
    const auto pairs = StreamEach(clock, formats);
    for (const auto& pair : pairs) {
        SCOPED_TRACE(pair->format.driver + ", " + pair->format.name);
        ExpectTheTonePlayed(*pair);
    }
}

}  // namespace
}  // namespace brivanta::client
