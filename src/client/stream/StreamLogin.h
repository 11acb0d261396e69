#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/ByteChannel.h"
#include "common/TcpSocket.h"
#include "protocol/AudioProtocol.h"
#include "protocol/LoginExchange.h"

// The client's half of the stream handshake and its block reader: the byte
// work on the stream connection, run on the client's main thread. Log texts
// and reconnect delays of every failure are part of the result, so the engine
// only acts on them.
namespace brivanta::client {

// The outcome of one handshake step. delayTenths: the reconnect delay to set,
// in tenths of a second; 0 = lengthen the current delay by one step.
// refusal: the server refused this client, and the delay is waited in full
// even while the player still plays (a quick retry would only be refused again).
struct TLoginStep {
    bool ok = true;
    std::string logText;
    int delayTenths = 0;
    bool refusal = false;

    static TLoginStep Failure(std::string text, int delay) {
        return {false, std::move(text), delay};
    }
    static TLoginStep Refusal(std::string text, int delay) {
        return {false, std::move(text), delay, true};
    }
};

// What the server announced before the client answers.
struct TServerAnnouncement {
    protocol::TStreamHello hello;
    double serverTime = 0;  // UTC day count
    protocol::TStreamParams params;
};

// The client's side of the login, over the connecting side of the handshake
// (protocol::TLoginExchange): what the server announces (the greeting, its
// time and the stream parameters, checked step by step) and the client's
// answer, each failure in the client's words. Bytes may arrive in any pieces;
// each Feed takes what has arrived so far.
class TClientLogin {
  public:
    enum class Result { NeedMore, Done, Failed };
    using Stage = protocol::TLoginExchange::Stage;

    // Parses `received` (every byte since the connection was made). Failed:
    // Failure() says why; NeedMore: CurrentStage() tells which step waits.
    Result Feed(protocol::ByteView received);
    // The failure of the step that waits, for when its bytes do not come (the
    // time-out ran out or the connection ended).
    TLoginStep MissingBytes() const;

    const TServerAnnouncement& Announcement() const { return announcement_; }
    const TLoginStep& Failure() const { return failure_; }
    // The step that waits for bytes: the greeting, the server time or the
    // stream parameters; each step has its own time-out.
    Stage CurrentStage() const { return exchange_.CurrentStage(); }
    // Not one byte of the greeting has come.
    bool HeardNothing() const { return exchange_.HeardNothing(); }
    // Bytes the announcement took (after Done).
    size_t Consumed() const { return consumed_; }

    // Writes hello, password and TClientStart as one write. Without a decoder
    // the start record is cut to a buffer length of 0 and the step fails with
    // the "no decoder" text after the write.
    TLoginStep Answer(common::TByteChannel& channel, const std::string& password,
                      const protocol::TClientStart& start, bool decoderFound);

  private:
    protocol::TLoginExchange exchange_;
    TServerAnnouncement announcement_;
    TLoginStep failure_;
    size_t consumed_ = 0;  // of `received`: what the exchange has taken
};

// Reads and checks the server's greeting, its time and the stream parameters,
// waiting for each step with the socket's read time-out.
TLoginStep ReadServerAnnouncement(common::TTcpSocket& socket, TServerAnnouncement& announcement);

// TClientLogin::Answer over a plain socket of its own (the blocking readers,
// whose announcement was read apart).
TLoginStep WriteClientAnswer(common::TTcpSocket& socket, const std::string& password,
                             const protocol::TClientStart& start, bool decoderFound);

// The buffer length announced for a buffer setting (within its range), in
// whole milliseconds.
uint16_t AnnouncedBufferLength(double seconds);
// The start record of a login: the announced buffer length, and the block
// to resume at (nextSeq -1: the newest).
protocol::TClientStart ClientStartRecord(double bufferSeconds, int32_t nextSeq);
// The read time-out of the stream connection (and the connect time-out):
// half the buffer setting (within its range), at least 500 ms.
int StreamReadTimeoutMs(double seconds);

// Whether a server time (UTC day count) can be right: a number from
// 1 January 1970 to the end of 2099.
bool PlausibleServerTime(double days);

// The client's log line for the code of a login result (nullopt: the code
// is ignored).
std::optional<std::string> ServerRefusalText(uint8_t code);

// Takes one stream block from the front of `received` (protocol::TakeBlock)
// with a copy of its payload; headerComplete tells whether the header at
// least has arrived.
size_t TakeStreamBlock(protocol::ByteView received, protocol::TBlockHeader& header,
                       protocol::Bytes& payload, bool& headerComplete);

// Reads one stream block: header, then the payload if its length is not 0.
// 0 or the socket's error code.
int ReadStreamBlock(common::TTcpSocket& socket, protocol::TBlockHeader& header,
                    protocol::Bytes& payload);

}  // namespace brivanta::client
