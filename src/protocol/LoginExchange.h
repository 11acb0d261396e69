#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "protocol/AudioProtocol.h"

namespace brivanta::protocol {

// The connecting side of the stream handshake (a client, or a relay logging
// in to its origin) as a state machine that does no I/O: it is fed the bytes
// that arrive, reads the server's announcement (greeting, time, stream
// parameters) one step at a time, builds the answer and tells how the login
// ended. The user owns the socket, the deadlines and the words it logs.
// One exchange serves one connection, on one thread at a time.
class TLoginExchange {
  public:
    // The step that waits; each reads its own bytes in turn.
    enum class Stage { kGreeting, kServerTime, kStreamParams, kAnswer, kResult, kDone };

    enum class Outcome {
        kAdmitted,         // the first stream block after the answer came
        kNotBrivanta,      // not a Brivanta server's greeting, or another version
        kAddressRefused,   // the greeting refuses this address for refusalTenths
        kBadParams,        // the stream parameters' header size is not the wave format's
        kPasswordTooLong,  // the answer cannot announce a password of over 255 bytes
        kLoginRefused,     // the server's login result refused the answer: code
    };
    struct Result {
        Outcome outcome = Outcome::kAdmitted;
        uint8_t refusalTenths = 0;
        uint8_t code = lrAdmitted;
    };
    // What a call leaves: bytes to send, how many of the fed bytes it took
    // (the rest belong to the stream), and once the login has ended, how.
    struct Step {
        Bytes toSend;
        size_t consumed = 0;
        std::optional<Result> result;
    };

    // kind: what the answer says this peer is (kKindClient or kKindRelay).
    explicit TLoginExchange(uint8_t kind = kKindClient) : kind_(kind) {}

    // Takes the bytes that arrived while the announcement is read; bytes in
    // any pieces. Takes none once the announcement is complete (kAnswer).
    Step Feed(ByteView bytes);
    // The answer to the announcement: the hello with the password, then the
    // start record, cut to a buffer length of 0 without a decoder.
    Step Answer(const std::string& password, const TClientStart& start, bool withDecoder);
    // One stream block after the answer: a login result refuses (whenever it
    // comes), the first other stream block admits; other messages say nothing.
    std::optional<Result> Block(const TBlockHeader& header, ByteView payload);

    Stage CurrentStage() const { return stage_; }
    // Not one byte of the greeting has come.
    bool HeardNothing() const { return stage_ == Stage::kGreeting && gathered_.empty(); }
    // The announcement as far as it has come.
    const TStreamHello& Hello() const { return hello_; }
    double ServerTime() const { return serverTime_; }
    const TStreamParams& Params() const { return params_; }

  private:
    // How many bytes the current step needs, as far as those gathered tell.
    size_t Needed() const;
    // Handles the step whose bytes are all there.
    void Complete(Step& step);
    void Finish(Step& step, Result result);

    uint8_t kind_;
    Stage stage_ = Stage::kGreeting;
    Bytes gathered_;  // of the current step
    TStreamHello hello_;
    double serverTime_ = 0;  // UTC day count
    TStreamParams params_;
};

// The code of a login result message block; nullopt for any other block.
std::optional<uint8_t> LoginResultCode(const TBlockHeader& header, ByteView payload);

}  // namespace brivanta::protocol
