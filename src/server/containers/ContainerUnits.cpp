#include "server/containers/ContainerUnits.h"

#include <algorithm>
#include <array>

extern "C" {
#include <libavutil/crc.h>
}

namespace brivanta::server {
namespace {

using protocol::ByteView;

constexpr size_t kMpegHeaderBytes = 4;
constexpr size_t kLengthBytes = 2;
constexpr int kOpusMaxSamples = 5760;        // 120 ms at 48 kHz
constexpr size_t kOpusMaxFrameBytes = 1275;  // in 20 ms (960 samples)
constexpr size_t kFlacMinFrameBytes = 8;     // sync, header fields, CRC-8, a subframe, CRC-16

// Bit rates in kbit/s by the header's index; index 0 (free format) and 15 are
// not accepted.
constexpr std::array<int, 15> kMpeg1Layer2Kbits = {0,   32,  48,  56,  64,  80,  96, 112,
                                                   128, 160, 192, 224, 256, 320, 384};
constexpr std::array<int, 15> kMpeg1Layer3Kbits = {0,   32,  40,  48,  56,  64,  80, 96,
                                                   112, 128, 160, 192, 224, 256, 320};
constexpr std::array<int, 15> kMpeg2Kbits = {0,  8,  16, 24,  32,  40,  48, 56,
                                             64, 80, 96, 112, 128, 144, 160};

// Sample rates by the header's version bits (0 MPEG-2.5, 1 reserved, 2 MPEG-2,
// 3 MPEG-1) and rate index.
constexpr uint32_t kMpegRates[4][3] = {
    {11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};

}  // namespace

void TUnitSplitter::Split(ByteView piece, const UnitSink& onUnit) {
    held_.insert(held_.end(), piece.begin(), piece.end());
    size_t at = 0;
    while (at < held_.size()) {
        const Cut cut = Examine(ByteView(held_).subspan(at));
        if (cut.kind == Cut::NeedMore) {
            break;
        }
        if (cut.kind == Cut::NotUnit) {
            ++at;
            continue;
        }
        if (cut.size > 0) {
            onUnit(ByteView(held_).subspan(at + cut.start, cut.size));
        }
        at += cut.start + cut.size;
    }
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(at));
}

size_t MpegFrameSize(ByteView header, int layer, uint32_t sampleRate) {
    if (header.size() < kMpegHeaderBytes || header[0] != 0xFF || (header[1] & 0xE0) != 0xE0) {
        return 0;
    }
    const int version = (header[1] >> 3) & 3;
    const int layerBits = (header[1] >> 1) & 3;  // 3 = layer I, 2 = II, 1 = III
    const int kbitsIndex = header[2] >> 4;
    const int rateIndex = (header[2] >> 2) & 3;
    const int padding = (header[2] >> 1) & 1;
    if (4 - layerBits != layer || rateIndex == 3 || kbitsIndex == 0 || kbitsIndex == 15 ||
        kMpegRates[version][rateIndex] != sampleRate) {
        return 0;
    }
    const bool mpeg1 = version == 3;
    const auto& kbits = !mpeg1 ? kMpeg2Kbits : (layer == 2 ? kMpeg1Layer2Kbits : kMpeg1Layer3Kbits);
    // Layer III outside MPEG-1 has half the samples per frame.
    const uint32_t factor = (layer == 3 && !mpeg1) ? 72000 : 144000;
    return factor * static_cast<uint32_t>(kbits[kbitsIndex]) / sampleRate + padding;
}

TUnitSplitter::Cut TMpegFrameSplitter::Examine(ByteView rest) {
    if (rest.size() < kMpegHeaderBytes) {
        return {Cut::NeedMore};
    }
    const size_t size = MpegFrameSize(rest, layer_, sampleRate_);
    const size_t needed = inStep_ ? size : size + kMpegHeaderBytes;
    if (size == 0 || (!inStep_ && rest.size() >= needed &&
                      MpegFrameSize(rest.subspan(size), layer_, sampleRate_) == 0)) {
        inStep_ = false;
        return {Cut::NotUnit};
    }
    if (rest.size() < needed) {
        return {Cut::NeedMore};
    }
    inStep_ = true;
    return {Cut::Unit, 0, size};
}

TUnitSplitter::Cut TBlockSplitter::Examine(ByteView rest) {
    const size_t whole = rest.size() / blockBytes_ * blockBytes_;
    return whole == 0 ? Cut{Cut::NeedMore} : Cut{Cut::Unit, 0, whole};
}

TLengthPrefixSplitter::Probe TLengthPrefixSplitter::ProbePacket(ByteView rest, bool whole) const {
    if (rest.size() < kLengthBytes) {
        return {Cut::NeedMore};
    }
    // The encoder writes no empty packets.
    const size_t length = rest[0] | (size_t{rest[1]} << 8);
    if (length == 0) {
        return {Cut::NotUnit};
    }
    const size_t head = std::min(length, check_->HeadBytes());
    if (rest.size() < kLengthBytes + head) {
        return {Cut::NeedMore};
    }
    if (!check_->Plausible(rest.subspan(kLengthBytes, head), length)) {
        return {Cut::NotUnit};
    }
    if (!whole) {
        return {Cut::Unit, length};
    }
    if (rest.size() < kLengthBytes + length) {
        return {Cut::NeedMore};
    }
    return check_->Intact(rest.subspan(kLengthBytes, length)) ? Probe{Cut::Unit, length}
                                                              : Probe{Cut::NotUnit};
}

TUnitSplitter::Cut TLengthPrefixSplitter::Examine(ByteView rest) {
    const int confirming = inStep_ ? 0 : check_->ConfirmingPackets();
    size_t at = 0;
    size_t length = 0;
    for (int i = 0; i <= confirming; ++i) {
        // The last confirming packet only needs to start right.
        const Probe probe = ProbePacket(rest.subspan(at), i == 0 || i < confirming);
        if (probe.kind != Cut::Unit) {
            inStep_ = inStep_ && probe.kind == Cut::NeedMore;
            return {probe.kind};
        }
        length = i == 0 ? probe.length : length;
        at += kLengthBytes + probe.length;
    }
    inStep_ = true;
    return {Cut::Unit, kLengthBytes, length};
}

namespace {

// The frames in an Opus packet and the samples at 48 kHz of each, from its
// first one or two bytes; 0 frames when they cannot begin a packet.
struct TOpusToc {
    int frames = 0;
    int frameSamples = 0;
};

TOpusToc ReadOpusToc(ByteView head) {
    if (head.empty()) {
        return {};
    }
    const int config = head[0] >> 3;
    // Frame sizes of the SILK-only, hybrid and CELT-only configurations.
    int frameSamples = 0;
    if (config < 12) {
        constexpr int kSilk[] = {480, 960, 1920, 2880};
        frameSamples = kSilk[config % 4];
    } else if (config < 16) {
        frameSamples = config % 2 == 0 ? 480 : 960;
    } else {
        constexpr int kCelt[] = {120, 240, 480, 960};
        frameSamples = kCelt[config % 4];
    }
    int frames = 0;
    switch (head[0] & 3) {
        case 0:
            frames = 1;
            break;
        case 1:
        case 2:
            frames = 2;
            break;
        default:
            frames = head.size() < 2 ? 0 : head[1] & 0x3F;
            break;
    }
    if (frames * frameSamples > kOpusMaxSamples) {
        return {};
    }
    return {frames, frameSamples};
}

}  // namespace

int OpusPacketSamples(ByteView head) {
    const TOpusToc toc = ReadOpusToc(head);
    return toc.frames * toc.frameSamples;
}

bool TOpusPacketCheck::Plausible(ByteView head, size_t length) const {
    const TOpusToc toc = ReadOpusToc(head);
    // Two frames of equal size need an even number of bytes after the TOC.
    if (toc.frames == 0 || ((head[0] & 3) == 1 && length % 2 == 0)) {
        return false;
    }
    // No more bytes than Opus's highest rate, 510 kbit/s, fills (1275 bytes in
    // 20 ms), plus the lengths of the frames in the packet's header.
    const size_t samples = static_cast<size_t>(toc.frames) * toc.frameSamples;
    return length <= samples * kOpusMaxFrameBytes / 960 + 2 * static_cast<size_t>(toc.frames) + 2;
}

namespace {

// A frame length inside an Opus packet: one byte below 252, else two. Returns
// the bytes it takes (0 when the packet ends first).
size_t ReadOpusFrameLength(ByteView packet, size_t at, size_t& length) {
    if (at >= packet.size()) {
        return 0;
    }
    if (packet[at] < 252) {
        length = packet[at];
        return 1;
    }
    if (at + 1 >= packet.size()) {
        return 0;
    }
    length = packet[at] + 4u * packet[at + 1];
    return 2;
}

// The frames of a code 3 packet: the frame count byte, the padding lengths
// (255 says 254 bytes and another length byte), then equal frames or, for
// variable ones, the lengths of all but the last.
bool OpusCode3Intact(ByteView packet, size_t frames) {
    const bool variable = (packet[1] & 0x80) != 0;
    size_t at = 2;
    size_t padding = 0;
    for (bool more = (packet[1] & 0x40) != 0; more;) {
        if (at >= packet.size()) {
            return false;
        }
        more = packet[at] == 255;
        padding += more ? 254 : packet[at];
        ++at;
    }
    if (at + padding > packet.size()) {
        return false;
    }
    size_t data = packet.size() - at - padding;
    if (!variable) {
        return data % frames == 0 && data / frames <= kOpusMaxFrameBytes;
    }
    for (size_t i = 0; i + 1 < frames; ++i) {
        size_t length = 0;
        const size_t taken = ReadOpusFrameLength(packet, at, length);
        if (taken == 0 || taken + length > data || length > kOpusMaxFrameBytes) {
            return false;
        }
        at += taken;
        data -= taken + length;
    }
    return data <= kOpusMaxFrameBytes;
}

}  // namespace

bool TOpusPacketCheck::Intact(ByteView packet) const {
    const size_t data = packet.size() - 1;
    switch (packet[0] & 3) {
        case 0:
            return data <= kOpusMaxFrameBytes;
        case 1:
            return data % 2 == 0 && data / 2 <= kOpusMaxFrameBytes;
        case 2: {
            size_t first = 0;
            const size_t taken = ReadOpusFrameLength(packet, 1, first);
            return taken > 0 && taken + first <= data && first <= kOpusMaxFrameBytes &&
                   data - taken - first <= kOpusMaxFrameBytes;
        }
        default:
            return packet.size() >= 2 && OpusCode3Intact(packet, ReadOpusToc(packet).frames);
    }
}

bool TFlacFrameCheck::Plausible(ByteView head, size_t length) const {
    return length >= kFlacMinFrameBytes && head.size() >= 2 && head[0] == 0xFF &&
           (head[1] & 0xFE) == 0xF8;
}

bool TFlacFrameCheck::Intact(ByteView packet) const {
    // The CRC-16 over a frame including its stored CRC comes out zero.
    return av_crc(av_crc_get_table(AV_CRC_16_ANSI), 0, packet.data(), packet.size()) == 0;
}

}  // namespace brivanta::server
