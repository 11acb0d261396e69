/*
 * Tests the byte layout of the audio protocol's records against fixed byte examples: the server
 * announcement, the client answer, block headers, the wave format, the server time, stream
 * parameters and the hello. Each record is also decoded back, and inputs cut short must decode to
 * nothing. TakeBlock splits a buffer into one block's header and payload only once all of it has
 * arrived, and NextSeq steps block sequence numbers.
 */
#include "protocol/AudioProtocol.h"

#include <gtest/gtest.h>

#include <string>

namespace brivanta::protocol {
namespace {

// The last count bytes of bytes; count must not exceed its size.
Bytes Tail(const Bytes& bytes, size_t count) {
    return Bytes(bytes.end() - count, bytes.end());
}

TEST(AudioProtocolTest, HandshakeRecordsMatchTheByteExamples) {
    const Bytes server = EncodeServerAnnouncement(46000.5, TStreamParams{});
    EXPECT_EQ(Bytes(server.begin(), server.begin() + 8),
              Bytes(kMagicWord.begin(), kMagicWord.end()));
    // Bytes 8 to 11 of the server's greeting; the client's answer differs there, and its byte 11
    // is the password length.
    EXPECT_EQ(Bytes(server.begin() + 8, server.begin() + 12), (Bytes{0x53, 0x02, 0x00, 0x00}));

    const auto client = EncodeClientAnswer("secret", TClientStart{3000, kSeqNewest}, true);
    ASSERT_TRUE(client);
    // 12 greeting bytes, the 6-byte password and 4 bytes of start values.
    ASSERT_EQ(client->size(), 12u + 6u + 4u);
    EXPECT_EQ(Bytes(client->begin() + 8, client->begin() + 12), (Bytes{0x43, 0x02, 0x00, 0x06}));
    EXPECT_EQ(std::string(client->begin() + 12, client->begin() + 18), "secret");
    // 3000 is 0x0BB8, written low byte first, followed by kSeqNewest as 0xFF 0xFF.
    EXPECT_EQ(Tail(*client, 4), (Bytes{0xB8, 0x0B, 0xFF, 0xFF}));
}

TEST(AudioProtocolTest, TakesABlockOnlyOnceAllOfItHasCome) {
    Bytes bytes;
    // A block header is 5 bytes: payload length, sequence number and block type; length 3 makes
    // the block 5 + 3 = 8 bytes.
    EncodeBlockHeader({3, 65534, 7}, bytes);
    bytes.insert(bytes.end(), {1, 2, 3, 9});  // and the first byte of the next block
    TBlockHeader header;
    ByteView payload;
    // Seven bytes lack the last payload byte, so nothing is taken.
    EXPECT_EQ(TakeBlock(ByteView(bytes).first(7), header, payload), 0u);
    // Exactly 8 bytes are taken, leaving the trailing 9 for the next call.
    ASSERT_EQ(TakeBlock(bytes, header, payload), 8u);
    EXPECT_EQ(header, (TBlockHeader{3, 65534, 7}));
    EXPECT_EQ(Bytes(payload.begin(), payload.end()), (Bytes{1, 2, 3}));
}

TEST(AudioProtocolTest, BlockHeadersMatchTheByteExamples) {
    Bytes music;
    EncodeBlockHeader(TBlockHeader{417, 300, btMusic}, music);
    // 417 as 0xA1 0x01 and 300 as 0x2C 0x01, both little-endian, then the type byte.
    EXPECT_EQ(music, (Bytes{0xA1, 0x01, 0x2C, 0x01, 0x00}));
    EXPECT_EQ(DecodeBlockHeader(music), (TBlockHeader{417, 300, btMusic}));
    // A 5-byte header for a one-byte payload, followed by the result code 6.
    EXPECT_EQ(EncodeLoginResultMessage(6), (Bytes{0x01, 0x00, 0xFF, 0x00, 0xFF, 0x06}));
}

TEST(AudioProtocolTest, WaveFormatIsEighteenLittleEndianBytes) {
    const common::TWaveFormatEx mp3{85, 2, 44100, 16000, 1, 0, 12};
    Bytes bytes;
    EncodeWaveFormat(mp3, bytes);
    // 85 as 0x55 0x00, 44100 as 0x44 0xAC 0x00 0x00 and 16000 as 0x80 0x3E 0x00 0x00, each field
    // little-endian.
    EXPECT_EQ(bytes, (Bytes{0x55, 0x00, 0x02, 0x00, 0x44, 0xAC, 0x00, 0x00, 0x80, 0x3E, 0x00, 0x00,
                            0x01, 0x00, 0x00, 0x00, 0x0C, 0x00}));
    EXPECT_EQ(DecodeWaveFormat(bytes), mp3);
    // Seventeen bytes are one short of the 18 the format needs.
    EXPECT_FALSE(DecodeWaveFormat(ByteView(bytes).first(17)));
}

TEST(AudioProtocolTest, ServerTimeIsALittleEndianDouble) {
    Bytes bytes;
    EncodeServerTime(1.0, bytes);
    // 1.0 as an IEEE 754 double is 0x3FF0000000000000, so little-endian it ends with 0xF0 0x3F.
    EXPECT_EQ(bytes, (Bytes{0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
    EXPECT_EQ(DecodeServerTime(bytes), 1.0);
    EXPECT_FALSE(DecodeServerTime(ByteView(bytes).first(7)));
}

TEST(AudioProtocolTest, StreamParamsRoundTripAndEveryTruncationFails) {
    const TStreamParams params{common::MakePcmFormat(22050, 1, 16), "MPEG Layer-3 Codec",
                               "128 kBit/s, 44,100 Hz, Stereo"};
    Bytes bytes;
    EncodeStreamParams(params, bytes);
    // One byte giving the format size, the 18-byte format, then each name behind a one-byte
    // length.
    ASSERT_EQ(bytes.size(),
              1u + 18u + 1u + params.driverName.size() + 1u + params.formatName.size());
    EXPECT_EQ(bytes[0], 18);

    size_t consumed = 0;
    // Decoding must stop at the record's end and report exactly what it used.
    bytes.push_back(0x77);  // a following byte is not part of the record
    EXPECT_EQ(DecodeStreamParams(bytes, consumed), params);
    EXPECT_EQ(consumed, bytes.size() - 1);
    // Every proper prefix of the record, from empty up to one byte short, must fail.
    for (size_t size = 0; size + 1 < bytes.size(); ++size) {
        EXPECT_FALSE(DecodeStreamParams(ByteView(bytes).first(size), consumed)) << size;
    }
    // A format size byte other than 18 is refused even when enough bytes follow.
    bytes[0] = 20;
    EXPECT_FALSE(DecodeStreamParams(bytes, consumed));
}

TEST(AudioProtocolTest, ShortStringsAreEmptyOrCutAt255) {
    Bytes bytes;
    // An empty name encodes as a zero length; a 300-character name is cut to 255, the most a
    // one-byte length holds.
    EncodeStreamParams(TStreamParams{{}, "", std::string(300, 'x')}, bytes);
    size_t consumed = 0;
    const auto decoded = DecodeStreamParams(bytes, consumed);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->driverName, "");
    EXPECT_EQ(decoded->formatName, std::string(255, 'x'));
}

TEST(AudioProtocolTest, ClientAnswerWithoutDecoderEndsWithBufferLengthZero) {
    // Without a decoder the answer is the 12-byte greeting, no password and 2 zero bytes: 14 in
    // all.
    const auto answer = EncodeClientAnswer("", TClientStart{3000, 5}, false);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->size(), 14u);
    // Byte 11 carries the password length, here 0.
    EXPECT_EQ((*answer)[11], 0);
    EXPECT_EQ(Tail(*answer, 2), (Bytes{0, 0}));
    // 255 bytes is the longest password a one-byte length allows; 256 gives no answer.
    EXPECT_TRUE(EncodeClientAnswer(std::string(255, 'p'), TClientStart{}, true));
    EXPECT_FALSE(EncodeClientAnswer(std::string(256, 'p'), TClientStart{}, true));
}

TEST(AudioProtocolTest, ShortInputsDecodeToNothing) {
    const Bytes bytes(12, 0);
    EXPECT_FALSE(DecodeHello(ByteView(bytes).first(11)));
    // DecodeHello checks only the length, so 12 zero bytes decode; whether the magic word matches
    // is left to MagicOk.
    EXPECT_TRUE(DecodeHello(bytes));
    // Client start values need 4 bytes and a block header 5.
    EXPECT_FALSE(DecodeClientStart(ByteView(bytes).first(3)));
    EXPECT_FALSE(DecodeBlockHeader(ByteView(bytes).first(4)));
    EXPECT_FALSE(DecodeHello(ByteView()));
}

TEST(AudioProtocolTest, HelloKeepsEveryByte) {
    Bytes bytes;
    // A hello with a foreign magic word still round-trips byte for byte.
    const TStreamHello hello{{'B', 'r', 'i', 'v', 'a', 'n', 't', 'X'}, 'R', 7, 9, 255};
    EncodeHello(hello, bytes);
    const auto decoded = DecodeHello(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, hello);
    EXPECT_FALSE(decoded->MagicOk());
}

TEST(AudioProtocolTest, SequenceNumbersSkip0xFFFF) {
    // Sequence numbers count up by one.
    EXPECT_EQ(NextSeq(0), 1);
    EXPECT_EQ(NextSeq(65533), 65534);
    // After 65534 the count wraps to 0, so NextSeq never yields 0xFFFF, the value kSeqNewest
    // encodes as.
    EXPECT_EQ(NextSeq(65534), 0);
}

}  // namespace
}  // namespace brivanta::protocol
