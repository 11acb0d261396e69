/*
 * Runs the codec layer's conversions on libavcodec. TLibavStream holds what both directions share:
 * the output queue keeping bytes a destination buffer could not take, header checks, the size
 * bound, and the bracket around each Convert. That bracket first delivers queued output and
 * reopens a codec closed by an earlier end of stream, then delivers again and records the bytes
 * used and written. TEncoderStream gathers PCM into frames of the encoder's size and queues the
 * packets, with a length before each when the framing asks for one. TDecoderStream cuts codec
 * bytes into packets by parser, whole blocks or length prefix and queues the decoded PCM. A call
 * flagged as the end drains the codec and drops it, so the next Convert starts a fresh one.
 */
#include "audio/codecs/CodecStreams.h"

#include <algorithm>
#include <cstring>
#include <limits>

extern "C" {
#include <libavutil/opt.h>
}

namespace brivanta::audio::codecs {
namespace {

using msacm::TStreamHeader;

// Used when the encoder accepts any frame size or reports none.
constexpr int kVariableFrameSamples = 1024;  // chunk for codecs without a fixed frame
// The decoder checks the output room between chunks, so one chunk can push the queue past the
// room; the queue keeps the excess.
constexpr size_t kFeedChunk = 4096;          // codec bytes handed on per step
constexpr uint32_t kSizeMargin = 4096;

// Output bound: twice the nominal ratio, plus one second of output and a margin
// for what a flush releases.
uint32_t SizeBound(uint32_t srcBytes, uint32_t srcAvg, uint32_t dstAvg) {
    // For example, 4096 bytes of 44100 Hz stereo 16-bit PCM (176400 B/s) into 16000 B/s gives
    // 4096*16000*2/176400 = 743, then 743 + 16000 + 4096 = 20839. The max() keeps a zero source
    // rate from dividing by zero.
    const uint64_t bound =
        uint64_t{srcBytes} * dstAvg * 2 / std::max(srcAvg, 1u) + dstAvg + kSizeMargin;
    // The cap is half the uint32 range, 2147483647.
    return static_cast<uint32_t>(
        std::min<uint64_t>(bound, std::numeric_limits<uint32_t>::max() / 2));
}

int CheckHeader(const TStreamHeader& header) {
    // A header shorter than the structure the code reads is refused, as is a null buffer with a
    // nonzero length; a null buffer of length 0 passes.
    if (header.cbStruct < msacm::kStreamHeaderSize ||
        (header.pbSrc == nullptr && header.cbSrcLength > 0) ||
        (header.pbDst == nullptr && header.cbDstLength > 0)) {
        return msacm::MMSYSERR_INVALPARAM;
    }
    return msacm::MMSYSERR_NOERROR;
}

}  // namespace

void TOutputQueue::Append(const uint8_t* data, size_t size) {
    bytes_.insert(bytes_.end(), data, data + size);
}

uint32_t TOutputQueue::Deliver(uint8_t* dst, uint32_t room) {
    // Bytes go out in arrival order from the read position. With 10000 bytes queued and 4096 bytes
    // of room, three calls deliver 4096, 4096 and 1808.
    const auto count = static_cast<uint32_t>(std::min<size_t>(room, Size()));
    if (count > 0) {
        std::memcpy(dst, bytes_.data() + readPos_, count);
        readPos_ += count;
    }
    // Once everything has been read, the buffer is emptied so the queue does not grow across
    // calls.
    if (readPos_ == bytes_.size()) {
        Clear();
    }
    return count;
}

void TOutputQueue::Clear() {
    bytes_.clear();
    readPos_ = 0;
}

int TLibavStream::Size(uint32_t srcBytes, uint32_t& dstBytes) {
    dstBytes = SizeBound(srcBytes, sourceBytesPerSec_, destinationBytesPerSec_);
    return msacm::MMSYSERR_NOERROR;
}

// Preparing and unpreparing only validate; nothing is allocated or held for the header.
int TLibavStream::PrepareHeader(TStreamHeader& header) {
    return CheckHeader(header);
}

int TLibavStream::UnprepareHeader(TStreamHeader& header) {
    return CheckHeader(header);
}

int TLibavStream::BeginConvert(TStreamHeader& header, uint32_t& written) {
    if (const int invalid = CheckHeader(header); invalid != msacm::MMSYSERR_NOERROR) {
        return invalid;
    }
    // Both counts are zeroed before any early return, so a failed reopen reports nothing used.
    header.cbSrcLengthUsed = 0;
    header.cbDstLengthUsed = 0;
    if (!CodecOpen()) {
        // A codec dropped by an earlier end of stream is reopened here, so a stream can carry on
        // after an end.
        if (const int reopened = OpenCodec(); reopened != msacm::MMSYSERR_NOERROR) {
            return reopened;
        }
    }
    // Output queued by earlier calls goes out first, which keeps the output in order.
    written = output_.Deliver(header.pbDst, header.cbDstLength);
    return msacm::MMSYSERR_NOERROR;
}

int TLibavStream::EndConvert(TStreamHeader& header, uint32_t written, uint32_t used, bool ok) {
    // Whatever this call produced follows; what does not fit stays queued for the next call.
    // written never exceeds cbDstLength, because Deliver is bounded by the room.
    written += output_.Deliver(header.pbDst + written, header.cbDstLength - written);
    header.cbSrcLengthUsed = used;
    header.cbDstLengthUsed = written;
    // The counts are recorded even on failure, so the caller still sees the bytes taken and the
    // bytes given.
    return ok ? msacm::MMSYSERR_NOERROR : msacm::MMSYSERR_ERROR;
}

TEncoderStream::TEncoderStream(const TCodecSetup& setup, const common::TWaveFormatEx& pcm,
                               const common::TWaveFormatEx& codec)
    : TLibavStream(pcm.nAvgBytesPerSec, codec.nAvgBytesPerSec),
      setup_(setup),
      pcm_(pcm),
      codec_(codec),
      frame_(av_frame_alloc()),
      packet_(av_packet_alloc()) {}

int TEncoderStream::Open(const TCodecSetup& setup, const common::TWaveFormatEx& pcm,
                         const common::TWaveFormatEx& codec,
                         std::unique_ptr<msacm::IStream>& stream) {
    // The constructor does not open the codec, and av_frame_alloc or av_packet_alloc may return
    // null, so both are checked here. stream is set only on success; otherwise the object is freed
    // on return.
    std::unique_ptr<TEncoderStream> encoder(new TEncoderStream(setup, pcm, codec));
    if (!encoder->frame_ || !encoder->packet_) {
        return msacm::MMSYSERR_NOMEM;
    }
    const int result = encoder->OpenCodec();
    if (result == msacm::MMSYSERR_NOERROR) {
        stream = std::move(encoder);
    }
    return result;
}

// A time base of 1/sample_rate makes the pts count samples. av_dict_free also frees the options
// avcodec_open2 did not consume, and a sample_fmt still at NONE after opening means no usable
// sample format was picked.
int OpenEncoder(const TCodecSetup& setup, const common::TWaveFormatEx& pcm,
                CodecContextPtr& opened) {
    const AVCodec* codec = avcodec_find_encoder_by_name(setup.encoderName.c_str());
    if (codec == nullptr) {
        return msacm::ACMERR_NOTPOSSIBLE;
    }
    CodecContextPtr context(avcodec_alloc_context3(codec));
    if (!context) {
        return msacm::MMSYSERR_NOMEM;
    }
    context->sample_fmt = PickEncoderSampleFormat(*codec);
    context->sample_rate = static_cast<int>(pcm.nSamplesPerSec);
    av_channel_layout_default(&context->ch_layout, pcm.nChannels);
    context->bit_rate = setup.bitRate;
    context->time_base = AVRational{1, context->sample_rate};
    AVDictionary* options = nullptr;
    for (const auto& [key, value] : setup.encoderOptions) {
        av_dict_set(&options, key.c_str(), value.c_str(), 0);
    }
    const int result = avcodec_open2(context.get(), codec, &options);
    av_dict_free(&options);
    if (result < 0 || context->sample_fmt == AV_SAMPLE_FMT_NONE) {
        return msacm::ACMERR_NOTPOSSIBLE;
    }
    opened = std::move(context);
    return msacm::MMSYSERR_NOERROR;
}

int TEncoderStream::OpenCodec() {
    CodecContextPtr context;
    if (const int result = OpenEncoder(setup_, pcm_, context); result != msacm::MMSYSERR_NOERROR) {
        return result;
    }
    const AVCodec* codec = context->codec;
    // shortLastFrame_ says whether a final frame smaller than frameSamples_ may be sent; otherwise
    // EncodeWaiting pads it with zeros.
    const bool variable =
        (codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) != 0 || context->frame_size <= 0;
    frameSamples_ = variable ? kVariableFrameSamples : context->frame_size;
    shortLastFrame_ = variable || (codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME) != 0;
    // Timestamps restart at 0 for each fresh encoder.
    nextPts_ = 0;
    waiting_.clear();
    context_ = std::move(context);
    return msacm::MMSYSERR_NOERROR;
}

int TEncoderStream::Convert(TStreamHeader& header, uint32_t flags) {
    uint32_t written = 0;
    if (const int begun = BeginConvert(header, written); begun != msacm::MMSYSERR_NOERROR) {
        return begun;
    }
    const uint32_t frameBytes = pcm_.nBlockAlign;
    const int channels = pcm_.nChannels;
    // Trailing bytes short of one sample frame are left unused.
    const uint32_t available = header.cbSrcLength / frameBytes;  // whole sample frames only
    uint32_t used = 0;
    bool ok = true;
    // Input stops once the queue already holds the room left, and the untaken source is reported
    // through cbSrcLengthUsed. For example, with frameSamples_ 1152, stereo 16-bit (4-byte frames)
    // and 10000 source bytes, the call takes 2500 frames: it encodes two frames of 1152, and 196
    // samples wait in waiting_ for the next call.
    while (ok && used < available && output_.Size() < header.cbDstLength - written) {
        const int have = static_cast<int>(waiting_.size()) / channels;
        // take fills waiting_ exactly up to one frame.
        const uint32_t take = std::min<uint32_t>(frameSamples_ - have, available - used);
        const size_t at = waiting_.size();
        waiting_.resize(at + size_t{take} * channels);
        std::memcpy(waiting_.data() + at, header.pbSrc + size_t{used} * frameBytes,
                    size_t{take} * frameBytes);
        used += take;
        if (static_cast<int>(waiting_.size()) / channels == frameSamples_) {
            ok = EncodeWaiting();
        }
    }
    // The stream ends only when every whole frame was taken, so a call cut short by output room
    // does not end it early.
    if (ok && (flags & msacm::ACM_STREAMCONVERTF_END) != 0 && used == available) {
        ok = Finish();
    }
    return EndConvert(header, written, used * frameBytes, ok);
}

bool TEncoderStream::EncodeWaiting() {
    const int channels = pcm_.nChannels;
    int count = static_cast<int>(waiting_.size()) / channels;
    // Reached with a short count only from Finish. For example, 300 samples with a frame size of
    // 1024 become 1024, the last 724 being zeros.
    if (count < frameSamples_ && !shortLastFrame_) {
        waiting_.resize(size_t{static_cast<uint32_t>(frameSamples_)} * channels, 0);
        count = frameSamples_;
    }
    if (!PrepareFrame(count)) {
        return false;
    }
    WriteSamples(waiting_.data(), count, *frame_);
    frame_->pts = nextPts_;
    // The pts advances by the padded count, keeping the timestamps contiguous.
    nextPts_ += count;
    waiting_.clear();
    return SendFrame(frame_.get());
}

// The frame's buffer is kept from one frame to the next: a new one is taken
// only when the frame's shape changes or the encoder still holds the old one,
// so a steady stream allocates no sample buffer per frame.
bool TEncoderStream::PrepareFrame(int count) {
    AVFrame& frame = *frame_;
    const bool sameShape = frame.buf[0] != nullptr && frame.nb_samples == count &&
                           frame.format == context_->sample_fmt &&
                           frame.sample_rate == context_->sample_rate &&
                           av_channel_layout_compare(&frame.ch_layout, &context_->ch_layout) == 0;
    if (sameShape) {
        return av_frame_make_writable(&frame) >= 0;
    }
    av_frame_unref(&frame);
    frame.format = context_->sample_fmt;
    frame.sample_rate = context_->sample_rate;
    frame.nb_samples = count;
    return av_channel_layout_copy(&frame.ch_layout, &context_->ch_layout) >= 0 &&
           av_frame_get_buffer(&frame, 0) >= 0;
}

// Sends one frame (null: end of stream) and collects every packet it releases.
bool TEncoderStream::SendFrame(const AVFrame* frame) {
    if (avcodec_send_frame(context_.get(), frame) < 0) {
        return false;
    }
    for (;;) {
        const int received = avcodec_receive_packet(context_.get(), packet_.get());
        // EAGAIN means the encoder wants more input, and EOF comes after the null flush frame;
        // both end the drain normally.
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) {
            return true;
        }
        if (received < 0) {
            return false;
        }
        const int size = packet_->size;
        bool fits = true;
        if (setup_.framing == TFraming::LengthPrefix) {
            // The prefix is a u16, so a packet over 65535 bytes fails the call. A 300-byte packet
            // gets the prefix 0x2C 0x01, and an empty one gets neither prefix nor data.
            fits = size <= 0xFFFF;
            const uint8_t length[2] = {static_cast<uint8_t>(size & 0xFF),
                                       static_cast<uint8_t>((size >> 8) & 0xFF)};
            if (fits && size > 0) {
                output_.Append(length, sizeof length);
            }
        }
        if (fits) {
            output_.Append(packet_->data, static_cast<size_t>(size));
        }
        av_packet_unref(packet_.get());
        if (!fits) {
            return false;
        }
    }
}

