/*
 * Wraps a libavformat output context whose single audio stream is written through a custom AVIO
 * context into an in-memory byte vector instead of a file. Open allocates the context, attaches
 * the write-only IO, describes the stream, writes the header and keeps those bytes as the header.
 * After that, each Write passes one packet, and TakeOutput flushes the muxer and hands over the
 * bytes Collect gathered since the last call. The IO has no read or seek callback, so a muxer
 * cannot go back to patch bytes it already wrote.
 */
#include "server/containers/MemoryMuxer.h"

#include <cstring>

#include "audio/codecs/AvHelpers.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

namespace brivanta::server {
namespace {

using audio::codecs::AvErrorText;

constexpr int kIoBufferSize = 4096;

// Copies the stream description into the new stream's codec parameters and returns false only when
// the extradata copy cannot be allocated. The copy gets zeroed padding past its end, as libavcodec
// expects of extradata, and the codec parameters own it from then on.
bool Describe(const TMuxedStream& stream, AVCodecParameters& codec) {
    codec.codec_type = AVMEDIA_TYPE_AUDIO;
    codec.codec_id = stream.codecId;
    codec.sample_rate = stream.sampleRate;
    av_channel_layout_default(&codec.ch_layout, stream.channels);
    codec.block_align = stream.blockAlign;
    codec.bits_per_coded_sample = stream.bitsPerCodedSample;
    codec.frame_size = stream.frameSize;
    codec.bit_rate = stream.bitRate;
    if (stream.extradata.empty()) {
        return true;
    }
    const size_t size = stream.extradata.size();
    codec.extradata = static_cast<uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
    if (codec.extradata == nullptr) {
        return false;
    }
    std::memcpy(codec.extradata, stream.extradata.data(), size);
    codec.extradata_size = static_cast<int>(size);
    return true;
}

}  // namespace

std::unique_ptr<TMemoryMuxer> TMemoryMuxer::Open(const char* formatName, const TMuxedStream& stream,
                                                 std::string& error) {
    // Every early return below drops this pointer, so the destructor frees whatever was allocated
    // up to that point.
    std::unique_ptr<TMemoryMuxer> muxer(new TMemoryMuxer());
    const int allocated =
        avformat_alloc_output_context2(&muxer->format_, nullptr, formatName, nullptr);
    if (allocated < 0 || muxer->format_ == nullptr) {
        error = std::string("no ") + formatName + " muxer: " + AvErrorText(allocated);
        return nullptr;
    }
    // If avio_alloc_context fails, no context owns the buffer, so it is freed by hand below.
    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
    muxer->io_ = buffer == nullptr ? nullptr
                                   : avio_alloc_context(buffer, kIoBufferSize, 1, muxer.get(),
                                                        nullptr, Collect, nullptr);
    if (muxer->io_ == nullptr) {
        av_free(buffer);
        error = "out of memory for the muxer's output";
        return nullptr;
    }
    muxer->format_->pb = muxer->io_;
    muxer->format_->flags |= AVFMT_FLAG_CUSTOM_IO;
    // A live stream's header has no use for room to fill in tags later.
    muxer->format_->metadata_header_padding = 0;
    AVStream* audio = avformat_new_stream(muxer->format_, nullptr);
    if (audio == nullptr || !Describe(stream, *audio->codecpar)) {
        error = "out of memory for the muxer's stream";
        return nullptr;
    }
    // Asks for one tick per sample, but avformat_write_header may settle on another time base,
    // which is why Write rescales against the stream's actual one.
    audio->time_base = AVRational{1, stream.sampleRate};
    const int written = avformat_write_header(muxer->format_, nullptr);
    if (written < 0) {
        error =
            std::string("the ") + formatName + " muxer refuses the stream: " + AvErrorText(written);
        return nullptr;
    }
    // Taking the output straight after the header leaves header_ with exactly the header bytes and
    // written_ empty for the first packet.
    muxer->header_ = muxer->TakeOutput();
    return muxer;
}

TMemoryMuxer::~TMemoryMuxer() {
    // The output is custom, so the context leaves it to its owner.
    avformat_free_context(format_);
    if (io_ != nullptr) {
        // The context's current buffer is freed rather than the pointer Open allocated, since AVIO
        // may replace its buffer.
        av_freep(&io_->buffer);
        avio_context_free(&io_);
    }
}

bool TMemoryMuxer::Write(protocol::ByteView packet, int64_t pts, int64_t duration) {
    AVPacket* unit = av_packet_alloc();
    if (unit == nullptr || av_new_packet(unit, static_cast<int>(packet.size())) < 0) {
        av_packet_free(&unit);
        return false;
    }
    std::memcpy(unit->data, packet.data(), packet.size());
    // Converts sample counts to the muxer's time base, rounding to the nearest tick: at 44100 Hz
    // with a time base of 1/1000, pts 4410 becomes 100. Audio packets are not reordered, so dts
    // equals pts.
    const AVRational samples{1, format_->streams[0]->codecpar->sample_rate};
    const AVRational timeBase = format_->streams[0]->time_base;
    unit->pts = av_rescale_q(pts, samples, timeBase);
    unit->dts = unit->pts;
    unit->duration = av_rescale_q(duration, samples, timeBase);
    unit->stream_index = 0;
    const int written = av_write_frame(format_, unit);
    av_packet_free(&unit);
    return written >= 0;
}

protocol::Bytes TMemoryMuxer::TakeOutput() {
    // Only formats that declare AVFMT_ALLOW_FLUSH take a null packet as a flush request.
    // avio_flush then pushes the IO buffer through Collect, and the swap leaves written_ empty for
    // the next call.
    if ((format_->oformat->flags & AVFMT_ALLOW_FLUSH) != 0) {
        av_write_frame(format_, nullptr);
    }
    avio_flush(io_);
    protocol::Bytes taken;
    taken.swap(written_);
    return taken;
}

int TMemoryMuxer::Collect(void* opaque, uint8_t* data, int size) {
    // Called from C: nothing may be thrown through it.
    try {
        auto& written = static_cast<TMemoryMuxer*>(opaque)->written_;
        // Returning size tells AVIO that every byte was taken. If the append throws, ENOMEM goes
        // back to libavformat as a write error.
        written.insert(written.end(), data, data + size);
        return size;
    } catch (...) {
        return AVERROR(ENOMEM);
    }
}

}  // namespace brivanta::server
