// A standard player (ffmpeg) reads the HTTP port of a running stream server
// for every codec family and must hear the 1 kHz tone at its level.

#include <gtest/gtest.h>

#include <string>

#include "ChildProgram.h"
#include "TempDir.h"
#include "audio/ACM.h"
#include "audio/CodecTone.h"
#include "audio/codecs/CodecDrivers.h"
#include "common/Clock.h"
#include "protocol/StreamTestKit.h"
#include "server/containers/StreamContainer.h"
#include "server/outputs/NetPorts.h"

namespace brivanta::server {
namespace {

namespace codecs = audio::codecs;

struct FamilyCase {
    const char* label;
    const char* driver;
    uint16_t tag;
    uint32_t formatIndex;
    int rate;
    int channels;
    const char* contentType;
    double levelToleranceDb;
};

void PrintTo(const FamilyCase& family, std::ostream* out) {
    *out << family.label;
}

const FamilyCase kFamilies[] = {
    {"Pcm", "PCM", codecs::kTagPcm, 0, 44100, 2, "audio/wav", 0.05},
    {"G711", "G.711 A-law and mu-law", codecs::kTagALaw, 0, 8000, 1, "audio/wav", 0.3},
    {"ImaAdpcm", "IMA ADPCM", codecs::kTagImaAdpcm, 0, 44100, 2, "audio/wav", 0.5},
    {"MpegLayer2", "MPEG Layer-2", codecs::kTagMpeg, 14, 48000, 2, "audio/mpeg", 1.5},
    {"MpegLayer3", "MPEG Layer-3 (LAME)", codecs::kTagMpegLayer3, 11, 44100, 2, "audio/mpeg", 1.5},
    {"Opus", "Opus", codecs::kTagOpus, 6, 48000, 2, "audio/ogg", 1.5},
    {"Flac", "FLAC", codecs::kTagFlac, 0, 44100, 2, "audio/flac", 0.05},
};

// Longer than a player probes a stream (5 s) before it starts to play.
constexpr double kToneSeconds = 8.0;
constexpr double kPlayedSeconds = 2.5;  // the player stops on its own after this much

class HttpPlayerTest : public testing::TestWithParam<FamilyCase> {
  protected:
    common::TVirtualClock clock{100000};
    testkit::LogSink outLog;
    testkit::LogSink connectLog;
    TStreamQueue queue;
    TListenerRegistry registry{clock};
    TNetPorts server{queue, registry, TPortLogs{outLog.Writer(), connectLog.Writer()}};

    void TearDown() override { server.Stop(); }

    // Opens the server's encoder on the family's format and announces it.
    bool OpenEncoder(audio::TACM& encoder) {
        const FamilyCase& family = GetParam();
        encoder.SetBufferSize(static_cast<uint32_t>(family.rate / 2));
        encoder.SetThreshold(256);
        const audio::TACMFormatItem* item =
            encoder.SelectDriver(family.driver)
                ? encoder.FormatAt(encoder.FindFormat(family.tag, family.formatIndex))
                : nullptr;
        if (item == nullptr || encoder.Open(*item) != 0) {
            return false;
        }
        protocol::TStreamParams params{item->Description(), family.driver, item->Name};
        params.format.cbSize = 0;
        queue.SetStreamParams(params);
        return true;
    }
};

TEST_P(HttpPlayerTest, PlayerHearsTheToneAtItsLevel) {
    const FamilyCase& family = GetParam();
    audio::TACM encoder(audio::TACM::kEncode, family.rate, family.channels, 0, true);
    ASSERT_TRUE(OpenEncoder(encoder));
    // Each encoder output becomes one music block, as in the server's pipeline.
    encoder.OnHaveData = [&](audio::TACM&, const uint8_t* data, uint32_t size) {
        queue.Append(data, size, protocol::btMusic);
    };
    THttpPortConfig config;
    config.containerFactory = &IStreamContainer::Create;
    registry.SetSlotCount(4);
    ASSERT_EQ(server.Start("127.0.0.1", 0, 4, &config), 0);

    test::TempDir dir;
    const std::string out = dir.Path("heard.raw");
    const std::string url =
        "http://127.0.0.1:" + std::to_string(server.HttpLocalPort()) + "/stream";
    // ffmpeg asks for ICY metadata by default, so this also takes it out
    // again; a stream that stops ends it with an error after 30 s, not never.
    test::ChildProgram player(
        "/usr/bin/ffmpeg",
        {"-v", "error", "-nostdin", "-rw_timeout", "30000000", "-i", url, "-t",
         std::to_string(kPlayedSeconds), "-f", "s16le", "-ac", std::to_string(family.channels),
         "-ar", std::to_string(family.rate), "-y", out});
    ASSERT_TRUE(connectLog.WaitForMatch(
        [](const std::string& line) { return line.rfind("HTTP start ", 0) == 0; }));

    const auto pcm = audio::test::MakeTone(family.rate, family.channels, kToneSeconds);
    const size_t block = static_cast<size_t>(family.rate / 10) * family.channels * 2;
    for (size_t at = 0; at < pcm.size(); at += block) {
        encoder.Convert(pcm.data() + at, static_cast<uint32_t>(std::min(block, pcm.size() - at)));
    }
    encoder.Close();
    ASSERT_EQ(player.Wait(), 0) << player.Text();

    const std::string heard = test::ReadFileText(out);
    const protocol::Bytes decoded(heard.begin(), heard.end());
    const size_t frames = decoded.size() / (2u * family.channels);
    const size_t begin = static_cast<size_t>(family.rate) / 4;
    const size_t end = frames - static_cast<size_t>(family.rate) / 5;
    ASSERT_GT(end, begin + static_cast<size_t>(family.rate)) << "too little heard";
    for (int ch = 0; ch < family.channels; ++ch) {
        SCOPED_TRACE("channel " + std::to_string(ch));
        const auto measure = audio::test::MeasureTone(
            audio::test::Channel(decoded, family.channels, ch), family.rate, begin, end);
        EXPECT_NEAR(measure.frequencyHz, audio::test::kToneHz, 2.0);
        EXPECT_NEAR(measure.levelDb, ch == 0 ? audio::test::kLeftDb : audio::test::kRightDb,
                    family.levelToleranceDb);
    }
}

INSTANTIATE_TEST_SUITE_P(Families, HttpPlayerTest, testing::ValuesIn(kFamilies),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace brivanta::server
