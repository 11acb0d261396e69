/*
 * Decides, for each stream format, how encoded payload bytes become a byte stream a standard
 * player plays. MPEG frames pass through a frame splitter, while Opus, FLAC and the WAV family go
 * through a unit splitter into a TMemoryMuxer. Create checks the rate and channels, switches on
 * the format tag and, on refusal, puts the reason into the error text. For Opus and FLAC the codec
 * header is built here from the format and from what a trial open of the matching encoder reports.
 * Each muxed unit is timed by a per-format sample count, and the muxer is flushed after every
 * payload.
 */
#include "server/containers/StreamContainer.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "audio/codecs/CodecDrivers.h"
#include "audio/codecs/CodecStreams.h"
#include "server/containers/ContainerUnits.h"
#include "server/containers/MemoryMuxer.h"

namespace brivanta::server {
namespace {

namespace codecs = audio::codecs;
using common::TWaveFormatEx;
using protocol::Bytes;
using protocol::ByteView;

constexpr int kOpusRate = 48000;  // Opus counts time at 48 kHz whatever the input rate
constexpr int kOpusDefaultPreSkip = 312;
constexpr int kFlacDefaultBlockSize = 4096;
constexpr size_t kFlacStreamInfoBytes = 34;
// The largest value the 20-bit STREAMINFO sample rate field holds.
constexpr uint32_t kFlacMaxRate = (1u << 20) - 1;
constexpr uint16_t kFlacMaxChannels = 8;

// MPEG frames pass as they are: a player finds them by their headers.
class TFramesContainer final : public IStreamContainer {
  public:
    TFramesContainer(int layer, uint32_t sampleRate) : splitter_(layer, sampleRate) {}
    const std::string& ContentType() const override { return contentType_; }
    const Bytes& Header() const override { return header_; }
    // Concatenates the frames the splitter reports for this payload, in order; the result is empty
    // when it reports none.
    Bytes Convert(ByteView payload) override {
        Bytes frames;
        splitter_.Split(payload, [&](ByteView frame) {
            frames.insert(frames.end(), frame.begin(), frame.end());
        });
        return frames;
    }

  private:
    const std::string contentType_ = "audio/mpeg";
    const Bytes header_;
    TMpegFrameSplitter splitter_;
};

// Samples of audio in one unit, to time it in the container.
using UnitSamples = std::function<int64_t(ByteView unit)>;

// Units handed to a libavformat muxer; every Convert ends with the muxer
// writing out what it holds, so each result is whole pages or blocks.
class TMuxedContainer final : public IStreamContainer {
  public:
    TMuxedContainer(std::string contentType, std::unique_ptr<TMemoryMuxer> muxer,
                    std::unique_ptr<TUnitSplitter> splitter, UnitSamples samples)
        : contentType_(std::move(contentType)),
          muxer_(std::move(muxer)),
          splitter_(std::move(splitter)),
          samples_(std::move(samples)) {}
    const std::string& ContentType() const override { return contentType_; }
    const Bytes& Header() const override { return muxer_->Header(); }
    Bytes Convert(ByteView payload) override {
        // nextPts_ advances only after Write accepts a unit, so a refused unit leaves no gap in
        // the timestamps. The muxer's output is taken once per payload, after all of its units.
        splitter_->Split(payload, [&](ByteView unit) {
            // Timestamps must rise, even for a unit that claims no samples.
            const int64_t duration = std::max<int64_t>(1, samples_(unit));
            if (muxer_->Write(unit, nextPts_, duration)) {
                nextPts_ += duration;
            }
        });
        return muxer_->TakeOutput();
    }

