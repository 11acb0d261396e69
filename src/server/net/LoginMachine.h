#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "protocol/AudioProtocol.h"

namespace brivanta::server {

// The server's half of the stream handshake as a state machine that does no
// I/O: the transport feeds it what arrives and sends what it answers. Every
// read stage has its own deadline (the read time-out from the stage's start).
// One connection's machine is used by one thread at a time.
class TLoginMachine {
  public:
    // How long a fault in the client's answer (a wrong password among them)
    // refuses the address, in tenths of a second.
    static constexpr int kRefuseAnswerTenths = 20;

    // How a handshake ended.
    struct Result {
        uint8_t code = protocol::lrAdmitted;
        int banTenths = 0;          // refuse the address this long; 0 = no refusal to store
        uint16_t bufferLength = 0;  // as read (0 if not read)
        uint16_t nextSeq = 0;       // the resume number as read
        bool restore = false;       // the client asked to resume
    };
    // What the machine wants after a call: bytes to send now (in order) and,
    // once it has ended, its result. Neither means it waits for more bytes.
    struct Step {
        protocol::Bytes toSend;
        std::optional<Result> result;
    };

    // Whether the peer's address is refused now. Asked again when the
    // password has come, so that a wrong password given in a parallel login
    // refuses this one before its password is compared.
    using RefusedNow = std::function<bool()>;

    TLoginMachine(std::string password, int readTimeoutMs, RefusedNow refusedNow = {})
        : password_(std::move(password)),
          readTimeoutMs_(readTimeoutMs),
          refusedNow_(std::move(refusedNow)) {}

    // The first step. refusal: the refusal byte in force for the address (0 =
    // none); then the server's hello carries it and the handshake ends.
    // Otherwise the announcement is sent and the client's hello awaited.
    Step Begin(uint8_t refusal, protocol::Bytes announcement, int64_t nowMs);
    // Consumes the bytes that arrived; bytes after the end are dropped.
    Step Feed(protocol::ByteView bytes, int64_t nowMs);
    // The stream ended, failed or the stage's deadline passed.
    Step ReadFailed();
    // The announcement could not be written.
    Step SendFailed();

    bool Finished() const { return stage_ == Stage::kDone; }
    // When the read of the current stage fails by time-out.
    int64_t Deadline() const { return deadlineMs_; }
    // The result code a read failure now would give.
    uint8_t ReadFailureCode() const;

  private:
    enum class Stage { kBegin, kHello, kPassword, kBufferLength, kResume, kDone };

    void Expect(Stage stage, size_t bytes, int64_t nowMs);
    // Handles the completed stage; fills step.result when the handshake ends.
    void Complete(int64_t nowMs, Step& step);
    void Finish(Step& step, uint8_t code, int banTenths);

    const std::string password_;
    const int readTimeoutMs_;
    const RefusedNow refusedNow_;
    Stage stage_ = Stage::kBegin;
    size_t needed_ = 0;
    protocol::Bytes gathered_;
    int64_t deadlineMs_ = 0;
    uint8_t helloCode_ = protocol::lrAdmitted;  // the checks of the hello, until the password
    Result result_;
};

}  // namespace brivanta::server
