/*
 * Turns the protocol's login exchange into client outcomes. Each TLoginStep carries a log text and
 * a reconnect delay. TClientLogin::Feed hands the unparsed tail of all received bytes to
 * TLoginExchange, keeps the announcement read so far, and maps a final result to a TLoginStep.
 * MissingBytes chooses the failure for the stage still waiting, and Answer sends the reply in one
 * write. The blocking helpers reuse the same logic over a TTcpSocket, and the free functions give
 * the start record, read time-out and plausibility checks the stream path uses.
 */
#include "client/stream/StreamLogin.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace brivanta::client {

namespace {

// Reconnect delays in tenths of a second, as TLoginStep::delayTenths takes them: 1 s for a
// greeting or parameters that do not read, 0.5 s for the server time, 3 s without a decoder.
constexpr int kDelayReadFailure = 10;
constexpr int kDelayTimeFailure = 5;
constexpr int kDelayNoDecoder = 30;

const char* const kErrorReadParams = "Error read stream parameters";

const char* const kErrorReadGreeting = "Error connection to server";
const char* const kErrorReadTime = "Error create connection";

// The client's words for an announcement that ended the login.
TLoginStep AnnouncementFailure(const protocol::TLoginExchange::Result& result) {
    using Outcome = protocol::TLoginExchange::Outcome;
    switch (result.outcome) {
        case Outcome::kNotBrivanta:
            // Delay 0: the current delay is lengthened by one step.
            return TLoginStep::Failure("Error format or version server", 0);
        case Outcome::kAddressRefused:
            // Waiting out the refusal: the delay is the refusal time itself.
            return TLoginStep::Refusal("Connection reject: your IP is banned.",
                                       result.refusalTenths);
        default:  // the stream parameters do not read
            return TLoginStep::Failure(kErrorReadParams, kDelayReadFailure);
    }
}

}  // namespace

TClientLogin::Result TClientLogin::Feed(protocol::ByteView received) {
    // After the exchange has ended, nothing is parsed again and failure_ stays as set.
    if (exchange_.CurrentStage() == Stage::kDone) {
        return Result::Failed;  // as Failure() says
    }
    // `received` holds every byte since the connection was made, so consumed_ skips what was
    // already taken. With 6 of 10 bytes taken, a later call with 15 bytes passes bytes 6 to 14.
    const auto step = exchange_.Feed(received.subspan(consumed_));
    consumed_ += step.consumed;
    // Refreshed on every call, so a partial announcement (such as the server time) stays readable
    // after a failure.
    announcement_ = {exchange_.Hello(), exchange_.ServerTime(), exchange_.Params()};
    if (step.result) {
        failure_ = AnnouncementFailure(*step.result);
        return Result::Failed;
    }
    // Stage kAnswer: the announcement is complete and the client's answer is due.
    return exchange_.CurrentStage() == Stage::kAnswer ? Result::Done : Result::NeedMore;
}

TLoginStep TClientLogin::MissingBytes() const {
    switch (exchange_.CurrentStage()) {
        case Stage::kGreeting:
            return TLoginStep::Failure(kErrorReadGreeting, kDelayReadFailure);
        case Stage::kServerTime:
            return TLoginStep::Failure(kErrorReadTime, kDelayTimeFailure);
        default:
            return TLoginStep::Failure(kErrorReadParams, kDelayReadFailure);
    }
}

// Byte by byte: a blocking reader for tests and tools, over the same parser.
TLoginStep ReadServerAnnouncement(common::TTcpSocket& socket, TServerAnnouncement& announcement) {
    TClientLogin login;
    protocol::Bytes received;
    for (;;) {
        // The first call feeds no bytes; each call after that passes the whole buffer, which grows
        // by one byte per loop.
        const auto result = login.Feed(received);
        announcement = login.Announcement();
        if (result == TClientLogin::Result::Done) {
            return {};
        }
        if (result == TClientLogin::Result::Failed) {
            return login.Failure();
        }
        uint8_t byte = 0;
        // A read that fails or times out ends with the failure of the stage still waiting.
        if (socket.ReadExactly(&byte, 1) != 0) {
            return login.MissingBytes();
        }
        received.push_back(byte);
    }
}

TLoginStep TClientLogin::Answer(common::TByteChannel& channel, const std::string& password,
                                const protocol::TClientStart& start, bool decoderFound) {
    const auto answer = exchange_.Answer(password, start, decoderFound);
    if (answer.result) {  // a password too long to announce
        return TLoginStep::Failure("The password is longer than 255 bytes", 0);
    }
    // The answer goes out in a single write; a failed send waits 1 s.
    if (!channel.SendNow(answer.toSend.data(), answer.toSend.size())) {
        return TLoginStep::Failure("Error send information to server ", kDelayReadFailure);
    }
    // Checked after the send, so the server still gets the answer before the step fails.
    if (!decoderFound) {
        return TLoginStep::Failure("Decoder don't found in the ACM-codecs!", kDelayNoDecoder);
    }
    return {};
}

TLoginStep WriteClientAnswer(common::TTcpSocket& socket, const std::string& password,
                             const protocol::TClientStart& start, bool decoderFound) {
    common::TByteChannel channel(socket.Fd());
    return TClientLogin().Answer(channel, password, start, decoderFound);
}

// The buffer setting is a decimal number of seconds; the small allowance keeps
// a value such as 2.3 (2.2999... in binary) at 2300 ms rather than 2299.
uint16_t AnnouncedBufferLength(double seconds) {
    // Example: 2.3 gives 2299.9999… ms, the allowance lifts it to 2300.0000…, and the floor keeps
    // 2300.
    return static_cast<uint16_t>(std::floor(seconds * 1000.0 + 1e-6));
}

protocol::TClientStart ClientStartRecord(double bufferSeconds, int32_t nextSeq) {
    return {AnnouncedBufferLength(bufferSeconds),
            nextSeq < 0 ? protocol::kSeqNewest : static_cast<uint16_t>(nextSeq)};
}

int StreamReadTimeoutMs(double seconds) {
    // Example: 3.0 s gives 1500 ms; 0.6 s gives 300 ms, which is raised to 500.
    return std::max(500, static_cast<int>(std::floor(seconds * 500.0 + 1e-6)));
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
    // Set from the size alone, even when the payload has not fully arrived and nothing is taken.
    headerComplete = received.size() >= protocol::kBlockHeaderSize;
    protocol::ByteView taken;
    const size_t size = protocol::TakeBlock(received, header, taken);
    // Size 0: no whole block yet, and the payload is left as it was.
    if (size != 0) {
        payload.assign(taken.begin(), taken.end());
    }
    return size;
}

int ReadStreamBlock(common::TTcpSocket& socket, protocol::TBlockHeader& header,
                    protocol::Bytes& payload) {
    uint8_t headerBytes[protocol::kBlockHeaderSize];
    if (const int rc = socket.ReadExactly(headerBytes, sizeof(headerBytes)); rc != 0) {
        return rc;
    }
    header = *protocol::DecodeBlockHeader(headerBytes);
    // A length of 0 empties the payload and skips the second read.
    payload.resize(header.length);
    return header.length == 0 ? 0 : socket.ReadExactly(payload.data(), payload.size());
}

}  // namespace brivanta::client
