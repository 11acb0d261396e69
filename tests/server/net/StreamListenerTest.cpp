#include "server/net/StreamListener.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace brivanta::server {
namespace {

using protocol::Bytes;

// A listener writing into one end of a socket pair with a small buffer; the
// test reads the other end as the client would.
struct StreamListenerTest : ::testing::Test {
    TStreamQueue queue;
    int ends[2] = {-1, -1};
    common::TByteChannel channel;  // the server's end

    StreamListenerTest() {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends), 0);
        const int small = 4096;
        setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        channel = common::TByteChannel(ends[0]);
    }
    ~StreamListenerTest() override {
        close(ends[0]);
        close(ends[1]);
    }

    // Blocks of `size` bytes, each filled with the low byte of its number.
    void AddBlocks(int count, size_t size) {
        for (int i = 0; i < count; ++i) {
            const Bytes payload(size, static_cast<uint8_t>(protocol::NextSeq(queue.LastSeq())));
            queue.Append(payload.data(), payload.size(), protocol::btMusic);
        }
    }

    Bytes Drain() {
        Bytes bytes;
        uint8_t buffer[65536];
        for (;;) {
            const ssize_t got = recv(ends[1], buffer, sizeof buffer, MSG_DONTWAIT);
            if (got <= 0) {
                return bytes;
            }
            bytes.insert(bytes.end(), buffer, buffer + got);
        }
    }

    // Writes until up to date, reading the client end whenever it parks.
    Bytes WriteAll(TStreamListener& listener) {
        Bytes received;
        bool progressed = false;
        while (listener.WritePending(queue, channel, progressed) ==
               TStreamListener::Outcome::kParked) {
            const Bytes more = Drain();
            received.insert(received.end(), more.begin(), more.end());
        }
        const Bytes rest = Drain();
        received.insert(received.end(), rest.begin(), rest.end());
        return received;
    }

    // The numbers of the blocks in the bytes, checking every header and payload.
    static std::vector<uint16_t> Seqs(const Bytes& bytes) {
        std::vector<uint16_t> seqs;
        size_t offset = 0;
        while (offset + protocol::kBlockHeaderSize <= bytes.size()) {
            const auto header = *protocol::DecodeBlockHeader(
                protocol::ByteView(bytes.data() + offset, protocol::kBlockHeaderSize));
            offset += protocol::kBlockHeaderSize;
            EXPECT_LE(offset + header.length, bytes.size());
            for (size_t i = 0; i < header.length && offset + i < bytes.size(); ++i) {
                if (bytes[offset + i] != static_cast<uint8_t>(header.seq)) {
                    ADD_FAILURE() << "payload of block " << header.seq << " garbled at " << i;
                    break;
                }
            }
            offset += header.length;
            seqs.push_back(header.seq);
        }
        EXPECT_EQ(offset, bytes.size());
        return seqs;
    }
};

std::vector<uint16_t> Range(uint16_t first, uint16_t last) {
    std::vector<uint16_t> seqs;
    for (uint32_t seq = first; seq <= last; ++seq) {
        seqs.push_back(static_cast<uint16_t>(seq));
    }
    return seqs;
}

// Blocks far larger than the socket buffer go out in many partial writes;
// each resumes at the byte where the last one stopped.
TEST_F(StreamListenerTest, PartialWritesResumeAtTheByteWhereTheyStopped) {
    AddBlocks(40, 10000);
    TStreamListener listener(1);
    EXPECT_EQ(Seqs(WriteAll(listener)), Range(1, 40));
    EXPECT_EQ(listener.NextSeq(), 41);
    AddBlocks(3, 7);
    EXPECT_EQ(Seqs(WriteAll(listener)), Range(41, 43));
}

TEST_F(StreamListenerTest, AFreshListenerStartsWithTheNewestBlockOnceOneIsQueued) {
    TStreamListener listener(protocol::kSeqNewest);
    bool progressed = true;
    EXPECT_EQ(listener.WritePending(queue, channel, progressed),
              TStreamListener::Outcome::kUpToDate);
    EXPECT_FALSE(progressed);
    EXPECT_EQ(listener.NextSeq(), protocol::kSeqNewest);
    AddBlocks(5, 3);
    EXPECT_EQ(Seqs(WriteAll(listener)), (std::vector<uint16_t>{5}));
}

// The block being written holds its payload: dropping it from the queue
// meanwhile neither cuts nor garbles it. The next number is gone too: the
// listener goes on from the newest block instead of waiting for it to come
// round again.
TEST_F(StreamListenerTest, ABlockDroppedWhileHalfWrittenStillGoesOutWholeThenTheNewest) {
    AddBlocks(1, 60000);
    TStreamListener listener(1);
    bool progressed = false;
    ASSERT_EQ(listener.WritePending(queue, channel, progressed), TStreamListener::Outcome::kParked);
    ASSERT_TRUE(listener.HasPartialBlock());
    // Blocks 1 and 2 leave the queue: the next number is gone.
    AddBlocks(static_cast<int>(TStreamQueue::kMaxBlocks) + 1, 1);
    const uint16_t newest = queue.LastSeq();
    EXPECT_EQ(Seqs(WriteAll(listener)), (std::vector<uint16_t>{1, newest}));
    AddBlocks(1, 1);
    EXPECT_EQ(Seqs(WriteAll(listener)), (std::vector<uint16_t>{protocol::NextSeq(newest)}));
}

TEST_F(StreamListenerTest, AWriteToAClosedPeerFails) {
    AddBlocks(1, 10);
    close(ends[1]);
    ends[1] = -1;
    TStreamListener listener(1);
    bool progressed = false;
    EXPECT_EQ(listener.WritePending(queue, channel, progressed), TStreamListener::Outcome::kFailed);
}

}  // namespace
}  // namespace brivanta::server
