/*
 * Serializes and parses the link's frames and greeting in little-endian byte order, and says
 * whether a data block fits the server's stream. EncodeFrame and DecodeHeader form the pair both
 * sides use. The encoder writes the 20-byte header, and the decoder validates its length and kind
 * from the first 5 bytes, before the rest has arrived. EncodeGreeting and DecodeGreeting likewise
 * mirror each other field by field.
 */
#include "link/LinkFrame.h"

#include <algorithm>

namespace brivanta::link {

namespace {

// Low byte first, matching GetU16 and GetU32 below.
void PutU16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<uint8_t>(v >> shift));
    }
}

uint16_t GetU16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t GetU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Magic 4 bytes, version 2, kind 1, interactive 1, number 4, process id 4 and path length 2: 18
// bytes before the settings path.
constexpr size_t kGreetingFixed = 18;

}  // namespace

std::string StreamBlockProblem(uint8_t type, size_t size) {
    // Checks run in order, so an oversized block reports its size even when its type would also
    // fail.
    if (size > kMaxStreamBlock) {
        return "a stream block holds at most " + std::to_string(kMaxStreamBlock) + " bytes";
    }
    // Types 2 to 254 carry a code and a value; types 0, 1 and 255 skip this check. E.g. type 5
    // with 3 bytes fails here, while type 1 with 3 bytes passes.
    const bool codeAndValue = type > kTextBlockType && type <= kLastDataBlockType;
    if (codeAndValue && size < kCodeValueSize) {
        return "a block of type " + std::to_string(type) + " begins with a code and a value (" +
               std::to_string(kCodeValueSize) + " bytes)";
    }
    if (size == 0) {
        return "the block is empty";
    }
    return {};
}

std::vector<uint8_t> EncodeFrame(TFrameKind kind, uint8_t flags, uint32_t serial, uint32_t sender,
                                 int32_t param, std::span<const uint8_t> payload) {
    std::vector<uint8_t> out;
    out.reserve(kHeaderSize + payload.size());
    // The length counts the 16 header bytes after itself plus the payload: a 10-byte payload gives
    // 26, and 30 bytes on the wire.
    PutU32(out, static_cast<uint32_t>(kHeaderSize - 4 + payload.size()));
    out.push_back(static_cast<uint8_t>(kind));
    out.push_back(flags);
    // Two bytes are written as zero; DecodeHeader does not read them.
    PutU16(out, 0);
    PutU32(out, serial);
    PutU32(out, sender);
    PutU32(out, static_cast<uint32_t>(param));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

THeaderCheck DecodeHeader(std::span<const uint8_t> bytes, TFrameHeader& header) {
    // Length and kind need only 5 bytes, so a bad or oversized frame is rejected before the rest
    // of its header arrives.
    if (bytes.size() < 5) {
        return THeaderCheck::NeedMore;
    }
    header.Length = GetU32(bytes.data());
    if (header.Length < kHeaderSize - 4) {
        return THeaderCheck::Malformed;
    }
    // Length is at least 16 here, so the subtraction cannot wrap; a Length of 16 means an empty
    // payload.
    if (header.Length - (kHeaderSize - 4) > kMaxPayload) {
        return THeaderCheck::Oversized;
    }
    const uint8_t kind = bytes[4];
    if (kind < static_cast<uint8_t>(TFrameKind::Greeting) ||
        kind > static_cast<uint8_t>(TFrameKind::Status)) {
        return THeaderCheck::Malformed;
    }
    if (bytes.size() < kHeaderSize) {
        return THeaderCheck::NeedMore;
    }
    // header.Length is set even on NeedMore; the other fields are set only when the whole header
    // is there.
    header.Kind = static_cast<TFrameKind>(kind);
    header.Flags = bytes[5];
    header.Serial = GetU32(bytes.data() + 8);
    header.Sender = GetU32(bytes.data() + 12);
    header.Param = static_cast<int32_t>(GetU32(bytes.data() + 16));
    return THeaderCheck::Complete;
}

std::vector<uint8_t> EncodeGreeting(const TProgramDescription& description) {
    std::vector<uint8_t> out;
    PutU32(out, kGreetingMagic);
    PutU16(out, kLinkVersion);
    out.push_back(static_cast<uint8_t>(description.Kind));
    out.push_back(description.Interactive ? 1 : 0);
    PutU32(out, static_cast<uint32_t>(description.Number));
    PutU32(out, description.ProcessId);
    // A path longer than 65535 bytes is cut to fit its u16 length.
    const size_t pathSize = std::min<size_t>(description.SettingsFile.size(), 0xFFFF);
    PutU16(out, static_cast<uint16_t>(pathSize));
    out.insert(out.end(), description.SettingsFile.begin(),
               description.SettingsFile.begin() + static_cast<std::ptrdiff_t>(pathSize));
    return out;
}

std::optional<TProgramDescription> DecodeGreeting(std::span<const uint8_t> payload) {
    if (payload.size() < kGreetingFixed || GetU32(payload.data()) != kGreetingMagic ||
        GetU16(payload.data() + 4) != kLinkVersion) {
        return std::nullopt;
    }
    const size_t pathSize = GetU16(payload.data() + 16);
    // The payload must be exactly the fixed part plus the path: a 30-byte path needs exactly 48
    // bytes.
    if (payload.size() != kGreetingFixed + pathSize) {
        return std::nullopt;
    }
    TProgramDescription description;
    const uint8_t kind = payload[6];
    // Kinds above Client are read as Other rather than rejected.
    description.Kind = kind <= static_cast<uint8_t>(TProgramKind::Client)
                           ? static_cast<TProgramKind>(kind)
                           : TProgramKind::Other;
    description.Interactive = payload[7] != 0;
    description.Number = static_cast<int32_t>(GetU32(payload.data() + 8));
    description.ProcessId = GetU32(payload.data() + 12);
    description.SettingsFile.assign(reinterpret_cast<const char*>(payload.data()) + kGreetingFixed,
                                    pathSize);
    return description;
}

}  // namespace brivanta::link
