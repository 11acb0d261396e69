#include "client/stream/StreamLogin.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace brivanta::client {

namespace {

constexpr int kDelayReadFailure = 10;
constexpr int kDelayTimeFailure = 5;
constexpr int kDelayNoDecoder = 30;

const char* const kErrorReadParams = "Error read stream parameters";

const char* const kErrorReadGreeting = "Error connection to server";
const char* const kErrorReadTime = "Error create connection";

bool ServerKindOk(uint8_t kind) {
    return kind == protocol::kKindServer || kind == protocol::kKindRelay;
}

// Reads the fields of the announcement from the bytes received so far.
class FieldCursor {
  public:
    explicit FieldCursor(protocol::ByteView received) : received_(received) {}

    // The next `size` bytes, or nothing while they have not all arrived.
    std::optional<protocol::ByteView> Take(size_t size) {
        if (received_.size() - at_ < size) {
            return std::nullopt;
        }
        const auto field = received_.subspan(at_, size);
        at_ += size;
        return field;
    }
    // A short string: a length byte and that many bytes.
    std::optional<std::string> TakeShortString() {
        const auto length = Take(1);
        const auto text = length ? Take((*length)[0]) : std::nullopt;
        if (!text) {
            return std::nullopt;
        }
        return std::string(text->begin(), text->end());
    }
    size_t At() const { return at_; }

  private:
    protocol::ByteView received_;
    size_t at_ = 0;
};

}  // namespace

TAnnouncementReader::Result TAnnouncementReader::Feed(protocol::ByteView received) {
    FieldCursor cursor(received);
    step_ = 0;
    const auto hello = cursor.Take(protocol::kStreamHelloSize);
    if (!hello) {
        return Result::NeedMore;
    }
    announcement_.hello = *protocol::DecodeHello(*hello);
    const auto& greeting = announcement_.hello;
    if (!greeting.MagicOk() || greeting.version != protocol::kProtocolVersion ||
        !ServerKindOk(greeting.kind)) {
        failure_ = LoginStep::Failure("Error format or version server", 0);
        return Result::Failed;
    }
    if (greeting.extra != 0) {
        // Waiting out the refusal: the delay is the refusal time itself.
        failure_ = LoginStep::Refusal("Connection reject: your IP is banned.", greeting.extra);
        return Result::Failed;
    }
    step_ = 1;
    const auto time = cursor.Take(protocol::kServerTimeSize);
    if (!time) {
        return Result::NeedMore;
    }
    announcement_.serverTime = *protocol::DecodeServerTime(*time);
    step_ = 2;
    const auto headerSize = cursor.Take(1);
    if (headerSize && (*headerSize)[0] != protocol::kWaveHeaderSize) {
        failure_ = MissingBytes();
        return Result::Failed;
    }
    const auto header = headerSize ? cursor.Take(protocol::kWaveHeaderSize) : std::nullopt;
    auto driverName = header ? cursor.TakeShortString() : std::nullopt;
    auto formatName = driverName ? cursor.TakeShortString() : std::nullopt;
    if (!formatName) {
        return Result::NeedMore;
    }
    announcement_.params.format = *protocol::DecodeWaveFormat(*header);
    announcement_.params.driverName = std::move(*driverName);
    announcement_.params.formatName = std::move(*formatName);
    consumed_ = cursor.At();
    return Result::Done;
}

LoginStep TAnnouncementReader::MissingBytes() const {
    switch (step_) {
        case 0:
            return LoginStep::Failure(kErrorReadGreeting, kDelayReadFailure);
        case 1:
            return LoginStep::Failure(kErrorReadTime, kDelayTimeFailure);
        default:
            return LoginStep::Failure(kErrorReadParams, kDelayReadFailure);
    }
}

// Byte by byte: a blocking reader for tests and tools, over the same parser.
LoginStep ReadServerAnnouncement(common::TcpSocket& socket, ServerAnnouncement& announcement) {
    TAnnouncementReader reader;
    protocol::Bytes received;
    for (;;) {
        const auto result = reader.Feed(received);
        announcement = reader.Announcement();
        if (result == TAnnouncementReader::Result::Done) {
            return {};
        }
        if (result == TAnnouncementReader::Result::Failed) {
            return reader.Failure();
        }
        uint8_t byte = 0;
        if (socket.ReadExactly(&byte, 1) != 0) {
            return reader.MissingBytes();
        }
        received.push_back(byte);
    }
}

LoginStep WriteClientAnswer(common::ByteChannel& channel, const std::string& password,
                            const protocol::TClientStart& start, bool decoderFound) {
    const auto answer = protocol::EncodeClientAnswer(password, start, decoderFound);
    if (!answer) {
        return LoginStep::Failure("The password is longer than 255 bytes", 0);
    }
    if (!channel.SendNow(answer->data(), answer->size())) {
        return LoginStep::Failure("Error send information to server ", kDelayReadFailure);
    }
    if (!decoderFound) {
        return LoginStep::Failure("Decoder don't found in the ACM-codecs!", kDelayNoDecoder);
    }
    return {};
}

LoginStep WriteClientAnswer(common::TcpSocket& socket, const std::string& password,
                            const protocol::TClientStart& start, bool decoderFound) {
    common::ByteChannel channel(socket.Fd());
    return WriteClientAnswer(channel, password, start, decoderFound);
}

double ClampBufferSeconds(double seconds) {
    return seconds >= 0.1 ? std::min(seconds, 65.5) : 0.1;  // not a number: the least
}

// The buffer setting is a decimal number of seconds; the small allowance keeps
// a value such as 2.3 (2.2999... in binary) at 2300 ms rather than 2299.
uint16_t AnnouncedBufferLength(double seconds) {
    return static_cast<uint16_t>(std::floor(ClampBufferSeconds(seconds) * 1000.0 + 1e-6));
}

protocol::TClientStart ClientStartRecord(double bufferSeconds, int32_t nextSeq) {
    return {AnnouncedBufferLength(bufferSeconds),
            nextSeq < 0 ? protocol::kSeqNewest : static_cast<uint16_t>(nextSeq)};
}

int StreamReadTimeoutMs(double seconds) {
    return std::max(500, static_cast<int>(std::floor(ClampBufferSeconds(seconds) * 500.0 + 1e-6)));
}

bool PlausibleServerTime(double days) {
    constexpr double kFirstDay = 25569;     // 1 January 1970
    constexpr double kPastLastDay = 73051;  // 1 January 2100
    return days >= kFirstDay && days < kPastLastDay;
}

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

size_t TakeStreamBlock(protocol::ByteView received, protocol::TBlockHeader& header,
                       protocol::Bytes& payload, bool& headerComplete) {
    headerComplete = received.size() >= protocol::kBlockHeaderSize;
    if (!headerComplete) {
        return 0;
    }
    header = *protocol::DecodeBlockHeader(received.first(protocol::kBlockHeaderSize));
    const size_t size = protocol::kBlockHeaderSize + header.length;
    if (received.size() < size) {
        return 0;
    }
    payload.assign(received.begin() + protocol::kBlockHeaderSize, received.begin() + size);
    return size;
}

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
