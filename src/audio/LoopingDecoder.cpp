/*
 * Decodes the first sound stream of a file endlessly through libavformat and libavcodec. Open
 * opens the container, picks the stream, discards the others, allocates the packet and frame, and
 * opens a decoder. Next pulls frames from the decoder: it feeds packets when the decoder asks for
 * input, rewinds at the end, and lets up to kMaxBadPacketsInRow errors in a row pass. A rewind
 * seeks to the stream's start, opens a fresh decoder and raises rewinds_, which callers compare to
 * find where a pass begins. Close frees everything and zeroes the counters.
 */
#include "audio/LoopingDecoder.h"

#include <cerrno>

#include "audio/codecs/AvLog.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace brivanta::audio {

using codecs::AvErrorText;
using codecs::InstallAvLogCallback;

namespace {

// The first audio stream that is sound (not a cover picture); -1 for none.
int FirstAudioStream(const AVFormatContext& format) {
    for (unsigned i = 0; i < format.nb_streams; ++i) {
        const AVStream& stream = *format.streams[i];
        if (stream.codecpar->codec_type == AVMEDIA_TYPE_AUDIO &&
            (stream.disposition & AV_DISPOSITION_ATTACHED_PIC) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Why the file did not open: the system's words when it cannot be opened at
// all, else that it is not a file libavformat reads as sound.
std::string OpenFailure(int code) {
    // Only file-system errors keep libav's own text. For example, a missing file yields
    // AVERROR(ENOENT) and its message, while a file that opens but is not a container gets the
    // "not a sound file" wording.
    for (int reason : {ENOENT, EACCES, EPERM, EISDIR, ENOTDIR, ELOOP, ENAMETOOLONG}) {
        if (code == AVERROR(reason)) {
            return AvErrorText(code);
        }
    }
    return "not a sound file (" + AvErrorText(code) + ")";
}

}  // namespace

void TLoopingDecoder::FormatCloser::operator()(AVFormatContext* format) const {
    // avformat_close_input takes a pointer to the pointer, so the context is freed through a local
    // copy.
    avformat_close_input(&format);
}

TLoopingDecoder::TLoopingDecoder() = default;
TLoopingDecoder::~TLoopingDecoder() = default;

bool TLoopingDecoder::Open(const std::string& path, std::string& error) {
    // The log callback is installed before any libav call that might log.
    InstallAvLogCallback();
    Close();
    if (OpenFile(path, error) && OpenDecoder(error)) {
        return true;
    }
    // Closing again leaves nothing half-opened, such as a container with no decoder.
    Close();
    return false;
}

bool TLoopingDecoder::OpenFile(const std::string& path, std::string& error) {
    AVFormatContext* opened = nullptr;
    int code = avformat_open_input(&opened, path.c_str(), nullptr, nullptr);
    if (code < 0) {
        error = OpenFailure(code);
        return false;
    }
    // Owned from here on, so the Close that follows a later failure frees it.
    format_.reset(opened);
    code = avformat_find_stream_info(opened, nullptr);
    if (code < 0) {
        error = "cannot read its streams: " + AvErrorText(code);
        return false;
    }
    stream_ = FirstAudioStream(*opened);
    if (stream_ < 0) {
        error = "no audio stream in the file";
        return false;
    }
    // Every other stream is discarded so the demuxer skips it; Feed still checks each packet's
    // stream_index.
    for (unsigned i = 0; i < opened->nb_streams; ++i) {
        opened->streams[i]->discard =
            static_cast<int>(i) == stream_ ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    }
    packet_.reset(av_packet_alloc());
    frame_.reset(av_frame_alloc());
    if (packet_ == nullptr || frame_ == nullptr) {
        error = "out of memory";
        return false;
    }
    return true;
}

bool TLoopingDecoder::OpenDecoder(std::string& error) {
    const AVStream& stream = *format_->streams[stream_];
    const AVCodec* decoder = avcodec_find_decoder(stream.codecpar->codec_id);
    if (decoder == nullptr) {
        error = std::string("no decoder for ") + avcodec_get_name(stream.codecpar->codec_id);
        return false;
    }
    // Replaces any earlier context, which Rewind relies on when it opens the decoder again.
    codec_.reset(avcodec_alloc_context3(decoder));
    if (codec_ == nullptr) {
        error = "out of memory";
        return false;
    }
    int code = avcodec_parameters_to_context(codec_.get(), stream.codecpar);
    codec_->pkt_timebase = stream.time_base;
    // The timebase is set whatever the copy returned, and the open is tried only if the parameters
    // were copied.
    if (code >= 0) {
        code = avcodec_open2(codec_.get(), decoder, nullptr);
    }
    if (code < 0) {
        error = std::string("cannot open the ") + decoder->name + " decoder: " + AvErrorText(code);
        return false;
    }
    return true;
}

void TLoopingDecoder::Close() {
    frame_.reset();
    packet_.reset();
    codec_.reset();
    format_.reset();
    stream_ = -1;
    samplesThisPass_ = 0;
    badInRow_ = 0;
    rewinds_ = 0;
}

const AVFrame* TLoopingDecoder::Next(std::string& error) {
    if (!IsOpen()) {
        error = "no file open";
        return nullptr;
    }
    for (;;) {
        const int received = avcodec_receive_frame(codec_.get(), frame_.get());
        if (received >= 0) {
            // A frame with no samples is passed over without counting toward the pass.
            if (frame_->nb_samples > 0) {
                samplesThisPass_ += static_cast<uint64_t>(frame_->nb_samples);
                badInRow_ = 0;
                return frame_.get();
            }
            continue;
        }
        // EAGAIN means the decoder wants input, EOF means it has drained after the end of the
        // file, and any other code is a decode error.
        const bool ok = received == AVERROR(EAGAIN) ? Feed(error)
                        : received == AVERROR_EOF   ? Rewind(error)
                                                    : SkipBadPacket(received, error);
        if (!ok) {
            return nullptr;
        }
    }
}

bool TLoopingDecoder::Feed(std::string& error) {
    for (;;) {
        const int read = av_read_frame(format_.get(), packet_.get());
        if (read == AVERROR_EOF) {
            // Lets the decoder give out what it holds, then AVERROR_EOF.
            avcodec_send_packet(codec_.get(), nullptr);
            return true;
        }
        if (read < 0) {
            error = "read error: " + AvErrorText(read);
            return false;
        }
        // Packets of other streams are dropped without reaching the decoder.
        if (packet_->stream_index != stream_) {
            av_packet_unref(packet_.get());
            continue;
        }
        const int sent = avcodec_send_packet(codec_.get(), packet_.get());
        av_packet_unref(packet_.get());
        // A rejected packet counts as bad; while the run is within the limit Feed returns true,
        // and Next tries to receive again.
        return sent >= 0 || SkipBadPacket(sent, error);
    }
}

bool TLoopingDecoder::SkipBadPacket(int code, std::string& error) {
    // Any good frame resets the run in Next. Example: with a limit of N, the failure N + 1 in a
    // row ends decoding.
    if (++badInRow_ <= kMaxBadPacketsInRow) {
        return true;
    }
    error = "the decoder fails: " + AvErrorText(code);
    return false;
}

bool TLoopingDecoder::Rewind(std::string& error) {
    // Without this check, a file that yields no samples would rewind endlessly.
    if (samplesThisPass_ == 0) {
        error = "no audio samples in the file";
        return false;
    }
    samplesThisPass_ = 0;
    const AVStream& stream = *format_->streams[stream_];
    // The start is in the stream's timebase, and 0 is used when the stream gives none.
    const int64_t start = stream.start_time == AV_NOPTS_VALUE ? 0 : stream.start_time;
    // AVSEEK_FLAG_BACKWARD lands at or before the start, so the first samples are not skipped.
    const int sought = av_seek_frame(format_.get(), stream_, start, AVSEEK_FLAG_BACKWARD);
    if (sought < 0) {
        error = "cannot go back to the start: " + AvErrorText(sought);
        return false;
    }
    // A new decoder, not a flushed one: it drops the codec's start-up
    // samples (the Opus pre-skip) again, as on the first pass.
    if (!OpenDecoder(error)) {
        return false;
    }
    // rewinds_ rises only after a rewind has fully succeeded, so callers see a new pass only when
    // decoding can go on.
    ++rewinds_;
    return true;
}

}  // namespace brivanta::audio