// Encodes what waits, drains the encoder and arranges a fresh one for the next
// call: after its end of stream an encoder takes no more frames.
bool TEncoderStream::Finish() {
    bool ok = waiting_.empty() || EncodeWaiting();
    // SendFrame comes first in the expression, so the drain runs even when EncodeWaiting failed.
    ok = SendFrame(nullptr) && ok;
    // Dropping the context means the next Convert starts a fresh encoder.
    context_.reset();
    waiting_.clear();
    return ok;
}

TDecoderStream::TDecoderStream(const TCodecSetup& setup, const common::TWaveFormatEx& codec,
                               const common::TWaveFormatEx& pcm)
    : TLibavStream(codec.nAvgBytesPerSec, pcm.nAvgBytesPerSec),
      setup_(setup),
      codec_(codec),
      pcm_(pcm),
      frame_(av_frame_alloc()),
      packet_(av_packet_alloc()) {}

int TDecoderStream::Open(const TCodecSetup& setup, const common::TWaveFormatEx& codec,
                         const common::TWaveFormatEx& pcm,
                         std::unique_ptr<msacm::IStream>& stream) {
    std::unique_ptr<TDecoderStream> decoder(new TDecoderStream(setup, codec, pcm));
    if (!decoder->frame_ || !decoder->packet_) {
        return msacm::MMSYSERR_NOMEM;
    }
    const int result = decoder->OpenCodec();
    if (result == msacm::MMSYSERR_NOERROR) {
        stream = std::move(decoder);
    }
    return result;
}

