#include <gtest/gtest.h>
#include <sys/epoll.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/ResourceLimits.h"
#include "server/StreamServerFixture.h"

namespace brivanta::server {
namespace {

constexpr int kClients = 2048;
constexpr int kBlocksPerWriter = 250;
constexpr int kBlocks = 2 * kBlocksPerWriter;

// What one client saw: every block once, in order, each writer's blocks in
// the order that writer appended them.
struct Reception {
    protocol::Bytes pending;  // bytes of a block not complete yet
    std::vector<uint16_t> seqs;
    int nextOfWriter[2] = {0, 0};
    bool writerOrderKept = true;
    bool failed = false;
};

// Takes the complete blocks off the front of the client's bytes.
void Parse(Reception& reception) {
    size_t offset = 0;
    auto& bytes = reception.pending;
    while (bytes.size() - offset >= protocol::kBlockHeaderSize) {
        const auto header = *protocol::DecodeBlockHeader(
            protocol::ByteView(bytes.data() + offset, protocol::kBlockHeaderSize));
        if (bytes.size() - offset < protocol::kBlockHeaderSize + header.length) {
            break;
        }
        const uint8_t* payload = bytes.data() + offset + protocol::kBlockHeaderSize;
        reception.seqs.push_back(header.seq);
        const int writer = payload[0];
        const int index = payload[1] | (payload[2] << 8);
        if (header.length != 3 || writer > 1 || index != reception.nextOfWriter[writer]++) {
            reception.writerOrderKept = false;
        }
        offset += protocol::kBlockHeaderSize + header.length;
    }
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(offset));
}

// Reads every client's socket on one thread until each has all its blocks,
// one has failed, or the deadline passes.
void ReceiveAll(std::vector<common::TTcpSocket>& sockets, std::vector<Reception>& receptions) {
    const int epollFd = epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = 0; i < sockets.size(); ++i) {
        epoll_event event{EPOLLIN, {.u64 = i}};
        epoll_ctl(epollFd, EPOLL_CTL_ADD, sockets[i].Fd(), &event);
    }
    size_t complete = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    epoll_event events[256];
    while (complete < sockets.size() && std::chrono::steady_clock::now() < deadline) {
        const int count = epoll_wait(epollFd, events, 256, 100);
        for (int k = 0; k < count; ++k) {
            const size_t i = events[k].data.u64;
            auto& reception = receptions[i];
            uint8_t buffer[8192];
            size_t got = 0;
            if (sockets[i].ReadAvailable(buffer, sizeof buffer, got) != 0) {
                reception.failed = true;
            }
            reception.pending.insert(reception.pending.end(), buffer, buffer + got);
            Parse(reception);
            if (reception.failed || reception.seqs.size() >= kBlocks) {
                epoll_ctl(epollFd, EPOLL_CTL_DEL, sockets[i].Fd(), nullptr);
                ++complete;
            }
        }
    }
    close(epollFd);
}

using StreamLoadTest = StreamServerFixture;

// The table's ceiling of listeners on one loop thread, while two threads
// append at once.
TEST_F(StreamLoadTest, EveryListenerAtTheCeilingReceivesEveryBlockOnceInOrder) {
    common::RaiseDescriptorLimit(2 * kClients + 256);
    StartServer(kClients);
    std::vector<common::TTcpSocket> sockets(kClients);
    for (int i = 0; i < kClients; ++i) {
        const std::string local =
            "127.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
        ASSERT_EQ(sockets[i].Connect("127.0.0.1", server.LocalPort(), 10000, local), 0) << i;
        sockets[i].SetReadTimeout(10000);
        client::TServerAnnouncement announcement;
        // Resume at 1: the first block to be queued, so nothing is missed.
        ASSERT_TRUE(client::ReadServerAnnouncement(sockets[i], announcement).ok) << i;
        ASSERT_TRUE(client::WriteClientAnswer(sockets[i], "secret", {3000, 1}, true).ok) << i;
    }
    const auto online = [&] {
        int count = 0;
        for (const auto& slot : registry.Slots()) {
            count += slot.state == ssOnline ? 1 : 0;
        }
        return count;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (online() < kClients && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(online(), kClients);

    std::vector<Reception> receptions(kClients);
    std::thread reader([&] { ReceiveAll(sockets, receptions); });
    std::vector<std::thread> writers;
    for (uint8_t writer = 0; writer < 2; ++writer) {
        writers.emplace_back([this, writer] {
            for (int index = 0; index < kBlocksPerWriter; ++index) {
                const uint8_t payload[3] = {writer, static_cast<uint8_t>(index & 0xFF),
                                            static_cast<uint8_t>(index >> 8)};
                queue.Append(payload, sizeof(payload), protocol::btMusic);
                std::this_thread::yield();
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    reader.join();

    std::vector<uint16_t> expected;
    for (int seq = 1; seq <= kBlocks; ++seq) {
        expected.push_back(static_cast<uint16_t>(seq));
    }
    int perfect = 0;
    for (int i = 0; i < kClients; ++i) {
        const auto& reception = receptions[i];
        const bool ok =
            !reception.failed && reception.seqs == expected && reception.writerOrderKept;
        perfect += ok ? 1 : 0;
        EXPECT_TRUE(ok) << "client " << i << ": " << reception.seqs.size() << " blocks"
                        << (reception.failed ? ", connection lost" : "");
    }
    EXPECT_EQ(perfect, kClients);
}

}  // namespace
}  // namespace brivanta::server
