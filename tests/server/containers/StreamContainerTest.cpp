// The containers for standard players, judged by ffmpeg: a 1 kHz tone encoded
// by the stream's own encoder, put through Convert in irregular cuts, must
// decode from the header plus the results, also for a listener that joins
// halfway, and hostile bytes must neither crash a container nor make it emit
// anything but whole units.

#include "server/containers/StreamContainer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "ChildProgram.h"
#include "TempDir.h"
#include "audio/ACM.h"
#include "audio/CodecTone.h"
#include "audio/codecs/CodecDrivers.h"
#include "server/containers/ContainerUnits.h"

namespace brivanta::server {
namespace {

namespace codecs = audio::codecs;
using protocol::Bytes;

// Length of the encoded tone, which also sets the expected decode length.
constexpr double kSeconds = 2.0;
// Path of the ffmpeg binary that decodes every container's output.
const char* const kFfmpeg = "/usr/bin/ffmpeg";

// One driver and format to encode with, the content type the container must report, and how far
// the decoded level may stray from the input.
struct FamilyCase {
    const char* label;
    const char* driver;
    uint16_t tag;
    uint32_t formatIndex;
    int rate;
    int channels;
    const char* contentType;
    double levelToleranceDb;
    bool resynchronises;  // finds its units again after garbage
};

// Lets googletest print a case by its label instead of as raw bytes.
void PrintTo(const FamilyCase& family, std::ostream* out) {
    *out << family.label;
}

// Each row's tag and formatIndex go to FindFormat together. The WAV rows cannot resynchronise
// because their blocks carry no sync word.
const FamilyCase kFamilies[] = {
    {"Pcm16", "PCM", codecs::kTagPcm, 0, 44100, 2, "audio/wav", 0.05, false},
    {"Pcm8Mono", "PCM", codecs::kTagPcm, 1, 22050, 1, "audio/wav", 0.2, false},
    {"ALaw", "G.711 A-law and mu-law", codecs::kTagALaw, 0, 8000, 1, "audio/wav", 0.3, false},
    {"MuLaw", "G.711 A-law and mu-law", codecs::kTagMuLaw, 0, 16000, 2, "audio/wav", 0.3, false},
    {"ImaAdpcm", "IMA ADPCM", codecs::kTagImaAdpcm, 0, 44100, 2, "audio/wav", 0.5, false},
    {"MpegLayer2", "MPEG Layer-2", codecs::kTagMpeg, 14, 48000, 2, "audio/mpeg", 1.5, true},
    {"MpegLayer3", "MPEG Layer-3 (LAME)", codecs::kTagMpegLayer3, 11, 44100, 2, "audio/mpeg", 1.5,
     true},
    {"MpegLayer3HalfRate", "MPEG Layer-3 (LAME)", codecs::kTagMpegLayer3, 7, 22050, 1, "audio/mpeg",
     1.5, true},
    {"Opus", "Opus", codecs::kTagOpus, 6, 48000, 2, "audio/ogg", 1.5, true},
    {"OpusMono", "Opus", codecs::kTagOpus, 3, 48000, 1, "audio/ogg", 1.5, true},
    {"Flac", "FLAC", codecs::kTagFlac, 0, 44100, 2, "audio/flac", 0.05, true},
};

// Names each instantiated test after its family label.
std::string CaseName(const testing::TestParamInfo<FamilyCase>& info) {
    return info.param.label;
}

// The tone encoded as the server encodes it, and the parameters it announces.
struct EncodedTone {
    protocol::TStreamParams params;
    Bytes coded;
};

// On a missing driver or format, or a failed Open, this records a failure and returns empty coded
// bytes, which SetUp then rejects.
EncodedTone EncodeTone(const FamilyCase& family) {
    EncodedTone tone;
    audio::TACM encoder(audio::TACM::kEncode, family.rate, family.channels, 0, true);
    // The buffer is rate / 2, and OnHaveData appends each chunk the encoder emits to tone.coded.
    encoder.SetBufferSize(static_cast<uint32_t>(family.rate / 2));
    encoder.SetThreshold(256);
    encoder.OnHaveData = [&](audio::TACM&, const uint8_t* data, uint32_t size) {
        tone.coded.insert(tone.coded.end(), data, data + size);
    };
    const audio::TACMFormatItem* item =
        encoder.SelectDriver(family.driver)
            ? encoder.FormatAt(encoder.FindFormat(family.tag, family.formatIndex))
            : nullptr;
    if (item == nullptr || encoder.Open(*item) != 0) {
        ADD_FAILURE() << "no encoder for " << family.label;
        return tone;
    }
    tone.params.format = item->Description();
    // The extra format bytes are dropped, so the container has to work from the base description
    // alone.
    tone.params.format.cbSize = 0;  // the extra bytes are not announced
    tone.params.driverName = family.driver;
    tone.params.formatName = item->Name;
    const Bytes pcm = audio::test::MakeTone(family.rate, family.channels, kSeconds);
    // One tenth of a second of 16-bit PCM: at 44100 Hz stereo that is 4410 * 2 * 2 = 17640 bytes,
    // and the last piece may be shorter.
    const size_t block = static_cast<size_t>(family.rate / 10) * family.channels * 2;
    for (size_t at = 0; at < pcm.size(); at += block) {
        encoder.Convert(pcm.data() + at, static_cast<uint32_t>(std::min(block, pcm.size() - at)));
    }
    encoder.Close();
    return tone;
}

// Pieces of 1 to 3000 bytes, as music block payloads cut anywhere.
std::vector<Bytes> CutIrregularly(const Bytes& bytes, uint32_t seed) {
    // A fixed seed makes every run cut in the same places; the final piece is trimmed to what is
    // left.
    std::mt19937 random(seed);
    std::uniform_int_distribution<size_t> size(1, 3000);
    std::vector<Bytes> pieces;
    for (size_t at = 0; at < bytes.size();) {
        const size_t take = std::min(size(random), bytes.size() - at);
        pieces.emplace_back(bytes.begin() + at, bytes.begin() + at + take);
        at += take;
    }
    return pieces;
}

// Whether a Convert result is whole units of the container: a run of MPEG
// frames, a run of Ogg pages, a FLAC frame start, whole WAV blocks.
testing::AssertionResult WholeUnits(const common::TWaveFormatEx& format, const Bytes& result) {
    const protocol::ByteView bytes(result);
    size_t at = 0;
    switch (format.wFormatTag) {
        case codecs::kTagMpeg:
        case codecs::kTagMpegLayer3:
            while (at < bytes.size()) {
                const size_t frame =
                    MpegFrameSize(bytes.subspan(at), format.wFormatTag == codecs::kTagMpeg ? 2 : 3,
                                  format.nSamplesPerSec);
                if (frame == 0) {
                    return testing::AssertionFailure() << "no MPEG frame at byte " << at;
                }
                at += frame;
            }
            break;
        case codecs::kTagOpus:
            while (at < bytes.size()) {
                // An Ogg page has a 27-byte header whose byte 26 is the segment count, then one
                // size byte per segment. The page length is 27 + segments + the sum of those
                // sizes.
                if (bytes.size() - at < 27 || std::memcmp(&bytes[at], "OggS", 4) != 0 ||
                    bytes.size() - at < 27u + bytes[at + 26]) {
                    return testing::AssertionFailure() << "no Ogg page at byte " << at;
                }
                const size_t segments = bytes[at + 26];
                size_t body = 0;
                for (size_t i = 0; i < segments; ++i) {
                    body += bytes[at + 27 + i];
                }
                at += 27 + segments + body;
            }
            break;
        case codecs::kTagFlac:
            // Only the first frame's sync is checked: 0xFF followed by 0xF8 or 0xF9.
            if (!bytes.empty() && (bytes[0] != 0xFF || (bytes[1] & 0xFE) != 0xF8)) {
                return testing::AssertionFailure() << "no FLAC frame at the start";
            }
            at = bytes.size();
            break;
        default:
            // For WAV families, rounding down to a whole nBlockAlign makes any remainder fail the
            // check below.
            at = bytes.size() - bytes.size() % format.nBlockAlign;
            break;
    }
    if (at != bytes.size()) {
        return testing::AssertionFailure() << "a unit runs past the end";
    }
    return testing::AssertionSuccess();
}

// Every Convert result, each checked to be whole units.
std::vector<Bytes> ConvertAll(IStreamContainer& container, const std::vector<Bytes>& pieces,
                              const common::TWaveFormatEx& format) {
    // Results are kept in order, including empty ones, so callers can join the stream at any
    // index.
    std::vector<Bytes> results;
    for (const Bytes& piece : pieces) {
        results.push_back(container.Convert(piece));
        EXPECT_TRUE(WholeUnits(format, results.back())) << "result " << results.size() - 1;
    }
    return results;
}

// ffmpeg's decode of header plus results, as interleaved 16-bit PCM at the
// given rate and channel count (ffmpeg converts what the container claims).
struct Decoded {
    Bytes pcm;
    std::string errors;
};

// Concatenates the header with results from index `from` on. This is how a listener who joins
// mid-stream would receive it.
Decoded DecodeWithFfmpeg(const Bytes& header, const std::vector<Bytes>& results, size_t from,
                         const FamilyCase& family) {
    test::TempDir dir;
    Bytes stream = header;
    for (size_t i = from; i < results.size(); ++i) {
        stream.insert(stream.end(), results[i].begin(), results[i].end());
    }
    const std::string in = dir.Path("stream");
    const std::string out = dir.Path("decoded.raw");
    test::WriteFileText(in, std::string(stream.begin(), stream.end()));
    test::ChildProgram ffmpeg(
        kFfmpeg, {"-v", "error", "-nostdin", "-i", in, "-f", "s16le", "-ac",
                  std::to_string(family.channels), "-ar", std::to_string(family.rate), "-y", out});
    Decoded decoded;
    EXPECT_EQ(ffmpeg.Wait(), 0) << ffmpeg.Text();
    // At error verbosity ffmpeg's output text should stay empty when the stream decodes cleanly.
    decoded.errors = ffmpeg.Text();
    const std::string pcm = test::ReadFileText(out);
    decoded.pcm.assign(pcm.begin(), pcm.end());
    return decoded;
}

double Seconds(const Bytes& pcm, const FamilyCase& family) {
    // Each sample is 2 bytes, so 352800 bytes of 44100 Hz stereo is 2.0 seconds.
    return static_cast<double>(pcm.size()) / (2.0 * family.channels * family.rate);
}

// Expects the tone on every channel, measured past the decoder's start-up
// and before the end.
void ExpectTone(const Bytes& pcm, const FamilyCase& family) {
    // At 44100 Hz it skips 11025 frames at the start and 8820 at the end, and needs more than
    // 30870 frames so at least a quarter second is measured.
    const size_t frames = pcm.size() / (2u * family.channels);
    const size_t begin = static_cast<size_t>(family.rate) / 4;
    const size_t tail = static_cast<size_t>(family.rate) / 5;
    ASSERT_GT(frames, begin + tail + static_cast<size_t>(family.rate) / 4) << "too little decoded";
    const size_t end = frames - tail;
    for (int ch = 0; ch < family.channels; ++ch) {
        SCOPED_TRACE("channel " + std::to_string(ch));
        const auto measure = audio::test::MeasureTone(
            audio::test::Channel(pcm, family.channels, ch), family.rate, begin, end);
        EXPECT_NEAR(measure.frequencyHz, audio::test::kToneHz, 2.0);
        EXPECT_NEAR(measure.levelDb, ch == 0 ? audio::test::kLeftDb : audio::test::kRightDb,
                    family.levelToleranceDb);
    }
}

// How closely the decoded first channel follows the input's, sample by
// sample, from a quarter second to one second: 1 when they are in step.
double CorrelationWithInput(const Bytes& pcm, const FamilyCase& family) {
    const auto decoded = audio::test::Channel(pcm, family.channels, 0);
    const auto input = audio::test::Channel(
        audio::test::MakeTone(family.rate, family.channels, kSeconds), family.channels, 0);
    double both = 0;
    double decodedPower = 0;
    double inputPower = 0;
    for (size_t i = static_cast<size_t>(family.rate) / 4;
         i < static_cast<size_t>(family.rate) && i < decoded.size(); ++i) {
        both += decoded[i] * input[i];
        decodedPower += decoded[i] * decoded[i];
        inputPower += input[i] * input[i];
    }
    return both / std::sqrt(std::max(decodedPower * inputPower, 1e-9));
}

// SetUp encodes the tone once and creates the container from the announced parameters; either
// failure stops the test.
class StreamContainerFamily : public testing::TestWithParam<FamilyCase> {
  protected:
    void SetUp() override {
        tone_ = EncodeTone(GetParam());
        ASSERT_FALSE(tone_.coded.empty());
        std::string error;
        container_ = IStreamContainer::Create(tone_.params, error);
        ASSERT_NE(container_, nullptr) << error;
    }