int TDecoderStream::OpenCodec() {
    const AVCodec* codec = avcodec_find_decoder_by_name(setup_.decoderName.c_str());
    if (codec == nullptr) {
        return msacm::ACMERR_NOTPOSSIBLE;
    }
    CodecContextPtr context(avcodec_alloc_context3(codec));
    if (!context) {
        return msacm::MMSYSERR_NOMEM;
    }
    // The decoder is given the rate, channels, block size, bit rate and bits per coded sample from
    // the description and setup alone.
    context->sample_rate = static_cast<int>(codec_.nSamplesPerSec);
    av_channel_layout_default(&context->ch_layout, codec_.nChannels);
    context->block_align = codec_.nBlockAlign;
    context->bit_rate = setup_.bitRate;
    context->bits_per_coded_sample = setup_.bitsPerCodedSample;
    if (avcodec_open2(context.get(), codec, nullptr) < 0 ||
        context->sample_rate != static_cast<int>(pcm_.nSamplesPerSec)) {
        return msacm::ACMERR_NOTPOSSIBLE;
    }
    if (setup_.framing == TFraming::Parser) {
        parser_.reset(av_parser_init(codec->id));
        if (!parser_) {
            return msacm::ACMERR_NOTPOSSIBLE;
        }
    }
    // Partial packets left over from an earlier stream are dropped.
    held_.clear();
    context_ = std::move(context);
    return msacm::MMSYSERR_NOERROR;
}

