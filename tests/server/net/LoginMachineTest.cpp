#include "server/net/LoginMachine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brivanta::server {
namespace {

using protocol::Bytes;

Bytes Answer(const std::string& password, uint16_t buffer, uint16_t resume, uint8_t kind = 'C') {
    Bytes bytes;
    protocol::EncodeHello(protocol::TStreamHello{protocol::kMagicWord, kind, 2, 0,
                                                 static_cast<uint8_t>(password.size())},
                          bytes);
    bytes.insert(bytes.end(), password.begin(), password.end());
    protocol::EncodeClientStart(protocol::TClientStart{buffer, resume}, bytes);
    return bytes;
}

// Feeds the answer in pieces of `piece` bytes; returns the final step.
TLoginMachine::Step FeedInPieces(TLoginMachine& machine, const Bytes& answer, size_t piece) {
    TLoginMachine::Step step;
    for (size_t offset = 0; offset < answer.size() && !machine.Finished(); offset += piece) {
        const size_t length = std::min(piece, answer.size() - offset);
        step = machine.Feed(protocol::ByteView(answer.data() + offset, length), 0);
    }
    return step;
}

TEST(LoginMachineTest, TheAnswerGivesTheSameResultHoweverTheReadsSplitIt) {
    struct Case {
        std::string name;
        Bytes answer;
        uint8_t code;
        int banTenths;
    };
    Bytes noDecoder;
    protocol::EncodeHello(protocol::TStreamHello{protocol::kMagicWord, 'C', 2, 0, 2}, noDecoder);
    noDecoder.insert(noDecoder.end(), {'p', 'w', 0, 0});
    Bytes trailing = Answer("pw", 3000, 7);
    trailing.insert(trailing.end(), 50, 0xEE);  // bytes after the start record are dropped
    const std::vector<Case> cases = {
        {"admitted", Answer("pw", 3000, 7), protocol::lrAdmitted, 0},
        {"admitted, more bytes after", trailing, protocol::lrAdmitted, 0},
        {"relay kind", Answer("pw", 3000, 0xFFFF, 'R'), protocol::lrAdmitted, 0},
        {"wrong kind", Answer("pw", 3000, 7, 'X'), protocol::lrNoClientKind, 20},
        {"wrong password", Answer("px", 3000, 7), protocol::lrInvalidPassword, 20},
        {"password cut at a zero", Answer(std::string("pw\0zz", 5), 3000, 7), protocol::lrAdmitted,
         0},
        {"no decoder", noDecoder, protocol::lrBufferLength, 20},
    };
    for (const auto& c : cases) {
        for (const size_t piece : {size_t{1}, size_t{3}, size_t{12}, c.answer.size()}) {
            SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
            TLoginMachine machine("pw", 1000);
            const auto first = machine.Begin(0, Bytes{9, 9}, 0);
            EXPECT_EQ(first.toSend, (Bytes{9, 9}));
            EXPECT_FALSE(first.result);
            const auto step = FeedInPieces(machine, c.answer, piece);
            ASSERT_TRUE(step.result);
            EXPECT_EQ(step.result->code, c.code);
            EXPECT_EQ(step.result->banTenths, c.banTenths);
            const bool message = c.code != protocol::lrAdmitted;
            EXPECT_EQ(step.toSend, message ? protocol::EncodeLoginResultMessage(c.code) : Bytes{});
            if (c.code == protocol::lrAdmitted) {
                EXPECT_EQ(step.result->bufferLength, 3000);
                EXPECT_EQ(step.result->restore, step.result->nextSeq != 0xFFFF);
            }
        }
    }
}

// A read that fails, by the end of the stream or a passed deadline, gives
// the code of the stage it stopped in and refuses for half a second.
TEST(LoginMachineTest, AReadFailureGivesTheCodeOfItsStage) {
    const Bytes answer = Answer("pw", 3000, 7);
    struct Case {
        size_t bytesBefore;
        uint8_t code;
        bool message;
    };
    const std::vector<Case> cases = {
        {0, 255, false}, {11, 255, false}, {12, 254, false}, {13, 254, false},
        {14, 7, true},   {15, 7, true},    {16, 8, true},    {17, 8, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytesBefore);
        TLoginMachine machine("pw", 1000);
        machine.Begin(0, {}, 0);
        machine.Feed(protocol::ByteView(answer.data(), c.bytesBefore), 0);
        ASSERT_FALSE(machine.Finished());
        const auto step = machine.ReadFailed();
        ASSERT_TRUE(step.result);
        EXPECT_EQ(step.result->code, c.code);
        EXPECT_EQ(step.result->banTenths, 5);
        EXPECT_EQ(step.toSend, c.message ? protocol::EncodeLoginResultMessage(c.code) : Bytes{});
    }
}

// Each read has its own bound from the moment its stage began, as a
// blocking read with a time-out per call had.
TEST(LoginMachineTest, EachStageHasItsOwnDeadline) {
    const Bytes answer = Answer("pw", 3000, 7);
    TLoginMachine machine("pw", 1000);
    machine.Begin(0, {}, 500);
    EXPECT_EQ(machine.Deadline(), 1500);
    machine.Feed(protocol::ByteView(answer.data(), 11), 1400);
    EXPECT_EQ(machine.Deadline(), 1500);  // the hello is not complete yet
    machine.Feed(protocol::ByteView(answer.data() + 11, 2), 1450);
    EXPECT_EQ(machine.Deadline(), 2450);  // the password's read began at 1450
}

TEST(LoginMachineTest, ARefusalInForceIsAnsweredInTheHelloAlone) {
    TLoginMachine machine("pw", 1000);
    const auto step = machine.Begin(21, Bytes{1, 2, 3}, 0);
    Bytes hello;
    protocol::EncodeHello(protocol::TStreamHello{protocol::kMagicWord, 'S', 2, 0, 21}, hello);
    EXPECT_EQ(step.toSend, hello);
    ASSERT_TRUE(step.result);
    EXPECT_EQ(step.result->code, protocol::lrHelloRead);
    EXPECT_EQ(step.result->banTenths, 0);  // the refusal in force stays as it is

    TLoginMachine unsent("pw", 1000);
    unsent.Begin(0, Bytes{1}, 0);
    const auto failed = unsent.SendFailed();
    EXPECT_EQ(failed.result->code, protocol::lrSendInfoFailed);
    EXPECT_EQ(failed.result->banTenths, 1);
    EXPECT_TRUE(failed.toSend.empty());
}

// A refusal that began after the greeting (a wrong password in a parallel
// login from the address) ends the login when its password comes: the
// password is not compared, whether right or wrong, and no refusal is added.
TEST(LoginMachineTest, APasswordThatComesWhileTheAddressIsRefusedIsNotCompared) {
    for (const std::string password : {"pw", "px"}) {
        SCOPED_TRACE(password);
        bool refused = false;
        TLoginMachine machine("pw", 1000, [&refused] { return refused; });
        machine.Begin(0, {}, 0);
        const Bytes answer = Answer(password, 3000, 7);
        machine.Feed(protocol::ByteView(answer.data(), 11), 0);
        refused = true;
        const auto step =
            machine.Feed(protocol::ByteView(answer.data() + 11, answer.size() - 11), 0);
        ASSERT_TRUE(step.result);
        EXPECT_EQ(step.result->code, protocol::lrHelloRead);
        EXPECT_EQ(step.result->banTenths, 0);
        EXPECT_TRUE(step.toSend.empty());
    }
}

}  // namespace
}  // namespace brivanta::server