  private:
    const std::string contentType_;
    const std::unique_ptr<TMemoryMuxer> muxer_;
    const std::unique_ptr<TUnitSplitter> splitter_;
    const UnitSamples samples_;
    // Sample position of the next unit, counted in the units Write expects for pts.
    int64_t nextPts_ = 0;
};

// The driver format the stream is encoded in, matched the way the codec layer
// matches an announced description.
std::optional<codecs::TDriverFormat> DriverFormatOf(const TWaveFormatEx& format) {
    // Walks each driver's formats for the stream's rate and channels and returns the first whose
    // tag, average byte rate and bits per sample equal the stream's. Returns nullopt when none
    // matches.
    for (const auto& driver : codecs::AllDrivers()) {
        for (auto& candidate : driver.formats(format.nSamplesPerSec, format.nChannels)) {
            const TWaveFormatEx& known = candidate.format;
            if (known.wFormatTag == format.wFormatTag &&
                known.nAvgBytesPerSec == format.nAvgBytesPerSec &&
                known.wBitsPerSample == format.wBitsPerSample) {
                return std::move(candidate);
            }
        }
    }
    return std::nullopt;
}

// What the stream's encoder reports once open: its delay (the Opus pre-skip)
// and its frame size (the FLAC block size). The fallback where the format is
// not one of the drivers' or the encoder does not open here.
struct TEncoderTraits {
    int delay = 0;
    int frameSize = 0;
};

// Opens the matching encoder against 16-bit PCM at the stream's rate and channels, only to read
// initial_padding and frame_size. The whole fallback is returned when no driver format matches or
// the encoder does not open. A frame_size of 0 falls back for the frame size alone, while the
// delay is taken as the encoder reports it.
TEncoderTraits TraitsOfEncoder(const TWaveFormatEx& format, TEncoderTraits fallback) {
    const auto driverFormat = DriverFormatOf(format);
    codecs::CodecContextPtr encoder;
    if (!driverFormat ||
        codecs::OpenEncoder(driverFormat->setup,
                            common::MakePcmFormat(format.nSamplesPerSec, format.nChannels, 16),
                            encoder) != audio::msacm::MMSYSERR_NOERROR) {
        return fallback;
    }
    return {encoder->initial_padding,
            encoder->frame_size > 0 ? encoder->frame_size : fallback.frameSize};
}

// Appends the low `bytes` bytes of value, least significant first: PutLe(out, 0x0102, 2) appends
// 0x02 then 0x01.
void PutLe(Bytes& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

// Same as PutLe but most significant byte first: PutBe(out, 0x0102, 2) appends 0x01 then 0x02.
void PutBe(Bytes& out, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

// The identification header of an Ogg Opus stream (RFC 7845): version 1,
// mapping family 0 (mono or stereo), no gain.
Bytes OpusHead(const TWaveFormatEx& format, int preSkip) {
    // The header is eight magic bytes and version 1, then the channel count, pre-skip, input rate,
    // a zero gain and mapping family 0, 19 bytes in all. The rate recorded here is the input's,
    // while the muxer times the stream at kOpusRate.
    Bytes head = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1};
    PutLe(head, format.nChannels, 1);
    PutLe(head, static_cast<uint16_t>(preSkip), 2);
    PutLe(head, format.nSamplesPerSec, 4);
    PutLe(head, 0, 2);
    PutLe(head, 0, 1);
    return head;
}

// FLAC's STREAMINFO block body: a fixed block size, frame sizes, total
// samples and MD5 unknown (0), as a live stream has them.
Bytes FlacStreamInfo(const TWaveFormatEx& format, int blockSize) {
    Bytes info;
    // The minimum and maximum block sizes are the same value, which marks a fixed block size. The
    // two 3-byte zero fields are the unknown frame sizes.
    PutBe(info, static_cast<uint16_t>(blockSize), 2);
    PutBe(info, static_cast<uint16_t>(blockSize), 2);
    PutBe(info, 0, 3);
    PutBe(info, 0, 3);
    // A format that gives no sample size is described as 16-bit.
    const uint64_t bits = format.wBitsPerSample > 0 ? format.wBitsPerSample : 16;
    // Packs the rate into 20 bits, channels minus one into 3 and bits minus one into 5, leaving
    // the low 36 bits (total samples) zero. For example, 44100 Hz stereo 16-bit packs as 44100<<44
    // | 1<<41 | 15<<36.
    PutBe(info,
          uint64_t{format.nSamplesPerSec} << 44 | uint64_t{format.nChannels - 1u} << 41 |
              (bits - 1) << 36,
          8);
    // The 18 bytes written so far are padded with zeros to 34, which leaves the MD5 field zero.
    info.resize(kFlacStreamInfoBytes, 0);
    return info;
}

std::unique_ptr<IStreamContainer> MakeOggOpus(const TWaveFormatEx& format, std::string& error) {
    // Mapping family 0 in OpusHead covers one or two channels only.
    if (format.nChannels < 1 || format.nChannels > 2) {
        error = "Ogg Opus streams carry mono or stereo only";
        return nullptr;
    }
    // The encoder's reported delay becomes the pre-skip, or kOpusDefaultPreSkip when the encoder
    // cannot be asked.
    const TEncoderTraits traits = TraitsOfEncoder(format, {kOpusDefaultPreSkip, 0});
    TMuxedStream stream;
    stream.codecId = AV_CODEC_ID_OPUS;
    stream.sampleRate = kOpusRate;
    stream.channels = format.nChannels;
    stream.extradata = OpusHead(format, traits.delay);
    auto muxer = TMemoryMuxer::Open("ogg", stream, error);
    if (!muxer) {
        return nullptr;
    }
    // Units arrive length-prefixed and are checked as Opus packets, and OpusPacketSamples times
    // each one.
    return std::make_unique<TMuxedContainer>(
        "audio/ogg", std::move(muxer),
        std::make_unique<TLengthPrefixSplitter>(std::make_unique<TOpusPacketCheck>()),
        OpusPacketSamples);
}

std::unique_ptr<IStreamContainer> MakeFlac(const TWaveFormatEx& format, std::string& error) {
    const uint16_t bits = format.wBitsPerSample;
    // The limits follow STREAMINFO's field widths: a 20-bit rate, channels minus one in 3 bits and
    // sample size minus one in 5 bits. A sample size of 0 passes and is written as 16; Create has
    // already refused zero channels.
    if (format.nSamplesPerSec > kFlacMaxRate || format.nChannels > kFlacMaxChannels ||
        (bits != 0 && bits < 4) || bits > 32) {
        error = "the format is beyond what a FLAC stream describes";
        return nullptr;
    }
    const TEncoderTraits traits = TraitsOfEncoder(format, {0, kFlacDefaultBlockSize});
    TMuxedStream stream;
    stream.codecId = AV_CODEC_ID_FLAC;
    stream.sampleRate = static_cast<int>(format.nSamplesPerSec);
    stream.channels = format.nChannels;
    // The same block size goes into the stream parameters and into STREAMINFO, and it times every
    // unit below, so each unit counts as one full block.
    stream.frameSize = traits.frameSize;
    stream.extradata = FlacStreamInfo(format, traits.frameSize);
    auto muxer = TMemoryMuxer::Open("flac", stream, error);
    if (!muxer) {
        return nullptr;
    }
    const int blockSize = traits.frameSize;
    return std::make_unique<TMuxedContainer>(
        "audio/flac", std::move(muxer),
        std::make_unique<TLengthPrefixSplitter>(std::make_unique<TFlacFrameCheck>()),
        [blockSize](ByteView) { return blockSize; });
}

// The codec of a WAV family format and the samples in one of its blocks, or
// nullopt for a description that does not make sense.
struct TWavCodec {
    AVCodecID id;
    int bitsPerCodedSample;
    int samplesPerBlock;
};

std::optional<TWavCodec> WavCodecOf(const TWaveFormatEx& format) {
    const uint32_t channels = format.nChannels;
    // frameBytes is the bytes of one sample across all channels; stereo 16-bit gives 4. PCM and
    // G.711 need it to equal nBlockAlign.
    const uint32_t frameBytes = channels * format.wBitsPerSample / 8;
    switch (format.wFormatTag) {
        case codecs::kTagPcm: {
            if (frameBytes != format.nBlockAlign) {
                return std::nullopt;
            }
            // The array is indexed by sample width in bytes: 1 is unsigned 8-bit, and 2 to 4 are
            // signed little-endian. A width that is not a multiple of 8 bits, such as 12, is
            // refused.
            const AVCodecID ids[] = {AV_CODEC_ID_PCM_U8, AV_CODEC_ID_PCM_S16LE,
                                     AV_CODEC_ID_PCM_S24LE, AV_CODEC_ID_PCM_S32LE};
            const int width = format.wBitsPerSample / 8;
            if (format.wBitsPerSample % 8 != 0 || width < 1 || width > 4) {
                return std::nullopt;
            }
            return TWavCodec{ids[width - 1], format.wBitsPerSample, 1};
        }
        case codecs::kTagALaw:
        case codecs::kTagMuLaw:
            if (format.wBitsPerSample != 8 || frameBytes != format.nBlockAlign) {
                return std::nullopt;
            }
            return TWavCodec{format.wFormatTag == codecs::kTagALaw ? AV_CODEC_ID_PCM_ALAW
                                                                   : AV_CODEC_ID_PCM_MULAW,
                             8, 1};
        case codecs::kTagImaAdpcm:
            // Each channel's block starts with a 4-byte header and its first sample.
            if (format.nBlockAlign <= 4 * channels) {
                return std::nullopt;
            }
            // At 4 bits per sample, each byte after the headers holds 2 samples for one channel,
            // plus one sample per header. A mono 256-byte block holds (256 - 4) * 8 / 4 + 1 = 505
            // samples, and a stereo 512-byte block holds (512 - 8) * 8 / 8 + 1 = 505.
            return TWavCodec{
                AV_CODEC_ID_ADPCM_IMA_WAV, 4,
                static_cast<int>((format.nBlockAlign - 4 * channels) * 8 / (4 * channels) + 1)};
        default:
            return std::nullopt;
    }
}

std::unique_ptr<IStreamContainer> MakeWav(const TWaveFormatEx& format, std::string& error) {
    const auto codec = WavCodecOf(format);
    if (!codec) {
        error = "the block size, channels and sample size of the format do not fit together";
        return nullptr;
    }
    TMuxedStream stream;
    stream.codecId = codec->id;
    stream.sampleRate = static_cast<int>(format.nSamplesPerSec);
    stream.channels = format.nChannels;
    stream.blockAlign = format.nBlockAlign;
    stream.bitsPerCodedSample = codec->bitsPerCodedSample;
    stream.frameSize = codec->samplesPerBlock;
    // nAvgBytesPerSec is widened before the multiplication by 8, so the bit rate does not overflow
    // 32 bits.
    stream.bitRate = int64_t{format.nAvgBytesPerSec} * 8;
    auto muxer = TMemoryMuxer::Open("wav", stream, error);
    if (!muxer) {
        return nullptr;
    }
    const size_t blockBytes = format.nBlockAlign;
    const int64_t samplesPerBlock = codec->samplesPerBlock;
    return std::make_unique<TMuxedContainer>(
        "audio/wav", std::move(muxer), std::make_unique<TBlockSplitter>(blockBytes),
        [=](ByteView blocks) {
            // A unit may hold several blocks, and integer division counts whole blocks only. With
            // 256-byte blocks of 505 samples, a 1024-byte unit counts 4 * 505 = 2020 samples.
            return static_cast<int64_t>(blocks.size() / blockBytes) * samplesPerBlock;
        });
}

bool IsMpegRate(uint32_t rate) {
    // These are the sample rates of MPEG-1, MPEG-2 and MPEG-2.5 audio; any other rate is refused.
    constexpr uint32_t kRates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
    return std::find(std::begin(kRates), std::end(kRates), rate) != std::end(kRates);
}

}  // namespace

std::unique_ptr<IStreamContainer> IStreamContainer::Create(const protocol::TStreamParams& params,
                                                           std::string& error) {
    const TWaveFormatEx& format = params.format;
    std::unique_ptr<IStreamContainer> container;
    std::string reason;
    // sampleRate is an int in TMuxedStream and in the muxer, so a rate above INT32_MAX is refused
    // along with a zero rate or channel count.
    if (format.nChannels == 0 || format.nSamplesPerSec == 0 || format.nSamplesPerSec > INT32_MAX) {
        reason = "no channels or no sample rate";
    } else {
        switch (format.wFormatTag) {
            case codecs::kTagMpeg:
            case codecs::kTagMpegLayer3:
                if (!IsMpegRate(format.nSamplesPerSec)) {
                    reason = "the sample rate is not one of MPEG audio";
                    break;
                }
                // kTagMpeg is split as Layer 2 and kTagMpegLayer3 as Layer 3.
                container = std::make_unique<TFramesContainer>(
                    format.wFormatTag == codecs::kTagMpeg ? 2 : 3, format.nSamplesPerSec);
                break;
            case codecs::kTagOpus:
                // The Make functions write any refusal into reason, which is folded into error
                // below together with the stream's driver and format names.
                container = MakeOggOpus(format, reason);
                break;
            case codecs::kTagFlac:
                container = MakeFlac(format, reason);
                break;
            case codecs::kTagPcm:
            case codecs::kTagALaw:
            case codecs::kTagMuLaw:
            case codecs::kTagImaAdpcm:
                container = MakeWav(format, reason);
                break;
            default:
                reason = "no container for format tag " + std::to_string(format.wFormatTag);
                break;
        }
    }
    if (!container) {
        error = "No stream for standard players (" + params.driverName + ", " + params.formatName +
                "): " + reason;
    }
    // error is written only on failure, so on success it keeps whatever it held before.
    return container;
}

}  // namespace brivanta::server
