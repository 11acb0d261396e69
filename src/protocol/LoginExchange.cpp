/*
 * Drives the connecting side's reading of the server announcement in stages. Feed copies only as
 * many arriving bytes into gathered_ as Needed() says the current stage still lacks. Once that
 * count is reached, Complete decodes the stage, then either moves stage_ on or ends the login
 * through Finish, and empties gathered_. Answer then encodes the reply and moves to kResult, and
 * Block judges the stream blocks that follow. Needed() is asked again after every append, because
 * the stream parameters' size is learned from their own length bytes.
 */
#include "protocol/LoginExchange.h"

#include <algorithm>

namespace brivanta::protocol {

namespace {

// A relay's greeting is accepted in place of a server's.
bool ServerKindOk(uint8_t kind) {
    return kind == kKindServer || kind == kKindRelay;
}

// The stream parameters: the header size byte, the wave format, then two
// short strings (a length byte and that many bytes each).
constexpr size_t kDriverLengthAt = 1 + kWaveHeaderSize;

}  // namespace

// Returns the total the current stage's gathered bytes must reach, or 0 outside the three reading
// stages; Feed's loop never runs in those stages, since it stops at kAnswer.
size_t TLoginExchange::Needed() const {
    switch (stage_) {
        case Stage::kGreeting:
            return kStreamHelloSize;
        case Stage::kServerTime:
            return kServerTimeSize;
        case Stage::kStreamParams:
            break;
        default:
            return 0;
    }
    // A wrong header size byte is known at once.
    if (gathered_.empty() || gathered_[0] != kWaveHeaderSize) {
        // With nothing gathered this asks for just the size byte. A wrong byte also gives 1, which
        // equals gathered_.size(), so Feed completes the stage at once and DecodeStreamParams
        // rejects it.
        return 1;
    }
    if (gathered_.size() <= kDriverLengthAt) {
        // Until the driver name's length byte at index 19 has come, 20 bytes are asked for.
        return kDriverLengthAt + 1;
    }
    // Example: a driver name length of 4 gives formatLengthAt = 19 + 1 + 4 = 24; a format name
    // length of 6 then gives a total of 24 + 1 + 6 = 31.
    const size_t formatLengthAt = kDriverLengthAt + 1 + gathered_[kDriverLengthAt];
    if (gathered_.size() <= formatLengthAt) {
        return formatLengthAt + 1;
    }
    return formatLengthAt + 1 + gathered_[formatLengthAt];
}

TLoginExchange::Step TLoginExchange::Feed(ByteView bytes) {
    Step step;
    // The loop ends at kAnswer, kResult or kDone, so bytes after the announcement are left untaken
    // and step.consumed marks where the stream begins.
    while (stage_ < Stage::kAnswer && step.consumed < bytes.size()) {
        const size_t take = std::min(Needed() - gathered_.size(), bytes.size() - step.consumed);
        const auto from = bytes.begin() + static_cast<ptrdiff_t>(step.consumed);
        gathered_.insert(gathered_.end(), from, from + static_cast<ptrdiff_t>(take));
        step.consumed += take;
        // Needed() is asked after the append because the new bytes may raise it; equality holds
        // only once the stage is whole.
        if (gathered_.size() == Needed()) {
            Complete(step);
        }
    }
    return step;
}

void TLoginExchange::Complete(Step& step) {
    switch (stage_) {
        case Stage::kGreeting:
            hello_ = *DecodeHello(gathered_);
            // A bad magic word, version or kind all give kNotBrivanta; only a valid greeting's
            // nonzero extra byte is read as a refusal and passed on as refusalTenths.
            if (!hello_.MagicOk() || hello_.version != kProtocolVersion ||
                !ServerKindOk(hello_.kind)) {
                Finish(step, {Outcome::kNotBrivanta});
            } else if (hello_.extra != 0) {
                Finish(step, {Outcome::kAddressRefused, hello_.extra});
            } else {
                stage_ = Stage::kServerTime;
            }
            break;
        case Stage::kServerTime:
            serverTime_ = *DecodeServerTime(gathered_);
            stage_ = Stage::kStreamParams;
            break;
        case Stage::kStreamParams: {
            size_t size = 0;
            auto params = DecodeStreamParams(gathered_, size);
            if (!params) {
                Finish(step, {Outcome::kBadParams});
                break;
            }
            params_ = std::move(*params);
            stage_ = Stage::kAnswer;
            break;
        }
        default:
            break;
    }
    // Cleared after every stage, finished or not, so the next stage counts its bytes from zero.
    gathered_.clear();
}

TLoginExchange::Step TLoginExchange::Answer(const std::string& password, const TClientStart& start,
                                            bool withDecoder) {
    Step step;
    // kind_ comes from the constructor; a failed encode ends the login as kPasswordTooLong with
    // nothing to send.
    auto answer = EncodeClientAnswer(password, start, withDecoder, kind_);
    if (!answer) {
        Finish(step, {Outcome::kPasswordTooLong});
        return step;
    }
    step.toSend = std::move(*answer);
    stage_ = Stage::kResult;
    return step;
}

std::optional<TLoginExchange::Result> TLoginExchange::Block(const TBlockHeader& header,
                                                            ByteView payload) {
    // A login result is honoured in any stage and ends the exchange as kLoginRefused with its
    // code; refusalTenths stays 0.
    if (const auto code = LoginResultCode(header, payload)) {
        stage_ = Stage::kDone;
        return Result{Outcome::kLoginRefused, 0, *code};
    }
    // Only in kResult does a non-message block admit; other message blocks, or blocks in other
    // stages, give nullopt and leave the stage as it is.
    if (stage_ == Stage::kResult && header.type != btMessage) {
        stage_ = Stage::kDone;
        return Result{Outcome::kAdmitted};
    }
    return std::nullopt;
}

void TLoginExchange::Finish(Step& step, Result result) {
    stage_ = Stage::kDone;
    step.result = result;
}

std::optional<uint8_t> LoginResultCode(const TBlockHeader& header, ByteView payload) {
    // A login result needs at least one payload byte to carry its code.
    if (header.type != btMessage || header.seq != mcLoginResult || payload.empty()) {
        return std::nullopt;
    }
    return payload[0];
}

}  // namespace brivanta::protocol
