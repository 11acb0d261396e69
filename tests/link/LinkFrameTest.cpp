/*
 * Checks the link's framing: that an encoded frame's header decodes back to the same kind, flags,
 * serial, sender and packed parameter; how DecodeHeader classifies buffers of various lengths and
 * leading bytes; and that DecodeGreeting accepts only an unaltered greeting of exactly the encoded
 * length.
 */
#include "link/LinkFrame.h"

#include <gtest/gtest.h>

#include <vector>

namespace brivanta::link {
namespace {

TEST(LinkFrameTest, AFrameDecodesToWhatWasEncoded) {
    const std::vector<uint8_t> payload = {1, 2, 3};
    const auto bytes =
        EncodeFrame(TFrameKind::Data, kFlagWait, 77, 0x80000001u, MakeParam(32767, 65535), payload);
    // The encoded frame is exactly the header followed by the payload, with nothing in between or
    // after.
    ASSERT_EQ(bytes.size(), kHeaderSize + payload.size());
    TFrameHeader header;
    ASSERT_EQ(DecodeHeader(bytes, header), THeaderCheck::Complete);
    EXPECT_EQ(header.Kind, TFrameKind::Data);
    EXPECT_TRUE(header.Wait());
    EXPECT_EQ(header.Serial, 77u);
    EXPECT_EQ(header.Sender, 0x80000001u);
    EXPECT_EQ(ParamCode(header.Param), 32767);
    EXPECT_EQ(ParamValue(header.Param), 65535);
    EXPECT_EQ(header.PayloadSize(), payload.size());
}

TEST(LinkFrameTest, HeadersAreJudgedFromTheirFirstBytes) {
    struct Case {
        std::vector<uint8_t> bytes;
        THeaderCheck expected;
    };
    const std::vector<Case> cases = {
        {{16, 0, 0}, THeaderCheck::NeedMore},
        {{16, 0, 0, 0, 3}, THeaderCheck::NeedMore},   // kind known, rest missing
        {{15, 0, 0, 0, 3}, THeaderCheck::Malformed},  // shorter than a header
        {{16, 0, 0, 0, 0}, THeaderCheck::Malformed},  // kind 0
        {{16, 0, 0, 0, 7}, THeaderCheck::Complete},   // a status request
        {{16, 0, 0, 0, 8}, THeaderCheck::Complete},   // a status
        {{16, 0, 0, 0, 9}, THeaderCheck::Malformed},  // kind beyond Status
        {{16, 0, 0, 1, 4}, THeaderCheck::Complete},   // 16 MiB payload: the largest
        {{17, 0, 0, 1, 4}, THeaderCheck::Oversized},  // one byte more
        {{0xFF, 0xFF, 0xFF, 0xFF, 4}, THeaderCheck::Oversized},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> bytes = c.bytes;
        // Cases expected to be Complete are padded with zeros to a full header; the others stay as
        // short as given, so NeedMore and the rejections are judged from partial input.
        if (c.expected == THeaderCheck::Complete) {
            bytes.resize(kHeaderSize);
        }
        TFrameHeader header;
        EXPECT_EQ(DecodeHeader(bytes, header), c.expected) << int(bytes[0]) << " " << int(bytes[4]);
    }
}

TEST(LinkFrameTest, AGreetingOfAnotherVersionOrLengthIsRefused) {
    // A negative number and a nonzero process id check that both signed and unsigned fields
    // survive the round trip.
    const TProgramDescription description{TProgramKind::Client, true, -5, 4242, "/srv/c.ini"};
    const auto good = EncodeGreeting(description);
    EXPECT_EQ(DecodeGreeting(good), description);

    auto otherVersion = good;
    otherVersion[4] = 2;
    auto otherMagic = good;
    otherMagic[0] ^= 1;
    const std::vector<uint8_t> cut(good.begin(), good.end() - 1);
    auto longer = good;
    longer.push_back(0);
    // A changed byte 4, a flipped bit in byte 0, one byte fewer and one byte more must each make
    // DecodeGreeting return no value.
    for (const auto& bytes : {otherVersion, otherMagic, cut, longer}) {
        EXPECT_FALSE(DecodeGreeting(bytes).has_value());
    }
}

}  // namespace
}  // namespace brivanta::link
