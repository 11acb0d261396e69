/*
 * Reads and writes the stream protocol's handshake on a socket, reads stream blocks, and derives
 * the buffer length and read time-out from the buffer setting. The server speaks first: a hello,
 * then its time, then the stream parameters (a wave header and two short strings). The client
 * answers with the password, its start record and whether it found a decoder. Each failure comes
 * back as a LoginStep carrying a log text and a retry delay; the delay is in retry steps of 100
 * ms, and 0 lets the current wait grow by one step.
 */
#include "client/StreamLogin.h"

#include <algorithm>
#include <cmath>

namespace brivanta::client {

namespace {

// With 100 ms steps these are 1 s after a read or send failure, 0.5 s when the server time is
// missing, and 3 s when no decoder was found.
constexpr int kDelayReadFailure = 10;
constexpr int kDelayTimeFailure = 5;
constexpr int kDelayNoDecoder = 30;

const char* const kErrorReadParams = "Error read stream parameters";

bool ServerKindOk(uint8_t kind) {
    return kind == protocol::kKindServer || kind == protocol::kKindRelay;
}

// Reads one short string; a length of 0 is an empty text.
bool ReadShortString(common::TcpSocket& socket, std::string& text) {
    uint8_t length = 0;
    if (socket.ReadExactly(&length, 1) != 0) {
        return false;
    }
    // The text is sized before the read so that data() has room for length bytes; a zero length
    // skips the read.
    text.assign(length, '\0');
    return length == 0 || socket.ReadExactly(text.data(), length) == 0;
}

LoginStep ReadStreamParams(common::TcpSocket& socket, protocol::TStreamParams& params) {
    uint8_t headerSize = 0;
    // The header must be exactly kWaveHeaderSize bytes, because it is read into a fixed buffer of
    // that size; any other size counts as a read failure.
    if (socket.ReadExactly(&headerSize, 1) != 0 || headerSize != protocol::kWaveHeaderSize) {
        return LoginStep::Failure(kErrorReadParams, kDelayReadFailure);
    }
    uint8_t header[protocol::kWaveHeaderSize];
    if (socket.ReadExactly(header, sizeof(header)) != 0 ||
        !ReadShortString(socket, params.driverName) ||
        !ReadShortString(socket, params.formatName)) {
        return LoginStep::Failure(kErrorReadParams, kDelayReadFailure);
    }
    params.format = *protocol::DecodeWaveFormat(header);
    return {};
}

}  // namespace

LoginStep ReadServerAnnouncement(common::TcpSocket& socket, ServerAnnouncement& announcement) {
    uint8_t helloBytes[protocol::kStreamHelloSize];
    if (socket.ReadExactly(helloBytes, sizeof(helloBytes)) != 0) {
        return LoginStep::Failure("Error connection to server", kDelayReadFailure);
    }
    announcement.hello = *protocol::DecodeHello(helloBytes);
    const auto& hello = announcement.hello;
    if (!hello.MagicOk() || hello.version != protocol::kProtocolVersion ||
        !ServerKindOk(hello.kind)) {
        // A delay of 0 lets the retry wait grow by one step, as after an ordinary failure.
        return LoginStep::Failure("Error format or version server", 0);
    }
    if (hello.extra != 0) {
        // Waiting out the refusal: the delay is the refusal time itself.
        return LoginStep::Failure("Connection reject: your IP is banned.", hello.extra);
    }
    uint8_t timeBytes[protocol::kServerTimeSize];
    if (socket.ReadExactly(timeBytes, sizeof(timeBytes)) != 0) {
        return LoginStep::Failure("Error create connection", kDelayTimeFailure);
    }
    announcement.serverTime = *protocol::DecodeServerTime(timeBytes);
    return ReadStreamParams(socket, announcement.params);
}

LoginStep WriteClientAnswer(common::TcpSocket& socket, const std::string& password,
                            const protocol::TClientStart& start, bool decoderFound) {
    const auto answer = protocol::EncodeClientAnswer(password, start, decoderFound);
    if (!answer) {
        return LoginStep::Failure("The password is longer than 255 bytes", 0);
    }
    if (socket.WriteAll(answer->data(), answer->size()) != 0) {
        return LoginStep::Failure("Error send information to server ", kDelayReadFailure);
    }
    // The answer has already been sent, so the server learns that no decoder was found; the login
    // still fails, with the longest of these waits.
    if (!decoderFound) {
        return LoginStep::Failure("Decoder don't found in the ACM-codecs!", kDelayNoDecoder);
    }
    return {};
}

double ClampBufferSeconds(double seconds) {
    // Upper bound 65.5 s keeps the announced length within uint16 (65500 ms). For example, 100
    // becomes 65.5 and 0.05 becomes 0.1.
    return seconds >= 0.1 ? std::min(seconds, 65.5) : 0.1;  // not a number: the least
}

// The buffer setting is a decimal number of seconds; the small allowance keeps
// a value such as 2.3 (2.2999... in binary) at 2300 ms rather than 2299.
uint16_t AnnouncedBufferLength(double seconds) {
    return static_cast<uint16_t>(std::floor(ClampBufferSeconds(seconds) * 1000.0 + 1e-6));
}

// Half the buffer in milliseconds, at least 500: 2.3 s gives 1150 ms, and 0.5 s gives 250, which
// is raised to 500.
int StreamReadTimeoutMs(double seconds) {
    return std::max(500, static_cast<int>(std::floor(ClampBufferSeconds(seconds) * 500.0 + 1e-6)));
}

// Maps the server's login-result code to a log text. An unknown code gives nullopt, so the caller
// neither logs it nor delays.
std::optional<std::string> ServerRefusalText(uint8_t code) {
    switch (code) {
        case protocol::lrNoMagicWord:
            return "No Brivanta on server";
        case protocol::lrNoClientKind:
            return "Error communication with server";
        case protocol::lrInvalidVersion:
            return "Invalid version on server";
        case protocol::lrInvalidPassword:
            return "Invalid password send to server ";
        case protocol::lrBufferLength:
            return "Error start codec";
        case protocol::lrResumeNumber:
            return "Error read start data from server";
        default:
            return std::nullopt;
    }
}

// Returns the socket's error code from the first read that fails. The payload is resized to the
// header's length, dropping any earlier contents, and a zero-length block skips the payload read.
int ReadStreamBlock(common::TcpSocket& socket, protocol::TBlockHeader& header,
                    protocol::Bytes& payload) {
    uint8_t headerBytes[protocol::kBlockHeaderSize];
    if (const int rc = socket.ReadExactly(headerBytes, sizeof(headerBytes)); rc != 0) {
        return rc;
    }
    header = *protocol::DecodeBlockHeader(headerBytes);
    payload.resize(header.length);
    return header.length == 0 ? 0 : socket.ReadExactly(payload.data(), payload.size());
}

}  // namespace brivanta::client
