// The connecting side of the handshake, fed by hand: the announcement in any
// pieces, each way a server can end the login, the answer and its result.

#include "protocol/LoginExchange.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brivanta::protocol {
namespace {

using Stage = TLoginExchange::Stage;
using Outcome = TLoginExchange::Outcome;

// The stream parameters every announcement in these tests carries, so the decoded ones can be
// compared.
const TStreamParams kParams{common::MakePcmFormat(44100, 2, 16), "PCM", "44.1 kHz"};

// The server time 45000.5 is later checked to come back as it was.
Bytes Announcement() {
    return EncodeServerAnnouncement(45000.5, kParams);
}

// A message block with a one-byte payload; messageCode defaults to the login result, and other
// codes build unrelated messages.
Bytes Message(uint8_t code, uint16_t messageCode = mcLoginResult) {
    Bytes bytes;
    EncodeBlockHeader({1, messageCode, btMessage}, bytes);
    bytes.push_back(code);
    return bytes;
}

// An exchange that has read the announcement and answered it.
TLoginExchange Answered() {
    // The exchange answers as a relay; after feeding the whole announcement it is in kAnswer, and
    // Answer moves it to kResult.
    TLoginExchange exchange(kKindRelay);
    exchange.Feed(Announcement());
    exchange.Answer("secret", {3000, 5}, true);
    return exchange;
}

// The block must be complete, since TakeBlock is expected to take all of it before the exchange
// judges it.
std::optional<TLoginExchange::Result> BlockResult(TLoginExchange& exchange, const Bytes& block) {
    TBlockHeader header;
    ByteView payload;
    EXPECT_EQ(TakeBlock(block, header, payload), block.size());
    return exchange.Block(header, payload);
}

TEST(LoginExchangeTest, ReadsTheAnnouncementAsItsBytesArrive) {
    const Bytes bytes = Announcement();
    // Every proper prefix, empty included, is taken in full, gives no result and leaves the
    // exchange before kAnswer.
    for (size_t size = 0; size < bytes.size(); ++size) {
        TLoginExchange exchange;
        const auto step = exchange.Feed(ByteView(bytes).first(size));
        EXPECT_FALSE(step.result) << size;
        // Feed takes the partial bytes it is given rather than leaving them for the caller.
        EXPECT_EQ(step.consumed, size);
        EXPECT_LT(exchange.CurrentStage(), Stage::kAnswer) << size;
    }
    // The whole announcement moves to kAnswer without a result, which only comes after the answer.
    TLoginExchange whole;
    const auto step = whole.Feed(bytes);
    EXPECT_FALSE(step.result);
    EXPECT_EQ(whole.CurrentStage(), Stage::kAnswer);
    EXPECT_EQ(whole.Params(), kParams);
    EXPECT_EQ(whole.ServerTime(), 45000.5);
    EXPECT_EQ(step.consumed, bytes.size());
}

// One byte a call: each step waits for its own bytes, and the stream's
// first block, come in the same piece as the announcement's end, is left.
TEST(LoginExchangeTest, OneByteAtATimeGoesThroughEachStepAndLeavesTheStream) {
    // A default exchange starts out having heard nothing.
    const Bytes announcement = Announcement();
    TLoginExchange exchange;
    EXPECT_TRUE(exchange.HeardNothing());
    std::vector<Stage> stages;
    // Feeds all but the last byte, one byte per call.
    for (size_t at = 0; at + 1 < announcement.size(); ++at) {
        const auto step = exchange.Feed(ByteView(announcement).subspan(at, 1));
        ASSERT_FALSE(step.result) << at;
        EXPECT_EQ(step.consumed, 1u);
        stages.push_back(exchange.CurrentStage());
    }
    EXPECT_FALSE(exchange.HeardNothing());
    // The stage turns to kServerTime with the hello's last byte, index kStreamHelloSize - 1, and
    // to kStreamParams with the server time's last byte.
    EXPECT_EQ(stages[kStreamHelloSize - 2], Stage::kGreeting);
    EXPECT_EQ(stages[kStreamHelloSize - 1], Stage::kServerTime);
    EXPECT_EQ(stages[kStreamHelloSize + kServerTimeSize - 2], Stage::kServerTime);
    EXPECT_EQ(stages[kStreamHelloSize + kServerTimeSize - 1], Stage::kStreamParams);
    EXPECT_EQ(stages.back(), Stage::kStreamParams);

    // The announcement's last byte arrives together with a whole block.
    Bytes rest = {announcement.back()};
    const Bytes block = Message(0, 1);
    rest.insert(rest.end(), block.begin(), block.end());
    const auto last = exchange.Feed(rest);
    // Only the one byte is taken; the block is left for the caller.
    EXPECT_EQ(last.consumed, 1u);
    EXPECT_EQ(exchange.CurrentStage(), Stage::kAnswer);
    EXPECT_EQ(exchange.Params(), kParams);
    // In kAnswer, Feed takes nothing until Answer is called.
    EXPECT_EQ(exchange.Feed(block).consumed, 0u);
}

TEST(LoginExchangeTest, TellsAForeignPeerARefusalAndBadParameters) {
    struct Case {
        const char* name;
        // Positions follow the layout: 0 starts the magic word, 8 is the kind, 9 the version, 11
        // the refusal time in tenths of a second, and 20 (12 hello bytes plus 8 time bytes) the
        // stream parameters' format size.
        size_t at;  // the byte changed
        uint8_t value;
        std::optional<Outcome> outcome;  // none: announced
        size_t consumed;                 // up to the byte that decided
    } cases[] = {
        {"magic word", 0, 'X', Outcome::kNotBrivanta, kStreamHelloSize},
        {"a client's kind", 8, kKindClient, Outcome::kNotBrivanta, kStreamHelloSize},
        {"version", 9, 3, Outcome::kNotBrivanta, kStreamHelloSize},
        {"refusal", 11, 21, Outcome::kAddressRefused, kStreamHelloSize},
        {"header size", 20, 20, Outcome::kBadParams, 21},
        {"a relay's kind", 8, kKindRelay, std::nullopt, Announcement().size()},
    };
    // Setting the format size byte to 20 instead of 18 is only found when byte 21 is read, so 21
    // bytes are consumed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = Announcement();
        // A relay's kind passes like a server's, but a client's kind marks the peer as foreign.
        bytes[c.at] = c.value;
        TLoginExchange exchange;
        const auto step = exchange.Feed(bytes);
        EXPECT_EQ(step.consumed, c.consumed);
        ASSERT_EQ(step.result.has_value(), c.outcome.has_value());
        if (c.outcome) {
            EXPECT_EQ(step.result->outcome, *c.outcome);
            // A nonzero refusal byte ends the exchange with that time; here 21 tenths, 2.1 s.
            EXPECT_EQ(step.result->refusalTenths, c.outcome == Outcome::kAddressRefused ? 21 : 0);
            EXPECT_EQ(exchange.CurrentStage(), Stage::kDone);
            // Once done, the exchange reads nothing more.
            EXPECT_EQ(exchange.Feed(bytes).consumed, 0u);  // nothing more is read
        }
    }
}

