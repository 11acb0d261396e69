/*
 * Runs the server's half of the stream handshake without touching a socket. Begin either answers
 * an already refused address with a server hello that carries the refusal, or sends the
 * announcement and waits for the client. Feed then gathers bytes into fixed-size stages: the
 * hello, a password block as long as the hello's extra, a 16-bit buffer length and a 16-bit resume
 * number. Complete judges each full stage and either arms the next one through Expect or ends the
 * handshake through Finish. ReadFailed and SendFailed end an unfinished handshake with a
 * stage-specific code and refusal time.
 */
#include "server/net/LoginMachine.h"

#include <algorithm>
#include <cstring>

#include "common/SameSecret.h"

namespace brivanta::server {

namespace {

// Refusal times in tenths of a second.
constexpr int kRefuseReadTenths = 5;      // a read failure or time-out
constexpr int kRefuseSendInfoTenths = 1;  // our own announcement could not be written

}  // namespace

TLoginMachine::Step TLoginMachine::Begin(uint8_t refusal, protocol::Bytes announcement,
                                         int64_t nowMs) {
    Step step;
    if (refusal != 0) {
        // The refusal already in force stays; nothing new is stored.
        protocol::EncodeHello(protocol::TStreamHello{protocol::kMagicWord, protocol::kKindServer,
                                                     protocol::kProtocolVersion, 0, refusal},
                              step.toSend);
        // The code is lrHelloRead and the refusal time is 0, so EndLogin stores nothing new and
        // only the refusal already in force keeps counting.
        Finish(step, protocol::lrHelloRead, 0);
        return step;
    }
    step.toSend = std::move(announcement);
    Expect(Stage::kHello, protocol::kStreamHelloSize, nowMs);
    return step;
}

void TLoginMachine::Expect(Stage stage, size_t bytes, int64_t nowMs) {
    stage_ = stage;
    needed_ = bytes;
    gathered_.clear();
    // Each stage restarts the deadline, so the time-out bounds one read stage and not the whole
    // handshake; emptying gathered_ makes Complete's offsets start at 0.
    deadlineMs_ = nowMs + readTimeoutMs_;
}

TLoginMachine::Step TLoginMachine::Feed(protocol::ByteView bytes, int64_t nowMs) {
    Step step;
    size_t used = 0;
    while (stage_ != Stage::kBegin && stage_ != Stage::kDone && used < bytes.size()) {
        // Takes only what the current stage still lacks. For example, at the buffer-length stage
        // (2 needed) a 3-byte chunk gives 2 here and completes that stage, and the third byte
        // starts the resume number, which then waits for 1 more. Once the stage is kDone the loop
        // stops and the rest of the chunk is dropped.
        const size_t take = std::min(needed_ - gathered_.size(), bytes.size() - used);
        gathered_.insert(gathered_.end(), bytes.begin() + static_cast<ptrdiff_t>(used),
                         bytes.begin() + static_cast<ptrdiff_t>(used + take));
        used += take;
        if (gathered_.size() == needed_) {
            Complete(nowMs, step);
        }
    }
    return step;
}

void TLoginMachine::Complete(int64_t nowMs, Step& step) {
    switch (stage_) {
        case Stage::kHello: {
            const auto hello = *protocol::DecodeHello(gathered_);
            // Each failing check replaces the code of an earlier one.
            if (!hello.MagicOk()) {
                helloCode_ = protocol::lrNoMagicWord;
            }
            if (hello.kind != protocol::kKindClient && hello.kind != protocol::kKindRelay) {
                helloCode_ = protocol::lrNoClientKind;
            }
            if (hello.version != protocol::kProtocolVersion) {
                helloCode_ = protocol::lrInvalidVersion;
            }
            // The hello's verdict is kept in helloCode_ and given only after the password block
            // has been read; with extra 0 the password stage completes at once with an empty text.
            Expect(Stage::kPassword, hello.extra, nowMs);
            if (hello.extra == 0) {
                Complete(nowMs, step);
            }
            return;
        }
        case Stage::kPassword: {
            if (refusedNow_ && refusedNow_()) {
                // Refused as at the greeting: no comparison, no new refusal.
                Finish(step, protocol::lrHelloRead, 0);
                return;
            }
            const auto* text = reinterpret_cast<const char*>(gathered_.data());
            // strnlen stops at the first zero byte inside the block, so a padded "abc\0\0"
            // compares as "abc".
            const std::string received(text, strnlen(text, gathered_.size()));
            uint8_t code = helloCode_;
            // With no server password the comparison is skipped, but a failed hello still refuses
            // through helloCode_.
            if (!password_.empty() && !common::SameSecret(received, password_)) {
                code = protocol::lrInvalidPassword;
            }
            if (code != protocol::lrAdmitted) {
                Finish(step, code, kRefuseAnswerTenths);
                return;
            }
            Expect(Stage::kBufferLength, 2, nowMs);
            return;
        }
        case Stage::kBufferLength:
            result_.bufferLength = protocol::GetU16(gathered_, 0);
            // A zero buffer length refuses the address for as long as a wrong password does.
            if (result_.bufferLength == 0) {
                Finish(step, protocol::lrBufferLength, kRefuseAnswerTenths);
                return;
            }
            Expect(Stage::kResume, 2, nowMs);
            return;
        case Stage::kResume:
            result_.nextSeq = protocol::GetU16(gathered_, 0);
            // restore is set for every resume number except kSeqNewest.
            result_.restore = result_.nextSeq != protocol::kSeqNewest;
            Finish(step, protocol::lrAdmitted, 0);
            return;
        case Stage::kBegin:
        case Stage::kDone:
            return;
    }
}

uint8_t TLoginMachine::ReadFailureCode() const {
    switch (stage_) {
        case Stage::kPassword:
            return protocol::lrPasswordRead;
        case Stage::kBufferLength:
            return protocol::lrBufferLength;
        case Stage::kResume:
            return protocol::lrResumeNumber;
        default:
            // kHello falls here, and so do kBegin and kDone, so any of these reports as a failed
            // hello read.
            return protocol::lrHelloRead;
    }
}

TLoginMachine::Step TLoginMachine::ReadFailed() {
    Step step;
    if (stage_ != Stage::kDone) {
        Finish(step, ReadFailureCode(), kRefuseReadTenths);
    }
    return step;
}

TLoginMachine::Step TLoginMachine::SendFailed() {
    Step step;
    if (stage_ != Stage::kDone) {
        Finish(step, protocol::lrSendInfoFailed, kRefuseSendInfoTenths);
    }
    return step;
}

// A refused client is sent its code in a message block when it is 1 to 128.
void TLoginMachine::Finish(Step& step, uint8_t code, int banTenths) {
    stage_ = Stage::kDone;
    result_.code = code;
    result_.banTenths = banTenths;
    // lrSendInfoFailed gets no message because it is the code SendFailed gives once writing to the
    // client has already failed. The message is appended, so in Begin's refusal it follows the
    // server hello.
    if (code >= 1 && code <= 128 && code != protocol::lrSendInfoFailed) {
        const auto message = protocol::EncodeLoginResultMessage(code);
        step.toSend.insert(step.toSend.end(), message.begin(), message.end());
    }
    step.result = result_;
}

}  // namespace brivanta::server