    EncodedTone tone_;
    std::unique_ptr<IStreamContainer> container_;
};

// The whole stream, cut irregularly with seed 1, must decode without errors to about two seconds
// of the tone.
TEST_P(StreamContainerFamily, PlayersDecodeTheToneFromTheStart) {
    const FamilyCase& family = GetParam();
    EXPECT_EQ(container_->ContentType(), family.contentType);
    const auto results =
        ConvertAll(*container_, CutIrregularly(tone_.coded, 1), tone_.params.format);
    const Decoded decoded = DecodeWithFfmpeg(container_->Header(), results, 0, family);
    EXPECT_EQ(decoded.errors, "");
    EXPECT_NEAR(Seconds(decoded.pcm, family), kSeconds, 0.1);
    ExpectTone(decoded.pcm, family);
    // Except in plain MPEG frames, the container tells the decoder how much
    // the encoder delays (the Opus pre-skip), so the tone comes out in step.
    if (family.tag != codecs::kTagMpeg && family.tag != codecs::kTagMpegLayer3) {
        EXPECT_GT(CorrelationWithInput(decoded.pcm, family), 0.95);
    }
}

TEST_P(StreamContainerFamily, AListenerJoiningHalfwayDecodesTheRest) {
    const FamilyCase& family = GetParam();
    const auto results =
        ConvertAll(*container_, CutIrregularly(tone_.coded, 2), tone_.params.format);
    // The join point is moved past empty results, so the listener starts on a result that carries
    // units.
    size_t join = results.size() / 2;
    while (join < results.size() && results[join].empty()) {
        ++join;
    }
    size_t before = 0;
    size_t after = 0;
    for (size_t i = 0; i < results.size(); ++i) {
        (i < join ? before : after) += results[i].size();
    }
    ASSERT_GT(after, 0u);
    // The expected length is the share of bytes after the join: if 40% of them follow, about 0.8
    // seconds should decode.
    const double expected =
        kSeconds * static_cast<double>(after) / static_cast<double>(before + after);
    const Decoded decoded = DecodeWithFfmpeg(container_->Header(), results, join, family);
    EXPECT_EQ(decoded.errors, "");
    EXPECT_NEAR(Seconds(decoded.pcm, family), expected, 0.15);
    ExpectTone(decoded.pcm, family);
}

// However the payloads are cut, no unit is lost, doubled or split: the decode
// equals that of the stream converted in one piece.
TEST_P(StreamContainerFamily, DecodesTheSameWhereverThePayloadsAreCut) {
    const FamilyCase& family = GetParam();
    const Decoded whole =
        DecodeWithFfmpeg(container_->Header(), {container_->Convert(tone_.coded)}, 0, family);
    ASSERT_FALSE(whole.pcm.empty());
    // Cuts of 1, 7 and 4096 bytes; each cut gets its own container from Create before the output
    // is compared with the single-piece decode.
    for (size_t cut : {size_t{1}, size_t{7}, size_t{4096}}) {
        std::string error;
        auto container = IStreamContainer::Create(tone_.params, error);
        ASSERT_NE(container, nullptr) << error;
        std::vector<Bytes> pieces;
        for (size_t at = 0; at < tone_.coded.size(); at += cut) {
            pieces.emplace_back(tone_.coded.begin() + static_cast<std::ptrdiff_t>(at),
                                tone_.coded.begin() + static_cast<std::ptrdiff_t>(
                                                          std::min(at + cut, tone_.coded.size())));
        }
        const auto results = ConvertAll(*container, pieces, tone_.params.format);
        EXPECT_TRUE(DecodeWithFfmpeg(container->Header(), results, 0, family).pcm == whole.pcm)
            << "cut every " << cut;
    }
}

// The families whose units can be recognised (WAV blocks carry no sync word).
class ResynchronisingFamily : public StreamContainerFamily {};

// Only the families flagged resynchronises take part in the garbage tests.
std::vector<FamilyCase> ResynchronisingFamilies() {
    std::vector<FamilyCase> families;
    std::copy_if(std::begin(kFamilies), std::end(kFamilies), std::back_inserter(families),
                 [](const FamilyCase& family) { return family.resynchronises; });
    return families;
}

TEST_P(ResynchronisingFamily, FindsItsUnitsAgainAfterGarbage) {
    const FamilyCase& family = GetParam();
    std::mt19937 random(3);
    // 3000 seeded random bytes are inserted a quarter of the way into the pieces, so a unit gets
    // cut into.
    Bytes garbage(3000);
    std::generate(garbage.begin(), garbage.end(), [&] { return static_cast<uint8_t>(random()); });
    std::vector<Bytes> pieces = CutIrregularly(tone_.coded, 3);
    pieces.insert(pieces.begin() + static_cast<std::ptrdiff_t>(pieces.size() / 4), garbage);
    const auto results = ConvertAll(*container_, pieces, tone_.params.format);
    const Decoded decoded = DecodeWithFfmpeg(container_->Header(), results, 0, family);
    // Little more than the unit the garbage cut into is lost.
    EXPECT_GE(Seconds(decoded.pcm, family), kSeconds - 0.15);
    // Only the second half of the decode is checked for the tone, well past the damage.
    ExpectTone(Bytes(decoded.pcm.begin() + static_cast<std::ptrdiff_t>(decoded.pcm.size() / 2),
                     decoded.pcm.end()),
               family);
}

// Bytes that look like the start of a unit of the family, followed by junk.
Bytes FalseStart(const common::TWaveFormatEx& format) {
    Bytes bytes;
    switch (format.wFormatTag) {
        case codecs::kTagOpus:
            bytes = {0x40, 0x01, 0xFC};  // 320 bytes of a 20 ms CELT packet
            break;
        case codecs::kTagFlac:
            bytes = {0x00, 0x04, 0xFF, 0xF8};
            break;
        default: {
            // The header of a frame of the stream's own layer and rate, 128 kbit/s.
            const bool layer2 = format.wFormatTag == codecs::kTagMpeg;
            // Rates of 32000 Hz and above use the MPEG-1 header bits.
            const bool mpeg1 = format.nSamplesPerSec >= 32000;
            // The rate index is 0 for multiples of 11025, 1 for multiples of 12000 and 2
            // otherwise. For example, 44100 and 22050 give 0, and 48000 gives 1.
            const int rateIndex = format.nSamplesPerSec % 11025 == 0   ? 0
                                  : format.nSamplesPerSec % 12000 == 0 ? 1
                                                                       : 2;
            const int kbitsIndex = mpeg1 ? (layer2 ? 8 : 9) : 12;
            bytes = {0xFF, static_cast<uint8_t>((mpeg1 ? 0xF8 : 0xF0) | (layer2 ? 4 : 2) | 1),
                     static_cast<uint8_t>(kbitsIndex << 4 | rateIndex << 2), 0x00};
            break;
        }
    }
    std::mt19937 random(5);
    while (bytes.size() < 700) {
        bytes.push_back(static_cast<uint8_t>(random()));
    }
    return bytes;
}

TEST_P(ResynchronisingFamily, AFalseUnitStartBeforeTheStreamCostsNothing) {
    const FamilyCase& family = GetParam();
    const Bytes falseStart = FalseStart(tone_.params.format);
    // The false start must yield no output at all; its bytes must not make later output differ.
    ASSERT_EQ(container_->Convert(falseStart), Bytes()) << "junk taken for a unit";
    // Both containers get the same seed-6 cuts, so any difference in decoded length comes from the
    // false start.
    const auto results =
        ConvertAll(*container_, CutIrregularly(tone_.coded, 6), tone_.params.format);
    std::string error;
    auto clean = IStreamContainer::Create(tone_.params, error);
    ASSERT_NE(clean, nullptr) << error;
    const auto cleanResults =
        ConvertAll(*clean, CutIrregularly(tone_.coded, 6), tone_.params.format);
    const Decoded decoded = DecodeWithFfmpeg(container_->Header(), results, 0, family);
    const Decoded expected = DecodeWithFfmpeg(clean->Header(), cleanResults, 0, family);
    EXPECT_EQ(decoded.errors, "");
    EXPECT_EQ(decoded.pcm.size(), expected.pcm.size());
}

TEST_P(StreamContainerFamily, RandomBytesGiveOnlyWholeUnits) {
    std::mt19937 random(4);
    // 200 pieces of up to 3999 random bytes, fed one after another into the same container.
    for (int round = 0; round < 200; ++round) {
        Bytes piece(random() % 4000);
        std::generate(piece.begin(), piece.end(), [&] { return static_cast<uint8_t>(random()); });
        // Now and then a piece of the real stream, so lengths and headers occur.
        if (round % 10 == 0) {
            // Every tenth round appends up to 2000 bytes of the real stream from a random offset.
            const size_t at = random() % tone_.coded.size();
            piece.insert(piece.end(), tone_.coded.begin() + static_cast<std::ptrdiff_t>(at),
                         tone_.coded.begin() +
                             static_cast<std::ptrdiff_t>(std::min(at + 2000, tone_.coded.size())));
        }
        ASSERT_TRUE(WholeUnits(tone_.params.format, container_->Convert(piece)))
            << "round " << round;
    }
}

// Every family runs the StreamContainerFamily tests; only the resynchronising ones run the garbage
// tests.
INSTANTIATE_TEST_SUITE_P(Families, StreamContainerFamily, testing::ValuesIn(kFamilies), CaseName);
INSTANTIATE_TEST_SUITE_P(Families, ResynchronisingFamily,
                         testing::ValuesIn(ResynchronisingFamilies()), CaseName);

// Players take the byte rate and the rest of the description from the WAV
// header, and an open-ended stream has no sizes.
TEST(IStreamContainer, WavHeaderStatesTheFormatAndNoSizes) {
    // Only the audio/wav families are checked, each with the format its encoder announced.
    for (const FamilyCase& family : kFamilies) {
        if (std::string(family.contentType) != "audio/wav") {
            continue;
        }
        SCOPED_TRACE(family.label);
        const common::TWaveFormatEx format = EncodeTone(family).params.format;
        std::string error;
        const auto container = IStreamContainer::Create({format, family.driver, ""}, error);
        ASSERT_NE(container, nullptr) << error;
        const Bytes& header = container->Header();
        ASSERT_GE(header.size(), 44u);
        ASSERT_EQ(std::string(header.begin(), header.begin() + 4), "RIFF");
        // The RIFF size is 0xFFFFFFFF because a live stream has no known length.
        EXPECT_EQ(protocol::GetU32(header, 4), 0xFFFFFFFFu);
        // Chunks start at offset 12. Each has a 4-byte id and a 4-byte size, then that many body
        // bytes.
        size_t at = 12;
        bool described = false;
        while (at + 8 <= header.size() && std::memcmp(&header[at], "data", 4) != 0) {
            if (std::memcmp(&header[at], "fmt ", 4) == 0) {
                // The fmt chunk's body must decode to the same fields the encoder announced.
                const auto stated =
                    protocol::DecodeWaveFormat(protocol::ByteView(header).subspan(at + 8));
                ASSERT_TRUE(stated.has_value());
                EXPECT_EQ(stated->wFormatTag, format.wFormatTag);
                EXPECT_EQ(stated->nChannels, format.nChannels);
                EXPECT_EQ(stated->nSamplesPerSec, format.nSamplesPerSec);
                EXPECT_EQ(stated->nAvgBytesPerSec, format.nAvgBytesPerSec);
                EXPECT_EQ(stated->nBlockAlign, format.nBlockAlign);
                EXPECT_EQ(stated->wBitsPerSample, format.wBitsPerSample);
                described = true;
            }
            at += 8 + protocol::GetU32(header, at + 4);
        }
        EXPECT_TRUE(described);
        // The samples follow the data chunk's header directly.
        ASSERT_EQ(at + 8, header.size());
        EXPECT_EQ(protocol::GetU32(header, at + 4), 0xFFFFFFFFu);
    }
}

TEST(IStreamContainer, RefusesFormatsWithoutAContainer) {
    const struct {
        const char* what;
        common::TWaveFormatEx format;
    } kRefused[] = {
        {"unknown tag", {0x55AA, 2, 44100, 16000, 1, 0, 0}},
        {"no channels", {codecs::kTagPcm, 0, 44100, 0, 0, 16, 0}},
        {"no rate", {codecs::kTagMpegLayer3, 2, 0, 16000, 1, 0, 0}},
        {"PCM block size off", {codecs::kTagPcm, 2, 44100, 176400, 3, 16, 0}},
        {"PCM of 12 bits", {codecs::kTagPcm, 1, 44100, 88200, 2, 12, 0}},
        {"G.711 of 16 bits", {codecs::kTagALaw, 1, 8000, 16000, 2, 16, 0}},
        {"IMA ADPCM block of headers only", {codecs::kTagImaAdpcm, 2, 44100, 0, 8, 4, 0}},
        {"MPEG at 44000 Hz", {codecs::kTagMpeg, 2, 44000, 16000, 1, 0, 0}},
        {"Opus in three channels", {codecs::kTagOpus, 3, 48000, 16000, 1, 0, 0}},
        {"FLAC of 2 bits", {codecs::kTagFlac, 1, 44100, 0, 1, 2, 0}},
        {"FLAC of 64 bits", {codecs::kTagFlac, 2, 44100, 0, 1, 64, 0}},
    };
    for (const auto& refused : kRefused) {
        std::string error;
        const auto container =
            IStreamContainer::Create({refused.format, "Driver", "Format name"}, error);
        EXPECT_EQ(container, nullptr) << refused.what;
        // The error must name both the driver and the format, joined by ", ".
        EXPECT_NE(error.find("Driver, Format name"), std::string::npos)
            << refused.what << ": " << error;
    }
}

}  // namespace
}  // namespace brivanta::server
