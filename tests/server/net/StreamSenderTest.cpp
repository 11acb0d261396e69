#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/ResourceLimits.h"
#include "server/StreamServerFixture.h"

namespace brivanta::server {
namespace {

using protocol::Bytes;

int ThreadCount() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) {
            return std::stoi(line.substr(8));
        }
    }
    return -1;
}

// Waits until done holds, at most `seconds`.
bool WaitLong(const std::function<bool()>& done, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string SilentAddress(int i) {
    return "127.2." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
}

// True once the peer has closed: the announcement (or nothing) and the end.
bool ClosedByServer(common::TTcpSocket& socket) {
    uint8_t buffer[256];
    for (;;) {
        size_t got = 0;
        if (socket.ReadAvailable(buffer, sizeof buffer, got) != 0) {
            return true;
        }
        if (got == 0) {
            return false;
        }
    }
}

using StreamSenderTest = StreamServerFixture;

// A listener that stops reading is parked when its socket is full: the
// others and the appending thread go on, and its slot stays Online until
// the stall bound makes its connection a write failure.
TEST_F(StreamSenderTest, AListenerThatStopsReadingIsParkedWithoutDelayingTheOthers) {
    server.Stream().SetDeadPeerTimeout(600000);  // only the stall bound may end it
    server.Stream().SetStalledListenerTimeout(1500);
    StartServer();
    const std::string stalledAddress = "127.0.3.1";
    auto stalled = Login(stalledAddress, 1);
    const int small = 4096;
    setsockopt(stalled.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    auto reader = Login("127.0.3.2", 1);

    constexpr int kBlocks = 300;
    const Bytes payload(16000, 0x5A);
    std::thread appender([&] {
        for (int i = 0; i < kBlocks; ++i) {  // far more than both socket buffers of one peer hold
            queue.Append(payload.data(), payload.size(), protocol::btMusic);
        }
    });
    int received = 0;
    for (; received < kBlocks; ++received) {
        protocol::TBlockHeader header;
        Bytes bytes;
        if (client::ReadStreamBlock(reader, header, bytes) != 0 || header.seq != received + 1) {
            break;
        }
    }
    appender.join();
    EXPECT_EQ(received, kBlocks);
    EXPECT_EQ(SlotOf(stalledAddress)->state, ssOnline);  // parked, not failed
    EXPECT_FALSE(connectLog.Has("Cancel: " + PeerText(stalled, stalledAddress)));

    ASSERT_TRUE(WaitLong(
        [&] { return connectLog.Has("Cancel: " + PeerText(stalled, stalledAddress)); }, 30));
    const auto slot = SlotOf(stalledAddress);
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->state, ssOffline);
    EXPECT_EQ(slot->holdUntil, registry.FNow() + 3000);
    EXPECT_EQ(SlotOf("127.0.3.2")->state, ssOnline);
}

// A thousand connections that never answer the greeting hold no thread and
// keep no real listener out; each is closed at its read bound.
TEST_F(StreamSenderTest, SilentHandshakesHoldNoThreadAndAreClosedAtTheirBound) {
    constexpr int kSilent = 1000;
    common::RaiseDescriptorLimit(2 * kSilent + 256);
    registry.SetHandshakeReadTimeout(3000);
    server.Stream().SetMaxHandshakes(kSilent + 10);
    StartServer(16);
    const int threadsBefore = ThreadCount();
    std::vector<common::TTcpSocket> silent(kSilent);
    for (int i = 0; i < kSilent; ++i) {
        ASSERT_EQ(silent[i].Connect("127.0.0.1", server.LocalPort(), 10000, SilentAddress(i)), 0);
    }
    ASSERT_TRUE(WaitLong([&] { return server.Stream().HandshakeCount() == kSilent; }, 30));
    EXPECT_LE(ThreadCount(), threadsBefore);

    auto admitted = Login("127.0.0.60");  // waits for "Start ..." within its own bound
    EXPECT_EQ(SlotOf("127.0.0.60")->state, ssOnline);
    EXPECT_GE(server.Stream().HandshakeCount(),
              kSilent - 10);  // they are still waiting, not dropped

    ASSERT_TRUE(WaitLong([&] { return server.Stream().HandshakeCount() == 0; }, 60));
    int closed = 0;
    for (auto& socket : silent) {
        closed += WaitLong([&] { return ClosedByServer(socket); }, 10) ? 1 : 0;
    }
    EXPECT_EQ(closed, kSilent);
    AddBlocks(1);
    EXPECT_EQ(ReadSeqs(admitted, 1), (std::vector<uint16_t>{1}));
}

// More silent connections than the handshake limit and the connection limit,
// each re-opened from its own address as soon as the server drops it: the
// oldest makes room for every newcomer, so a real login still gets in, and
// no refusal is stored.
TEST_F(StreamSenderTest, SilentConnectionsReopenedAtOnceDoNotLockOutARealLogin) {
    constexpr int kSilent = 200;
    constexpr int kProbes = 10;
    constexpr int kAttemptsPerProbe = 50;
    common::RaiseDescriptorLimit(2 * kSilent + 256);
    server.Stream().SetMaxHandshakes(64);
    StartServer(64);
    std::atomic<bool> attacking{true};
    std::atomic<int> reopened{0};
    std::thread attacker([&] {
        std::vector<common::TTcpSocket> sockets(kSilent);
        std::vector<pollfd> waits(kSilent);
        for (int i = 0; i < kSilent; ++i) {
            sockets[i].Connect("127.0.0.1", server.LocalPort(), 5000, SilentAddress(i));
        }
        while (attacking) {
            for (int i = 0; i < kSilent; ++i) {
                waits[i] = pollfd{sockets[i].Fd(), POLLIN, 0};
            }
            poll(waits.data(), waits.size(), 50);
            for (int i = 0; i < kSilent && attacking; ++i) {
                if (waits[i].revents != 0 && ClosedByServer(sockets[i])) {
                    sockets[i].Connect("127.0.0.1", server.LocalPort(), 5000, SilentAddress(i));
                    ++reopened;
                }
            }
        }
    });
    ASSERT_TRUE(WaitLong([&] { return reopened > kSilent; }, 30));

    // A real client tries again after a lost attempt, as its reconnect does;
    // an attempt is lost when the server drops it before its answer is read.
    int admitted = 0;
    int attempts = 0;
    for (int probe = 0; probe < kProbes; ++probe) {
        const std::string local = "127.0.4." + std::to_string(probe + 1);
        for (int attempt = 0; attempt < kAttemptsPerProbe; ++attempt) {
            ++attempts;
            common::TTcpSocket socket;
            if (socket.Connect("127.0.0.1", server.LocalPort(), 5000, local) != 0) {
                continue;
            }
            socket.SetReadTimeout(5000);
            client::TServerAnnouncement announcement;
            if (!client::ReadServerAnnouncement(socket, announcement).ok ||
                !client::WriteClientAnswer(socket, "secret", {3000, 0xFFFF}, true).ok) {
                continue;
            }
            const auto online = [&] {
                const auto slot = SlotOf(local);
                return slot && slot->state == ssOnline && slot->port == socket.LocalPort();
            };
            WaitLong([&] { return online() || ClosedByServer(socket); }, 10);
            if (online()) {
                ++admitted;
                break;
            }
        }
    }
    std::cout << admitted << " real logins in " << attempts << " attempts, " << reopened
              << " silent connections re-opened\n";
    // Dropped to make room is not a refusal: no address is banned for it.
    for (int i = 0; i < kSilent; ++i) {
        const auto slot = SlotOf(SilentAddress(i));
        EXPECT_FALSE(slot && slot->state == ssBanned) << SilentAddress(i);
    }
    attacking = false;
    attacker.join();
    EXPECT_EQ(admitted, kProbes);
}

}  // namespace
}  // namespace brivanta::server