// What a server that refuses an address sends: the greeting alone, with the
// time left; a greeting cut short or of noise.
TEST(LoginExchangeTest, AGreetingAloneOrCutOrOfNoise) {
    Bytes refusal;
    // A refusing server sends only its greeting, with 250 tenths (25 s) left.
    EncodeHello({kMagicWord, kKindServer, kProtocolVersion, 0, 250}, refusal);
    const Bytes announcement = Announcement();
    struct Case {
        const char* name;
        Bytes bytes;
        std::optional<Outcome> outcome;  // none: waits for more
        Stage waits;
    } cases[] = {
        {"refused for 25 s", refusal, Outcome::kAddressRefused, Stage::kDone},
        {"greeting cut", Bytes(refusal.begin(), refusal.end() - 1), std::nullopt, Stage::kGreeting},
        {"noise", Bytes(kStreamHelloSize, 0xA5), Outcome::kNotBrivanta, Stage::kDone},
        {"time cut", Bytes(announcement.begin(), announcement.begin() + 16), std::nullopt,
         Stage::kServerTime},
        {"name cut", Bytes(announcement.begin(), announcement.end() - 3), std::nullopt,
         Stage::kStreamParams},
    };
    // A greeting one byte short waits in kGreeting; 16 bytes are the hello and 4 of the 8 time
    // bytes, so it waits in kServerTime; 3 bytes short of the end waits in kStreamParams; 12 bytes
    // of 0xA5 fail the magic word.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TLoginExchange exchange;
        const auto step = exchange.Feed(c.bytes);
        ASSERT_EQ(step.result.has_value(), c.outcome.has_value());
        if (c.outcome) {
            EXPECT_EQ(step.result->outcome, *c.outcome);
        }
        EXPECT_EQ(exchange.CurrentStage(), c.waits);
    }
    TLoginExchange refused;
    // A fresh exchange fed the refusal reports its time in tenths as sent.
    EXPECT_EQ(refused.Feed(refusal).result->refusalTenths, 250);
}

