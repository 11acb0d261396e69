// The libavcodec codec layer below the converter: the --list-codecs lines, the
// framing of length-prefixed formats, and what happens at the edges of a
// stream (small destinations, the flush, bad input, mismatched formats).

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "CodecTone.h"
#include "audio/ACM.h"
#include "audio/CodecList.h"
#include "audio/codecs/CodecDrivers.h"
#include "audio/codecs/CodecManager.h"

namespace brivanta::audio {
namespace {

using msacm::TStreamHeader;

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(CodecList, PrintsDriverTagIndexAndNameInCatalogueOrder) {
    const auto lines = ListCodecs(44100, 2);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "PCM\t1\t0\t1411 kbit/s, 44100 Hz, Stereo, 16 bit");
    EXPECT_TRUE(Contains(lines, "MPEG Layer-3 (LAME)\t85\t11\t128 kbit/s, 44100 Hz, Stereo"));
    EXPECT_TRUE(
        Contains(lines, "G.711 A-law and mu-law\t7\t0\t705 kbit/s, 44100 Hz, Stereo, mu-law"));
    EXPECT_TRUE(Contains(lines, "FLAC\t61868\t0\tLossless 16 bit, 44100 Hz, Stereo"));
    EXPECT_FALSE(std::any_of(lines.begin(), lines.end(),
                             [](const std::string& line) { return line.starts_with("Opus"); }));
    const auto at48 = ListCodecs(48000, 1);
    EXPECT_TRUE(Contains(at48, "Opus\t28751\t4\t64 kbit/s, 48000 Hz, Mono"));
    EXPECT_TRUE(ListCodecs(44100, 6).empty());  // only mono and stereo
}

// Opens a stream of the real layer between two descriptions.
std::unique_ptr<msacm::IStream> OpenStream(const common::TWaveFormatEx& src,
                                           const common::TWaveFormatEx& dst,
                                           int* result = nullptr) {
    std::unique_ptr<msacm::IStream> stream;
    const int opened = msacm::CreateCodecLayer()->StreamOpen(stream, {}, msacm::EncodeFormat(src),
                                                             msacm::EncodeFormat(dst), 0);
    if (result != nullptr) {
        *result = opened;
    }
    return stream;
}

// Runs all of input through stream in one call per destination fill, with the
// end flag on the last; returns the output.
std::vector<uint8_t> Drain(msacm::IStream& stream, std::vector<uint8_t> input, uint32_t dstSize,
                           int& failures) {
    std::vector<uint8_t> output;
    std::vector<uint8_t> dst(dstSize);
    for (int guard = 0; guard < 100000; ++guard) {
        TStreamHeader header{msacm::kStreamHeaderSize,
                             0,
                             input.data(),
                             static_cast<uint32_t>(input.size()),
                             0,
                             dst.data(),
                             dstSize,
                             0};
        if (stream.Convert(header, msacm::ACM_STREAMCONVERTF_BLOCKALIGN |
                                       msacm::ACM_STREAMCONVERTF_END) != 0) {
            ++failures;
        }
        output.insert(output.end(), dst.begin(), dst.begin() + header.cbDstLengthUsed);
        input.erase(input.begin(), input.begin() + header.cbSrcLengthUsed);
        if (input.empty() && header.cbDstLengthUsed < dstSize) {
            break;
        }
    }
    return output;
}

const common::TWaveFormatEx kPcm = common::MakePcmFormat(44100, 2, 16);
const common::TWaveFormatEx kMp3 = {85, 2, 44100, 16000, 1, 0, 0};

TEST(CodecLayer, ASmallDestinationLosesNothing) {
    const auto pcm = test::MakeTone(44100, 2, 0.5);
    int failures = 0;
    auto encoder = OpenStream(kPcm, kMp3);
    ASSERT_TRUE(encoder);
    const auto coded = Drain(*encoder, pcm, 1 << 20, failures);
    auto roomy = OpenStream(kMp3, kPcm);
    auto tight = OpenStream(kMp3, kPcm);
    ASSERT_TRUE(roomy && tight);
    const auto whole = Drain(*roomy, coded, 1 << 22, failures);
    EXPECT_EQ(Drain(*tight, coded, 1000, failures), whole);
    EXPECT_EQ(failures, 0);
    EXPECT_GE(whole.size(), pcm.size());
}

TEST(CodecLayer, TheEncoderReleasesItsHeldBackFramesOnClose) {
    TACM encoder(TACM::kEncode, 44100, 2, 0, true);
    ASSERT_TRUE(encoder.SelectDriver("MPEG Layer-3 (LAME)"));
    ASSERT_EQ(encoder.Open(*encoder.FormatAt(encoder.FindFormat(85, 11))), 0);
    size_t coded = 0;
    encoder.OnHaveData = [&](TACM&, const uint8_t*, uint32_t size) { coded += size; };
    const auto pcm = test::MakeTone(44100, 2, 0.5);
    encoder.Convert(pcm.data(), pcm.size());
    const size_t beforeClose = coded;
    encoder.Close();
    EXPECT_GT(coded, beforeClose);
    // 0.5 s at 128 kbit/s is 8000 bytes; all of it arrives once the tail is out.
    EXPECT_GE(coded, 8000u);
}

TEST(CodecLayer, LengthPrefixedFormatsDeliverWholePacketsPerBlock) {
    for (const char* driver : {"Opus", "FLAC"}) {
        TACM encoder(TACM::kEncode, 48000, 2, 0, true);
        ASSERT_TRUE(encoder.SelectDriver(driver));
        ASSERT_EQ(encoder.Open(*encoder.FormatAt(0)), 0);
        int blocks = 0;
        encoder.OnHaveData = [&](TACM&, const uint8_t* data, uint32_t size) {
            ++blocks;
            uint32_t at = 0;
            while (at + 2 <= size) {
                at += 2 + (data[at] | (data[at + 1] << 8));
            }
            EXPECT_EQ(at, size) << driver << ": a block ends inside a packet";
        };
        const auto pcm = test::MakeTone(48000, 2, 1.0);
        for (size_t at = 0; at < pcm.size(); at += 19200) {
            encoder.Convert(pcm.data() + at, std::min<size_t>(19200, pcm.size() - at));
        }
        encoder.Close();
        EXPECT_GT(blocks, 5) << driver;
    }
}

TEST(CodecLayer, GarbageInputIsReportedAndConsumed) {
    TACM decoder(TACM::kDecode, 48000, 2, 0, true);
    decoder.SetBufferSize(44100);
    decoder.SetThreshold(512);
    ASSERT_TRUE(decoder.SelectDriver("FLAC"));
    ASSERT_EQ(decoder.Open(*decoder.FormatAt(0)), 0);
    std::vector<std::string> errors;
    decoder.OnError = [&](TACM&, const std::string& text) { errors.push_back(text); };
    std::vector<uint8_t> garbage;
    while (garbage.size() < 2000) {  // length-prefixed packets that are no FLAC frames
        garbage.insert(garbage.end(), {20, 0});
        garbage.insert(garbage.end(), 20, 0x55);
    }
    decoder.Convert(garbage.data(), garbage.size());
    ASSERT_FALSE(errors.empty());
    EXPECT_TRUE(errors.front().starts_with("Error 512.hdr1: "));
    EXPECT_LT(decoder.SrcFill(), 512);
    decoder.Close();
}

TEST(CodecLayer, RefusesConversionsItCannotDo) {
    const common::TWaveFormatEx mp3At22 = {85, 2, 22050, 16000, 1, 0, 0};
    const common::TWaveFormatEx unknown = {0x1234, 2, 44100, 16000, 1, 0, 0};
    const common::TWaveFormatEx oddRate = {85, 2, 44100, 16001, 1, 0, 0};
    const struct {
        common::TWaveFormatEx src;
        common::TWaveFormatEx dst;
    } cases[] = {{kPcm, mp3At22},
                 {kPcm, unknown},
                 {kPcm, oddRate},
                 {kMp3, kMp3},
                 {common::MakePcmFormat(44100, 2, 8), kMp3},    // encoders take 16-bit PCM
                 {kMp3, common::MakePcmFormat(44100, 2, 24)}};  // decoders give 16 or 8 bits
    for (const auto& c : cases) {
        int result = 0;
        EXPECT_FALSE(OpenStream(c.src, c.dst, &result));
        EXPECT_EQ(result, msacm::ACMERR_NOTPOSSIBLE);
    }
}

// A libavcodec build may have a codec's decoder but not its encoder (or the
// reverse): each catalogue direction lists, and opens, what the build can do.
TEST(CodecLayer, EachDirectionListsWhatTheBuildCanConvert) {
    const auto without = [](const std::string& missing, bool missingEncoder) {
        return std::make_shared<codecs::TCodecManager>([=](const std::string& name, bool encode) {
            return !(name == missing && encode == missingEncoder) &&
                   codecs::LibavcodecHas(name, encode);
        });
    };
    // Whether a catalogue of that direction offers, and opens, MP3 at 128 kbit/s.
    const auto convertsMp3 = [](uint8_t direction, std::shared_ptr<msacm::IAcm> acm) {
        TACM catalogue(direction, 44100, 2, 0, true, std::move(acm));
        const auto formats = catalogue.FindFormats(kMp3);
        const bool listed = catalogue.SelectDriver("MPEG Layer-3 (LAME)") && !formats.empty();
        const bool opened = listed && catalogue.Open(*formats.front()) == 0;
        EXPECT_EQ(listed, opened);
        return listed;
    };
    EXPECT_FALSE(convertsMp3(TACM::kEncode, without("libmp3lame", true)));
    EXPECT_TRUE(convertsMp3(TACM::kDecode, without("libmp3lame", true)));
    EXPECT_TRUE(convertsMp3(TACM::kEncode, without("mp3float", false)));
    EXPECT_FALSE(convertsMp3(TACM::kDecode, without("mp3float", false)));
    // Other drivers are not touched.
    TACM others(TACM::kEncode, 44100, 2, 0, true, without("libmp3lame", true));
    EXPECT_TRUE(others.SelectDriver("FLAC"));
}

TEST(CodecLayer, EveryFormatFitsTheLargestFormatSize) {
    for (const auto& driver : codecs::AllDrivers()) {
        for (uint32_t rate : {8000u, 11025u, 22050u, 44100u, 48000u, 96000u}) {
            for (const auto& format : driver.formats(rate, 2)) {
                EXPECT_LE(18 + format.extra.size(), codecs::kMaxFormatSize);
                EXPECT_EQ(format.format.cbSize, format.extra.size());
            }
        }
    }
}

// What the server lets through as audio from outside must keep the decoder's
// blocks whole: the unit is the codec's own block wherever it cuts the stream
// into fixed blocks, and no unit where it finds its packets by itself.
TEST(CodecLayer, WholeBlockBytesIsTheFixedBlockOfEveryFormat) {
    for (const auto& driver : codecs::AllDrivers()) {
        for (uint16_t channels : {1, 2}) {
            for (const auto& format : driver.formats(44100, channels)) {
                SCOPED_TRACE(driver.name + ": " + format.name);
                const uint32_t expected = format.setup.framing == codecs::TFraming::WholeBlocks
                                              ? format.setup.blockAlign
                                              : 1;
                EXPECT_EQ(common::WholeBlockBytes(format.format), expected);
            }
        }
    }
    EXPECT_EQ(common::WholeBlockBytes(common::MakePcmFormat(44100, 2, 16)), 4u);
}

}  // namespace
}  // namespace brivanta::audio
