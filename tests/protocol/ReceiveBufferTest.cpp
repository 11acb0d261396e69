// The receive buffer over a socket pair: bytes are kept in order across
// fills and partial use, what came before the end stays readable, and no
// fill keeps more than its bound unread.

#include "common/TcpSocket.h"
#include "protocol/ReceiveBuffer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace brivanta::protocol {
namespace {

struct SocketPair {
    SocketPair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        reader = common::TTcpSocket(fds[0]);
        channel = common::TByteChannel(fds[0]);
        writer = fds[1];
    }
    ~SocketPair() { CloseWriter(); }
    void Write(const std::vector<uint8_t>& bytes) const {
        ASSERT_EQ(write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void CloseWriter() {
        if (writer >= 0) {
            close(writer);
            writer = -1;
        }
    }
    common::TTcpSocket reader;     // owns the descriptor
    common::TByteChannel channel;  // reads it
    int writer = -1;
};

TEST(ReceiveBufferTest, KeepsWhatIsNotUsedAndWhatCameBeforeTheEnd) {
    SocketPair pair;
    TReceiveBuffer buffer;
    EXPECT_EQ(buffer.Fill(pair.channel), 0);
    EXPECT_TRUE(buffer.Unread().empty());

    pair.Write({1, 2, 3});
    EXPECT_EQ(buffer.Fill(pair.channel), 0);
    buffer.Consume(2);
    pair.Write({4, 5});
    pair.CloseWriter();
    EXPECT_EQ(buffer.Fill(pair.channel), ECONNRESET);
    const ByteView unread = buffer.Unread();
    EXPECT_EQ(std::vector<uint8_t>(unread.begin(), unread.end()), (std::vector<uint8_t>{3, 4, 5}));
    buffer.Clear();
    EXPECT_TRUE(buffer.Unread().empty());
}

// A writer far ahead of the reader: each fill stops near the bound, and the
// bytes come out whole and in order however the reader uses them.
TEST(ReceiveBufferTest, AFillStopsAtItsBoundAndTheBytesStayInOrder) {
    constexpr size_t kTotal = 5 * TReceiveBuffer::kMaxUnread;
    SocketPair pair;
    std::thread writer([&] {
        std::vector<uint8_t> bytes(kTotal);
        for (size_t i = 0; i < kTotal; ++i) {
            bytes[i] = static_cast<uint8_t>(i % 251);
        }
        pair.Write(bytes);
        pair.CloseWriter();
    });
    TReceiveBuffer buffer;
    size_t checked = 0;
    size_t largest = 0;
    for (int rc = 0; rc == 0;) {
        rc = buffer.Fill(pair.channel);
        const ByteView unread = buffer.Unread();
        largest = std::max(largest, unread.size());
        // Uses a little less than half, so the used bytes pile up at the front.
        const size_t use = rc == 0 ? unread.size() * 2 / 5 : unread.size();
        for (size_t i = 0; i < use; ++i) {
            ASSERT_EQ(unread[i], static_cast<uint8_t>((checked + i) % 251)) << checked + i;
        }
        buffer.Consume(use);
        checked += use;
        if (rc == 0 && unread.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    writer.join();
    EXPECT_EQ(checked, kTotal);
    EXPECT_LE(largest, TReceiveBuffer::kMaxUnread + 64 * 1024);
}

}  // namespace
}  // namespace brivanta::protocol
