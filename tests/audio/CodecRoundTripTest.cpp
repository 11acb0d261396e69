// Every format of the catalogue, at several PCM rates and channel counts:
// a 1 kHz tone encoded and decoded again through two converters, the way the
// server and the client use them, and the decoder fed in arbitrary cuts.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "CodecTone.h"
#include "audio/ACM.h"
#include "audio/codecs/CodecDrivers.h"

namespace brivanta::audio {
namespace {

using test::MakeTone;
using test::MeasureTone;

// One test case: an input signal shape paired with one catalogue format for it. The driver name,
// tag and index let the encoder select the format again, and the description is all the client
// side gets to see.
struct FormatCase {
    int rate;
    int channels;
    std::string driver;
    uint16_t tag;
    uint32_t formatIndex;
    std::string name;
    common::TWaveFormatEx description;
};

// Lets the test runner name a failing case by its driver and format instead of dumping the
// struct's bytes.
void PrintTo(const FormatCase& format, std::ostream* out) {
    *out << format.driver << ", " << format.name;
}

// Each rate and channel count is crossed with every format the catalogue offers for it, so a
// format appears once for each signal it supports.
constexpr struct {
    int rate;
    int channels;
} kSignals[] = {{44100, 2}, {48000, 2}, {22050, 1}, {8000, 2}};

std::vector<FormatCase> AllFormats() {
    std::vector<FormatCase> cases;
    for (const auto& signal : kSignals) {
        // A fresh encode catalogue per signal, since the format list comes from a converter built
        // for that rate and channel count.
        TACM catalogue(TACM::kEncode, signal.rate, signal.channels, 0, true);
        for (const auto& driver : catalogue.Drivers()) {
            for (const auto& format : driver->Formats) {
                cases.push_back({signal.rate, signal.channels, driver->Name, format->FormatTag(),
                                 format->FormatIndex, format->Name, format->Description()});
            }
        }
    }
    return cases;
}

// Parameterised test names may hold only letters, digits and underscores, so every other character
// becomes '_'; for example "x: y-z" becomes "x__y_z".
std::string CaseName(const testing::TestParamInfo<FormatCase>& info) {
    std::string name = info.param.driver + "_" + info.param.name;
    std::replace_if(
        name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
    return name;
}

// The quality a format must reach on the test tone.
struct Expectation {
    bool bitExact;
    double minSnrDb;
    double levelToleranceDb;
};

// Picks the bar by format tag. 16-bit PCM and FLAC must come back bit for bit; other PCM, the log
// companders and IMA ADPCM get fixed margins; any other tag is judged by its bit rate per channel.
Expectation ExpectationFor(const FormatCase& format) {
    // Kbit/s per channel, widened to 64 bits before the multiply by 8. For example, 16000 bytes/s
    // in stereo gives 16000*8/1000/2 = 64, which takes the 14 dB SNR and 1.5 dB level bar.
    const int64_t kbitsPerChannel =
        int64_t{format.description.nAvgBytesPerSec} * 8 / 1000 / format.channels;
    switch (format.tag) {
        case codecs::kTagPcm:
            return format.description.wBitsPerSample == 16 ? Expectation{true, 80, 0.01}
                                                           : Expectation{false, 36, 0.1};
        case codecs::kTagFlac:
            return {true, 80, 0.01};
        case codecs::kTagALaw:
        case codecs::kTagMuLaw:
            return {false, 30, 0.2};
        case codecs::kTagImaAdpcm:
            return {false, 20, 0.5};
        default:
            // Perceptual codecs: at the lowest bit rates only the pitch of the
            // tone survives reliably.
            if (kbitsPerChannel < 24) {
                return {false, 3, 5.0};
            }
            return kbitsPerChannel < 48 ? Expectation{false, 10, 2.0} : Expectation{false, 14, 1.5};
    }
}

// Encodes pcm as the server does: capture blocks of a tenth of a second into
// an encoder with a buffer of half a second of samples and threshold 512.
std::vector<uint8_t> Encode(const FormatCase& format, const std::vector<uint8_t>& pcm,
                            std::vector<std::string>& errors) {
    TACM encoder(TACM::kEncode, format.rate, format.channels, 0, true);
    encoder.SetBufferSize(format.rate / 2);
    encoder.SetThreshold(256);
    std::vector<uint8_t> coded;
    // Collects every chunk the encoder hands out, in the order given, into one contiguous stream.
    encoder.OnHaveData = [&](TACM&, const uint8_t* data, uint32_t size) {
        coded.insert(coded.end(), data, data + size);
    };
    encoder.OnError = [&](TACM&, const std::string& text) { errors.push_back(text); };
    // Failures here are recorded and an empty stream is returned, which the callers'
    // ASSERT_FALSE(coded.empty()) then stops on.
    if (!encoder.SelectDriver(format.driver)) {
        ADD_FAILURE() << "no driver " << format.driver;
        return {};
    }
    // Finds the format again by the tag and index recorded in AllFormats, since this is a
    // different converter from the catalogue.
    const TACMFormatItem* item =
        encoder.FormatAt(encoder.FindFormat(format.tag, format.formatIndex));
    if (item == nullptr || encoder.Open(*item) != 0) {
        ADD_FAILURE() << "encoder does not open";
        return {};
    }
    // A tenth of a second of 16-bit samples: at 44100 Hz stereo that is 4410*2*2 = 17640 bytes.
    // The last block is shorter when the input does not divide evenly.
    const size_t block = static_cast<size_t>(format.rate / 10) * format.channels * 2;
    for (size_t at = 0; at < pcm.size(); at += block) {
        encoder.Convert(pcm.data() + at, std::min(block, pcm.size() - at));
    }
    encoder.Close();
    return coded;
}

// Decodes as the client does: it knows only the 18-byte description and finds
// its decoder through the catalogue, preferring the same driver name. The PCM
// side has pcmBits bits per sample.
std::vector<uint8_t> Decode(const FormatCase& format, const std::vector<uint8_t>& coded, size_t cut,
                            std::vector<std::string>& errors, int pcmBits = 16) {
    // Built for 44100 Hz stereo, then given the case's rate, channel count and pcmBits before
    // Enumerate, so the PCM side follows the stream and not the constructor's values.
    TACM decoder(TACM::kDecode, 44100, 2, 0, false);
    decoder.SetBufferSize(44100);
    decoder.SetThreshold(512);
    decoder.SetSamplesPerSec(format.rate);
    decoder.SetChannels(format.channels);
    decoder.SetBitsPerSample(pcmBits);
    decoder.Enumerate();
    std::vector<uint8_t> pcm;
    decoder.OnHaveData = [&](TACM&, const uint8_t* data, uint32_t size) {
        pcm.insert(pcm.end(), data, data + size);
    };
    decoder.OnError = [&](TACM&, const std::string& text) { errors.push_back(text); };
    common::TWaveFormatEx announced = format.description;
    announced.cbSize = 0;  // the codec's extra bytes are not sent
    // Several catalogue entries may fit the announced description. The first from the driver that
    // encoded the stream is taken; if there is none, a failure is recorded and the result is
    // empty.
    const auto candidates = decoder.FindFormats(announced);
    const auto same = std::find_if(candidates.begin(), candidates.end(), [&](const auto* item) {
        return decoder.DriverNameById(item->DriverId) == format.driver;
    });
    if (same == candidates.end() || decoder.Open(**same) != 0) {
        ADD_FAILURE() << "no decoder for the announced format";
        return {};
    }
    // Feeds the stream in pieces of cut bytes, with the last piece shorter. cut must be at least
    // 1, or the loop never advances.
    for (size_t at = 0; at < coded.size(); at += cut) {
        decoder.Convert(coded.data() + at, std::min(cut, coded.size() - at));
    }
    decoder.Close();
    return pcm;
}

class CodecRoundTrip : public testing::TestWithParam<FormatCase> {};

// The two channels carry different levels, so matching each one to kLeftDb or kRightDb also shows
// they were not swapped. A mono case checks channel 0 against kLeftDb alone.
TEST_P(CodecRoundTrip, KeepsFrequencyLevelAndChannelOrderOfATone) {
    const FormatCase& format = GetParam();
    const Expectation expected = ExpectationFor(format);
    const std::vector<uint8_t> input = MakeTone(format.rate, format.channels, 1.0);
    std::vector<std::string> errors;
    const std::vector<uint8_t> coded = Encode(format, input, errors);
    ASSERT_FALSE(coded.empty());
    const std::vector<uint8_t> output = Decode(format, coded, 4096, errors);
    EXPECT_TRUE(errors.empty()) << errors.front();
    // Up to a tenth of the input's bytes may be missing from the decode and the case still passes
    // this check.
    ASSERT_GE(output.size(), input.size() * 9 / 10);
    // Vector equality also requires both to have the same length.
    if (expected.bitExact) {
        EXPECT_TRUE(output == input) << "lossless format is not bit-exact";
    }
    // Measure past the codec's start-up and before its tail.
    const size_t begin = static_cast<size_t>(format.rate) / 4;
    const size_t end = static_cast<size_t>(format.rate) * 8 / 10;
    for (int ch = 0; ch < format.channels; ++ch) {
        const auto measure =
            MeasureTone(test::Channel(output, format.channels, ch), format.rate, begin, end);
        const double level = ch == 0 ? test::kLeftDb : test::kRightDb;
        SCOPED_TRACE("channel " + std::to_string(ch));
        // Every format must hold the pitch within 2 Hz; only the level and SNR margins vary by
        // format.
        EXPECT_NEAR(measure.frequencyHz, test::kToneHz, 2.0);
        EXPECT_NEAR(measure.levelDb, level, expected.levelToleranceDb);
        EXPECT_GE(measure.snrDb, expected.minSnrDb);
    }
}

TEST_P(CodecRoundTrip, DecodesTheSameWhereverTheStreamIsCut) {
    const FormatCase& format = GetParam();
    const std::vector<uint8_t> input = MakeTone(format.rate, format.channels, 0.5);
    std::vector<std::string> errors;
    const std::vector<uint8_t> coded = Encode(format, input, errors);
    ASSERT_FALSE(coded.empty());
    // The reference is the whole stream passed in one Convert call. Every other cut must give
    // identical bytes, so the output may not depend on where Convert calls split the input.
    const std::vector<uint8_t> whole = Decode(format, coded, coded.size(), errors);
    ASSERT_FALSE(whole.empty());
    // A cut of 1 splits at every byte, 7 and 513 split at odd offsets, and 5000 passes larger
    // pieces.
    for (size_t cut : {size_t{1}, size_t{7}, size_t{513}, size_t{5000}}) {
        EXPECT_TRUE(Decode(format, coded, cut, errors) == whole) << "cut every " << cut;
    }
    // errors gathers messages from the encode and all five decodes, so this one check covers them
    // all.
    EXPECT_TRUE(errors.empty()) << errors.front();
}

INSTANTIATE_TEST_SUITE_P(AllFormats, CodecRoundTrip, testing::ValuesIn(AllFormats()), CaseName);

// Keeps only formats whose announced description has 8 bits per sample, the streams that an 8-bit
// PCM side plays.
std::vector<FormatCase> EightBitFormats() {
    std::vector<FormatCase> formats = AllFormats();
    std::erase_if(formats,
                  [](const FormatCase& format) { return format.description.wBitsPerSample != 8; });
    return formats;
}

// Unsigned 8-bit PCM widened to 16 bits, for the measurements.
std::vector<uint8_t> Widen(const std::vector<uint8_t>& pcm8) {
    std::vector<uint8_t> pcm16(pcm8.size() * 2);
    for (size_t i = 0; i < pcm8.size(); ++i) {
        const auto value = static_cast<int16_t>((pcm8[i] - 128) * 256);
        std::memcpy(&pcm16[i * 2], &value, 2);
    }
    return pcm16;
}

// A stream announced with 8 bits per sample is played on an 8-bit PCM side:
// its decoder puts out the 16-bit decode rounded to unsigned bytes.
class EightBitPcmSide : public testing::TestWithParam<FormatCase> {};

TEST_P(EightBitPcmSide, DecodesTheToneRoundedToEightBits) {
    const FormatCase& format = GetParam();
    const std::vector<uint8_t> input = MakeTone(format.rate, format.channels, 1.0);
    std::vector<std::string> errors;
    const std::vector<uint8_t> coded = Encode(format, input, errors);
    ASSERT_FALSE(coded.empty());
    const std::vector<uint8_t> wide = Decode(format, coded, 4096, errors);
    // Same stream with an 8-bit PCM side and a different cut, so the comparison also crosses
    // different split points.
    const std::vector<uint8_t> narrow = Decode(format, coded, 513, errors, 8);
    EXPECT_TRUE(errors.empty()) << errors.front();
    // One byte per sample against two.
    ASSERT_EQ(narrow.size() * 2, wide.size());
    const std::vector<uint8_t> widened = Widen(narrow);
    size_t offStep = 0;
    // For example, an exact value of 300 whose byte is 129 widens to 256, a difference of 44,
    // which passes. Any sample off by more than 128 counts against the decode.
    for (size_t at = 0; at + 1 < wide.size(); at += 2) {
        int16_t exact;
        int16_t rounded;
        std::memcpy(&exact, &wide[at], 2);
        std::memcpy(&rounded, &widened[at], 2);
        offStep += std::abs(exact - rounded) > 128;  // more than half an 8-bit step
    }
    EXPECT_EQ(offStep, 0u);
    const size_t begin = static_cast<size_t>(format.rate) / 4;
    const size_t end = static_cast<size_t>(format.rate) * 8 / 10;
    for (int ch = 0; ch < format.channels; ++ch) {
        const auto measure =
            MeasureTone(test::Channel(widened, format.channels, ch), format.rate, begin, end);
        SCOPED_TRACE("channel " + std::to_string(ch));
        EXPECT_NEAR(measure.frequencyHz, test::kToneHz, 2.0);
        // Fixed margins for every 8-bit case, whatever its tag: level within 0.2 dB and SNR of at
        // least 30 dB on the widened output.
        EXPECT_NEAR(measure.levelDb, ch == 0 ? test::kLeftDb : test::kRightDb, 0.2);
        EXPECT_GE(measure.snrDb, 30.0);
    }
}

INSTANTIATE_TEST_SUITE_P(EightBitFormats, EightBitPcmSide, testing::ValuesIn(EightBitFormats()),
                         CaseName);

}  // namespace
}  // namespace brivanta::audio