int TDecoderStream::Convert(TStreamHeader& header, uint32_t flags) {
    uint32_t written = 0;
    if (const int begun = BeginConvert(header, written); begun != msacm::MMSYSERR_NOERROR) {
        return begun;
    }
    uint32_t used = 0;
    bool ok = true;
    while (used < header.cbSrcLength && output_.Size() < header.cbDstLength - written) {
        const auto chunk =
            static_cast<uint32_t>(std::min<size_t>(kFeedChunk, header.cbSrcLength - used));
        // Each chunk is fed even after an earlier one failed; the failure only turns the final
        // result into an error.
        ok = Feed(header.pbSrc + used, chunk) && ok;  // a bad packet does not stop the rest
        used += chunk;
    }
    // The stream ends only when every input byte was taken.
    if ((flags & msacm::ACM_STREAMCONVERTF_END) != 0 && used == header.cbSrcLength) {
        ok = Finish() && ok;
    }
    return EndConvert(header, written, used, ok);
}

bool TDecoderStream::Feed(const uint8_t* data, size_t size) {
    if (setup_.framing == TFraming::Parser) {
        return FeedParser(data, size);
    }
    held_.insert(held_.end(), data, data + size);
    return FeedHeld();
}

bool TDecoderStream::FeedParser(const uint8_t* data, size_t size) {
    // Parsers may read a little past the end of their input.
    padded_.assign(data, data + size);
    // The zero padding covers the bytes a parser may read past its input.
    padded_.resize(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    const uint8_t* in = padded_.data();
    int left = static_cast<int>(size);
    bool ok = true;
    // An empty input flushes the parser's last packet.
    do {
        uint8_t* out = nullptr;
        int outSize = 0;
        // A parser may take fewer bytes than it is given, so the loop runs until the chunk is used
        // up. A negative count abandons the rest of the chunk.
        const int eaten = av_parser_parse2(parser_.get(), context_.get(), &out, &outSize, in, left,
                                           AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (eaten < 0) {
            return false;
        }
        in += eaten;
        left -= eaten;
        if (outSize > 0) {
            ok = DecodePacket(out, static_cast<size_t>(outSize)) && ok;
        }
        // With an empty input, the single pass releases what the parser still holds, and the loop
        // stops there.
        if (size == 0) {
            break;
        }
    } while (left > 0);
    return ok;
}

// Decodes every whole block or length-prefixed packet that has gathered.
bool TDecoderStream::FeedHeld() {
    size_t at = 0;
    bool ok = true;
    if (setup_.framing == TFraming::WholeBlocks) {
        const size_t packet = size_t{setup_.blockAlign} * setup_.blocksPerPacket;
        const size_t block = setup_.blockAlign;
        // Packets are whole blocks, at most blocksPerPacket of them. With blockAlign 1024 and 4
        // blocks per packet, 5000 held bytes give one 4096-byte packet and keep 904; 3000 bytes
        // give a 2048-byte packet and keep 952.
        while (held_.size() - at >= block) {
            const size_t take = std::min(packet, (held_.size() - at) / block * block);
            ok = DecodePacket(held_.data() + at, take) && ok;
            at += take;
        }
    } else {
        while (held_.size() - at >= 2) {
            const size_t length = held_[at] | (size_t{held_[at + 1]} << 8);
            // A packet whose bytes have not all arrived waits for the next call, and its prefix
            // stays in held_.
            if (held_.size() - at - 2 < length) {
                break;
            }
            if (length > 0) {
                ok = DecodePacket(held_.data() + at + 2, length) && ok;
            }
            at += 2 + length;
        }
    }
    // The consumed bytes are erased once, after the loop, so each call shifts held_ only once.
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(at));
    return ok;
}

bool TDecoderStream::DecodePacket(const uint8_t* data, size_t size) {
    // The bytes are copied into a packet of libavcodec's own, which av_new_packet allocates with
    // zeroed padding.
    if (av_new_packet(packet_.get(), static_cast<int>(size)) < 0) {
        return false;
    }
    std::memcpy(packet_->data, data, size);
    const int sent = avcodec_send_packet(context_.get(), packet_.get());
    av_packet_unref(packet_.get());
    // Frames are collected even when sending failed, so output the decoder already holds still
    // comes out.
    const bool received = ReceiveFrames();
    return sent >= 0 && received;
}

bool TDecoderStream::ReceiveFrames() {
    for (;;) {
        const int received = avcodec_receive_frame(context_.get(), frame_.get());
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) {
            return true;
        }
        if (received < 0) {
            return false;
        }
        // A frame whose channels or rate differ from the target fails the call, because nothing
        // here remixes or resamples.
        const bool matches = frame_->ch_layout.nb_channels == pcm_.nChannels &&
                             frame_->sample_rate == static_cast<int>(pcm_.nSamplesPerSec);
        std::vector<uint8_t> samples;
        const bool converted = matches && AppendSamples(*frame_, pcm_.wBitsPerSample, samples);
        // The frame is released whether or not it converted, so frame_ is empty for the next
        // receive.
        av_frame_unref(frame_.get());
        if (!converted) {
            return false;
        }
        output_.Append(samples.data(), samples.size());
    }
}

// Releases the parser's and the decoder's last output; a partial block or
// packet at the end is dropped. A fresh decoder takes the next call.
bool TDecoderStream::Finish() {
    bool ok = true;
    if (parser_) {
        // The parser is flushed first, so its last packet reaches the decoder before the decoder
        // is drained with a null packet.
        ok = FeedParser(nullptr, 0);
    }
    ok = avcodec_send_packet(context_.get(), nullptr) >= 0 && ok;
    ok = ReceiveFrames() && ok;
    context_.reset();
    // Everything is dropped, so the next Convert opens a fresh decoder and parser through
    // BeginConvert.
    parser_.reset();
    held_.clear();
    return ok;
}

}  // namespace brivanta::audio::codecs
