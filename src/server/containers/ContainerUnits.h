#pragma once

// Finding the whole units (frames, packets, blocks) of an encoded stream that
// arrives cut anywhere, so a container only ever carries whole units. The
// bytes come from the stream's encoder but are treated as untrusted: what
// cannot begin a unit is dropped byte by byte until one begins again.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "protocol/AudioProtocol.h"

namespace brivanta::server {

using UnitSink = std::function<void(protocol::ByteView unit)>;

// Keeps the incomplete rest of one piece for the next and hands out every
// unit completed.
class TUnitSplitter {
  public:
    virtual ~TUnitSplitter() = default;
    void Split(protocol::ByteView piece, const UnitSink& onUnit);

  protected:
    // What the front of the held bytes is: a unit of `size` bytes from
    // `start` (consuming start + size bytes), a unit not yet complete, or no
    // unit at all (one byte is dropped).
    struct Cut {
        enum Kind { Unit, NeedMore, NotUnit } kind = NotUnit;
        size_t start = 0;
        size_t size = 0;
    };
    virtual Cut Examine(protocol::ByteView rest) = 0;

  private:
    protocol::Bytes held_;
};

// MPEG audio frames of one layer (2 or 3) at one sample rate, found by their
// headers. Where the stream is not known to be in step (at the start, after
// bytes that were no frame), a frame is only taken when the next one's
// header follows it, since frame data may hold what looks like a header.
class TMpegFrameSplitter final : public TUnitSplitter {
  public:
    TMpegFrameSplitter(int layer, uint32_t sampleRate) : layer_(layer), sampleRate_(sampleRate) {}

  private:
    Cut Examine(protocol::ByteView rest) override;
    const int layer_;
    const uint32_t sampleRate_;
    bool inStep_ = false;
};

// Bytes of the MPEG audio frame whose 4-byte header begins `header`, or 0 when
// it is not the header of a frame of that layer and sample rate.
size_t MpegFrameSize(protocol::ByteView header, int layer, uint32_t sampleRate);

// Runs of whole blocks of a fixed size, each run one unit.
class TBlockSplitter final : public TUnitSplitter {
  public:
    explicit TBlockSplitter(size_t blockBytes) : blockBytes_(blockBytes) {}

  private:
    Cut Examine(protocol::ByteView rest) override;
    const size_t blockBytes_;
};

// Which packets a length-prefixed stream may carry. A length whose packet
// fails them is taken for a corrupt prefix.
class IPacketCheck {
  public:
    virtual ~IPacketCheck() = default;
    // Bytes at the start of a packet that Plausible needs (fewer when the
    // packet is shorter).
    virtual size_t HeadBytes() const = 0;
    // Whether a packet of `length` bytes that starts with `head` may be one.
    virtual bool Plausible(protocol::ByteView head, size_t length) const = 0;
    // Whether the complete packet is intact.
    virtual bool Intact(protocol::ByteView packet) const = 0;
    // How many following packets must look right before a packet is taken
    // where the stream is not known to be in step (at the start, after a
    // corrupt length): the weaker the checks, the more.
    virtual int ConfirmingPackets() const = 0;
};

// Packets each preceded by its length, u16 little-endian.
class TLengthPrefixSplitter final : public TUnitSplitter {
  public:
    explicit TLengthPrefixSplitter(std::unique_ptr<IPacketCheck> check)
        : check_(std::move(check)) {}

  private:
    // The length of the packet at the front of rest when it passes the
    // checks (whole: also its contents), or why there is none.
    struct Probe {
        Cut::Kind kind = Cut::NotUnit;
        size_t length = 0;
    };
    Probe ProbePacket(protocol::ByteView rest, bool whole) const;
    Cut Examine(protocol::ByteView rest) override;

    const std::unique_ptr<IPacketCheck> check_;
    bool inStep_ = false;
};

// Opus packets: a valid table-of-contents byte, at most 120 ms of audio, no
// more bytes than Opus's highest rate fills, and frame lengths that add up
// (RFC 6716, 3.4). Opus has neither sync word nor checksum, so two following
// packets confirm a packet.
class TOpusPacketCheck final : public IPacketCheck {
  public:
    size_t HeadBytes() const override { return 2; }
    bool Plausible(protocol::ByteView head, size_t length) const override;
    bool Intact(protocol::ByteView packet) const override;
    int ConfirmingPackets() const override { return 2; }
};

// Samples at 48 kHz of the Opus packet that begins with `head` (its first
// one or two bytes), or 0 when they are not the start of a valid packet.
int OpusPacketSamples(protocol::ByteView head);

// FLAC frames: the frame sync code and an intact CRC-16 over the frame, which
// is check enough on its own.
class TFlacFrameCheck final : public IPacketCheck {
  public:
    size_t HeadBytes() const override { return 2; }
    bool Plausible(protocol::ByteView head, size_t length) const override;
    bool Intact(protocol::ByteView packet) const override;
    int ConfirmingPackets() const override { return 0; }
};

}  // namespace brivanta::server