TEST(LoginExchangeTest, AnswersInItsKindAndRefusesAPasswordTooLong) {
    TLoginExchange exchange(kKindRelay);
    exchange.Feed(Announcement());
    // The answer yields the bytes to send and no result yet.
    const auto answer = exchange.Answer("secret", {3000, 5}, true);
    EXPECT_FALSE(answer.result);
    // The bytes are EncodeClientAnswer's, in the exchange's own kind.
    EXPECT_EQ(answer.toSend, *EncodeClientAnswer("secret", {3000, 5}, true, kKindRelay));
    EXPECT_EQ(exchange.CurrentStage(), Stage::kResult);

    // The default kind is the client's, and Answer works here without an announcement fed first.
    TLoginExchange client;
    EXPECT_EQ(client.Answer("", {3000, 5}, false).toSend,
              *EncodeClientAnswer("", {3000, 5}, false, kKindClient));

    // 256 bytes is one more than a one-byte length holds.
    TLoginExchange tooLong;
    const auto refused = tooLong.Answer(std::string(256, 'p'), {3000, 5}, true);
    // Nothing is sent; the result comes at once as kPasswordTooLong.
    EXPECT_TRUE(refused.toSend.empty());
    ASSERT_TRUE(refused.result);
    EXPECT_EQ(refused.result->outcome, Outcome::kPasswordTooLong);
}

// After the answer: the server's login result refuses with its code, the
// stream's first block admits, any other message says nothing.
TEST(LoginExchangeTest, TheResultComesAsALoginResultOrTheFirstStreamBlock) {
    // A music block with a 2-byte payload.
    Bytes music;
    EncodeBlockHeader({2, 7, btMusic}, music);
    music.insert(music.end(), {1, 2});
    Bytes data;
    // A block of type 7 with no payload; any first stream block admits, not only music.
    EncodeBlockHeader({0, 8, 7}, data);
    Bytes emptyResult;
    // A login result header with no payload, so there is no code to read.
    EncodeBlockHeader({0, mcLoginResult, btMessage}, emptyResult);
    // With no outcome the block says nothing and the exchange stays in kResult; with one it ends
    // in kDone.
    struct Case {
        const char* name;
        Bytes block;
        std::optional<Outcome> outcome;
        uint8_t code;
    } cases[] = {
        {"no magic word", Message(lrNoMagicWord), Outcome::kLoginRefused, lrNoMagicWord},
        {"no client kind", Message(lrNoClientKind), Outcome::kLoginRefused, lrNoClientKind},
        {"invalid version", Message(lrInvalidVersion), Outcome::kLoginRefused, lrInvalidVersion},
        {"invalid password", Message(lrInvalidPassword), Outcome::kLoginRefused, lrInvalidPassword},
        {"buffer length", Message(lrBufferLength), Outcome::kLoginRefused, lrBufferLength},
        {"resume number", Message(lrResumeNumber), Outcome::kLoginRefused, lrResumeNumber},
        {"no slot", Message(lrNoSlot), Outcome::kLoginRefused, lrNoSlot},
        {"music", music, Outcome::kAdmitted, lrAdmitted},
        {"a data block", data, Outcome::kAdmitted, lrAdmitted},
        {"another message", Message(lrInvalidPassword, 1), std::nullopt, 0},
        {"a login result without its code", emptyResult, std::nullopt, 0},
    };
    // Each case starts from a fresh answered exchange.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TLoginExchange exchange = Answered();
        const auto result = BlockResult(exchange, c.block);
        ASSERT_EQ(result.has_value(), c.outcome.has_value());
        if (c.outcome) {
            EXPECT_EQ(result->outcome, *c.outcome);
            EXPECT_EQ(result->code, c.code);
        }
        // A decided login ends in kDone; an ignored block leaves the exchange waiting in kResult.
        EXPECT_EQ(exchange.CurrentStage(), c.outcome ? Stage::kDone : Stage::kResult);
    }
}

// A stream block decides only right after the answer, while a login result refuses even after
// admission.
TEST(LoginExchangeTest, OnlyTheFirstStreamBlockAdmitsButALoginResultAlwaysRefuses) {
    Bytes music;
    EncodeBlockHeader({0, 1, btMusic}, music);
    // Fed but not answered: a stream block gives nothing.
    TLoginExchange unanswered;
    unanswered.Feed(Announcement());
    // Before Answer there is no login to decide.
    EXPECT_FALSE(BlockResult(unanswered, music));

    TLoginExchange exchange = Answered();
    ASSERT_TRUE(BlockResult(exchange, music));
    // After admission the exchange is done, and another stream block gives nothing.
    EXPECT_FALSE(BlockResult(exchange, music));
    // A login result coming after admission still yields a refusal.
    const auto late = BlockResult(exchange, Message(lrInvalidPassword));
    ASSERT_TRUE(late);
    EXPECT_EQ(late->outcome, Outcome::kLoginRefused);
}

}  // namespace
}  // namespace brivanta::protocol
