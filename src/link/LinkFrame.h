#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brivanta::link {

// The records of the local link and their byte layout (docs/local-link.md).
// Every frame is a 20-byte header and a payload; integers are little-endian.

inline constexpr int32_t WM_LINK = 2102;
inline constexpr int32_t LINK_CONTROL = 32767;  // Code of join, probe and leave
inline constexpr int32_t LINK_JOIN = 0;
inline constexpr int32_t LINK_PROBE = 32767;
inline constexpr int32_t kLinkLeave = 1;         // any other Value leaves; 1 is the usual one
inline constexpr int32_t kLinkLeaveClosing = 2;  // the server's leave when it closes

inline constexpr int32_t kMaxCode = 32767;
inline constexpr int32_t kMaxValue = 65535;
inline constexpr size_t kClassNameMax = 252;
inline constexpr size_t kHeaderSize = 20;
// The largest payload a frame may carry; a larger one closes the connection.
inline constexpr size_t kMaxPayload = 16u * 1024 * 1024;

inline constexpr uint32_t kGreetingMagic = 0x4C565242;  // "BRVL" as bytes
inline constexpr uint16_t kLinkVersion = 1;

enum class TFrameKind : uint8_t {
    Greeting = 1,  // program to peer, once, at once after accepting
    Hello = 2,     // peer to program: the peer's class name
    Command = 3,   // WM_LINK
    Data = 4,      // copy-data
    Reply = 5,     // the result of a Command or Data sent with Wait
    Restore = 6,   // peer to program: show your window (a second start of it asks this)
    // Peer to program: send your status; answered in every mode.
    StatusRequest = 7,
    // Program to peer: the status as one JSON object, under the request's Serial.
    Status = 8,
};

inline constexpr uint8_t kFlagWait = 1;

struct TFrameHeader {
    uint32_t Length = 0;  // bytes after this field: 16 + payload size
    TFrameKind Kind = TFrameKind::Command;
    uint8_t Flags = 0;
    uint32_t Serial = 0;  // a request's number, echoed by its Reply
    uint32_t Sender = 0;  // the identity of the side that sends
    int32_t Param = 0;    // Code x 65536 + Value; a Reply's result; a Greeting's assigned identity

    size_t PayloadSize() const { return Length - (kHeaderSize - 4); }
    bool Wait() const { return (Flags & kFlagWait) != 0; }
};

struct TFrame {
    TFrameHeader Header;
    std::vector<uint8_t> Payload;
};

// Data blocks that control programs hand the server for its stream. A stream
// block holds at most 65535 bytes (its length is a u16). A client hands a
// block of the text type on whole, as Code 1 and Value 0; a block of types 2
// to 254 begins with its Code and Value (u16 each), followed by the bytes.
inline constexpr size_t kMaxStreamBlock = 65535;
inline constexpr uint8_t kTextBlockType = 1;
inline constexpr uint8_t kLastDataBlockType = 254;  // 0 is audio, 255 the server's messages
inline constexpr size_t kCodeValueSize = 4;

// Why a block of this type and size would not reach the stream's listeners as
// sent; empty when it would.
std::string StreamBlockProblem(uint8_t type, size_t size);

// Code x 65536 + Value, and its two halves.
inline int32_t MakeParam(int32_t code, int32_t value) {
    return static_cast<int32_t>((static_cast<uint32_t>(code) << 16) |
                                (static_cast<uint32_t>(value) & 0xFFFF));
}
inline int32_t ParamCode(int32_t param) {
    return static_cast<int32_t>(static_cast<uint32_t>(param) >> 16);
}
inline int32_t ParamValue(int32_t param) {
    return static_cast<int32_t>(static_cast<uint32_t>(param) & 0xFFFF);
}

// The header and payload as bytes on the wire.
std::vector<uint8_t> EncodeFrame(TFrameKind kind, uint8_t flags, uint32_t serial, uint32_t sender,
                                 int32_t param, std::span<const uint8_t> payload = {});

enum class THeaderCheck { Complete, NeedMore, Malformed, Oversized };

// Reads a header from the first kHeaderSize bytes of `bytes` (when present)
// and checks its length and kind.
THeaderCheck DecodeHeader(std::span<const uint8_t> bytes, TFrameHeader& header);

// What a running program tells every peer that connects.
enum class TProgramKind : uint8_t { Other = 0, Server = 1, Client = 2 };

struct TProgramDescription {
    TProgramKind Kind = TProgramKind::Other;
    bool Interactive = false;
    int32_t Number = 0;  // server: ExtPID, client: PID; meaningful when interactive
    uint32_t ProcessId = 0;
    std::string SettingsFile;

    bool operator==(const TProgramDescription&) const = default;
};

std::vector<uint8_t> EncodeGreeting(const TProgramDescription& description);
// nullopt when the bytes are no greeting of this version.
std::optional<TProgramDescription> DecodeGreeting(std::span<const uint8_t> payload);

}  // namespace brivanta::link
