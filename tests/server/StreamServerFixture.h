#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "client/stream/StreamLogin.h"
#include "common/Clock.h"
#include "common/TcpSocket.h"
#include "protocol/StreamTestKit.h"
#include "server/net/ListenerRegistry.h"
#include "server/outputs/NetPorts.h"
#include "server/stream/StreamQueue.h"

namespace brivanta::server {

// A stream server on loopback over a virtual clock, and clients that log in
// from chosen 127.x.y.z addresses or from ::1 (the slot table tells clients
// apart by address, so each test client gets its own).
struct StreamServerFixture : ::testing::Test {
    common::TVirtualClock clock{100000};
    testkit::LogSink outLog;
    testkit::LogSink connectLog;
    TStreamQueue queue;
    TListenerRegistry registry{clock};
    TNetPorts server{queue, registry, TPortLogs{outLog.Writer(), connectLog.Writer()}};
    const protocol::TStreamParams params{common::TWaveFormatEx{85, 2, 44100, 16000, 1, 0, 12},
                                         "MPEG Layer-3 Codec", "128 kBit/s, 44,100 Hz, Stereo"};

    void StartServer(int slots = 16, const std::string& password = "secret",
                     const std::string& bindAddress = "127.0.0.1") {
        registry.SetSlotCount(slots);
        queue.SetStreamParams(params);
        registry.SetPassword(password);
        ASSERT_EQ(server.Start(bindAddress, 0, slots), 0);
    }

    void TearDown() override { server.Stop(); }

    // From `local` to the server's loopback address of the same family.
    common::TTcpSocket Connect(const std::string& local) {
        const bool ipv6 = local.find(':') != std::string::npos;
        common::TTcpSocket socket;
        EXPECT_EQ(socket.Connect(ipv6 ? "::1" : "127.0.0.1", server.LocalPort(), 2000, local), 0);
        socket.SetReadTimeout(5000);
        return socket;
    }

    static std::string PeerText(const common::TTcpSocket& socket, const std::string& local) {
        return common::HostPortText(local, socket.LocalPort());
    }

    // Logs in with the client's own handshake functions and waits for the
    // server to admit the client.
    common::TTcpSocket Login(const std::string& local, uint16_t resume = protocol::kSeqNewest,
                             const std::string& password = "secret", uint16_t buffer = 3000) {
        auto socket = Connect(local);
        client::TServerAnnouncement announcement;
        EXPECT_TRUE(client::ReadServerAnnouncement(socket, announcement).ok);
        EXPECT_TRUE(client::WriteClientAnswer(socket, password,
                                              protocol::TClientStart{buffer, resume}, true)
                        .ok);
        EXPECT_TRUE(connectLog.WaitFor("Start " + PeerText(socket, local)));
        return socket;
    }

    // Appends blocks whose payload is their own sequence number, low byte first.
    void AddBlocks(int count) {
        for (int i = 0; i < count; ++i) {
            const uint16_t seq = protocol::NextSeq(queue.LastSeq());
            const uint8_t payload[3] = {static_cast<uint8_t>(seq & 0xFF),
                                        static_cast<uint8_t>(seq >> 8), 0x5A};
            queue.Append(payload, sizeof(payload), protocol::btMusic);
        }
    }

    // Reads `count` blocks and returns their numbers, checking each payload.
    static std::vector<uint16_t> ReadSeqs(common::TTcpSocket& socket, int count) {
        std::vector<uint16_t> seqs;
        for (int i = 0; i < count; ++i) {
            protocol::TBlockHeader header;
            protocol::Bytes payload;
            if (client::ReadStreamBlock(socket, header, payload) != 0) {
                ADD_FAILURE() << "block " << i << " did not arrive";
                break;
            }
            EXPECT_EQ(payload.size(), 3u);
            if (payload.size() == 3) {
                EXPECT_EQ(payload[0] | (payload[1] << 8), header.seq);
            }
            seqs.push_back(header.seq);
        }
        return seqs;
    }

    // Reads until the server closes the connection; returns what came.
    static protocol::Bytes ReadToEnd(common::TTcpSocket& socket) {
        protocol::Bytes bytes;
        uint8_t byte = 0;
        while (socket.ReadExactly(&byte, 1) == 0) {
            bytes.push_back(byte);
        }
        return bytes;
    }

    static void HalfClose(common::TTcpSocket& socket) { shutdown(socket.Fd(), SHUT_WR); }

    // The address's slot in the table or, refused, its record in the refusals.
    std::optional<TClientSlot> SlotOf(const std::string& dotted) {
        for (const auto& records : {registry.Slots(), registry.Bans()}) {
            for (const auto& slot : records) {
                if (slot.state != ssFree &&
                    slot.address == TListenerRegistry::ParseAddress(dotted)) {
                    return slot;
                }
            }
        }
        return std::nullopt;
    }
};

}  // namespace brivanta::server
