/*
 * Tests a TCP receiver that greets each connection with "Brivanta", checks a password line, and
 * then turns length-prefixed packets into (payload, type) blocks passed to a callback. The fixture
 * owns the receiver. Its block callback appends to a shared vector under the mutex and wakes the
 * condition variable, and its log callback collects lines, so tests wait on real arrivals. Each
 * test may change the config set in SetUp, then calls Listen before connecting. Port 0 lets the
 * system choose a port, which LocalPort reads back.
 */
#include "server/inputs/ExternalReceiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "protocol/StreamTestKit.h"

namespace brivanta::server {
namespace {

using common::TTcpSocket;

// Equality is defaulted so whole vectors of blocks can be compared in one EXPECT_EQ.
struct Block {
    std::vector<uint8_t> data;
    uint8_t type;
    bool operator==(const Block&) const = default;
};

struct ExternalReceiverTest : ::testing::Test {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Block> blocks;
    std::vector<std::string> log;
    // The callbacks run on the receiver's threads, so they take the lock. The notify comes after
    // the push so that WaitForBlocks sees the new size.
    TExternalReceiver receiver{[this](const uint8_t* data, size_t size, uint8_t type) {
                                   std::lock_guard lock(mutex);
                                   blocks.push_back(Block{{data, data + size}, type});
                                   changed.notify_all();
                               },
                               [this](const std::string& line) {
                                   std::lock_guard lock(mutex);
                                   log.push_back(line);
                               }};
    TExternalReceiver::Config config;

    void SetUp() override {
        config.port = 0;
        config.password = "secret";
        config.bindAddress = "127.0.0.1";
    }
    // Start returns 0 on success. A busy port makes it non-zero, as the last test shows.
    void Listen() { ASSERT_EQ(receiver.Start(config), 0); }

    TTcpSocket Connect(const std::string& from = {}) {
        TTcpSocket socket;
        EXPECT_EQ(socket.Connect("127.0.0.1", receiver.LocalPort(), 2000, from), 0);
        socket.SetReadTimeout(5000);
        return socket;
    }
    static std::string Line(TTcpSocket& socket) {
        std::string line;
        // Any non-zero read result becomes "<closed>", so a dropped connection shows up as a
        // readable mismatch instead of a stale line.
        return common::ReadLine(socket, line, 5000, 1000) == 0 ? line : "<closed>";
    }
    // Connects and logs in with the password; expects to be admitted.
    TTcpSocket Admitted(const std::string& password) {
        TTcpSocket socket = Connect();
        EXPECT_EQ(Line(socket), "Brivanta");
        const std::string answer = password + "\r\n";
        socket.WriteAll(answer.data(), answer.size());
        // After the password, admission is signalled by an empty line.
        EXPECT_EQ(Line(socket), "");
        return socket;
    }
    static void Send(TTcpSocket& socket, std::vector<uint8_t> bytes) {
        ASSERT_EQ(socket.WriteAll(bytes.data(), bytes.size()), 0);
    }
    void WaitForBlocks(size_t count) {
        std::unique_lock lock(mutex);
        // After five seconds this returns even if fewer blocks arrived, and the caller's EXPECT_EQ
        // then reports the shortfall.
        changed.wait_for(lock, std::chrono::seconds(5), [&] { return blocks.size() >= count; });
    }
    static bool ClosedByPeer(TTcpSocket& socket) {
        uint8_t byte;
        // Any non-zero read result counts as the peer having closed.
        return socket.ReadExactly(&byte, 1) != 0;
    }
};

TEST_F(ExternalReceiverTest, PacketsBecomeBlocksAndKeepAlivesAreAnswered) {
    Listen();
    TTcpSocket sender = Admitted("secret");
    Send(sender, {0x00, 0x00});  // keep-alive
    EXPECT_EQ(Line(sender), "");
    Send(sender, {0x01, 0x00});  // L = 1: a keep-alive too, with no type
    EXPECT_EQ(Line(sender), "");
    // The length is two bytes, low byte first, and counts the type byte. For 0x02,0x00 that gives
    // L = 2: type 5 plus one payload byte.
    Send(sender, {0x02, 0x00, 0x05, 0xAB});           // type 5, one byte
    Send(sender, {0x04, 0x00, 0xFE, 'a', 'b', 'c'});  // type 254, three bytes
    // Keep-alives produce no block, so only the two typed packets are awaited.
    WaitForBlocks(2);
    std::lock_guard lock(mutex);
    EXPECT_EQ(blocks, (std::vector<Block>{{{0xAB}, 5}, {{'a', 'b', 'c'}, 254}}));
}

// On a 16-bit stereo PCM stream audio comes in frames of 4 bytes: anything
// else would misalign every later sample at the client.
TEST_F(ExternalReceiverTest, AudioThatIsNotWholeBlocksOfTheStreamIsDropped) {
    // Type 0 payloads must be a multiple of 4 bytes. Three bytes leave 3 % 4 = 3 and are dropped,
    // while eight bytes make two frames and pass.
    config.musicBlockAlign = 4;
    Listen();
    TTcpSocket sender = Admitted("secret");
    Send(sender, {0x04, 0x00, 0x00, 1, 2, 3});                 // audio, 3 bytes: dropped
    Send(sender, {0x09, 0x00, 0x00, 1, 2, 3, 4, 5, 6, 7, 8});  // audio, two frames
    Send(sender, {0x04, 0x00, 0x05, 'a', 'b', 'c'});           // other types are not audio
    WaitForBlocks(2);
    std::lock_guard lock(mutex);
    EXPECT_EQ(blocks, (std::vector<Block>{{{1, 2, 3, 4, 5, 6, 7, 8}, 0}, {{'a', 'b', 'c'}, 5}}));
    // The dropped packet yields exactly one log line, and that line names its size.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("3 bytes"), std::string::npos) << log[0];
}

TEST_F(ExternalReceiverTest, WrongPasswordIsRefused) {
    Listen();
    TTcpSocket socket = Connect();
    EXPECT_EQ(Line(socket), "Brivanta");
    // A bare '\n' also ends the password line.
    Send(socket, {'S', 'e', 'c', 'r', 'e', 't', '\n'});  // letter case counts
    EXPECT_EQ(Line(socket), "Invalid password");
    EXPECT_TRUE(ClosedByPeer(socket));
}

TEST_F(ExternalReceiverTest, EmptyPasswordAdmitsAnEmptyLine) {
    config.password = "";
    Listen();
    TTcpSocket sender = Admitted("");
    Send(sender, {0x00, 0x00});
    EXPECT_EQ(Line(sender), "");
}

TEST_F(ExternalReceiverTest, TheSixthConnectionGetsMaxConnections) {
    Listen();
    std::vector<TTcpSocket> senders;
    for (int i = 0; i < TExternalReceiver::kMaxConnections; ++i) {
        senders.push_back(Admitted("secret"));
    }
    TTcpSocket sixth = Connect();
    EXPECT_EQ(Line(sixth), "Max connections");
    EXPECT_TRUE(ClosedByPeer(sixth));
    senders.pop_back();  // one leaves: there is room again
    // The receiver notices the closed socket asynchronously, so the test polls up to 100 times at
    // 10 ms until fewer than 5 connections remain.
    for (int attempt = 0; attempt < 100 && receiver.ConnectionCount() >= 5; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Admitted("secret");
}

// The limit is counted where connections are accepted, in their order: of six
// that arrive at once, exactly the sixth is refused.
TEST_F(ExternalReceiverTest, OfSixSimultaneousConnectionsExactlyTheSixthIsRefused) {
    Listen();
    for (int trial = 0; trial < 5; ++trial) {
        SCOPED_TRACE(trial);
        std::vector<TTcpSocket> sockets;
        // With <= the loop opens kMaxConnections + 1 sockets.
        for (int i = 0; i <= TExternalReceiver::kMaxConnections; ++i) {
            sockets.push_back(Connect());
        }
        std::vector<std::string> firstLines;
        for (auto& socket : sockets) {
            firstLines.push_back(Line(socket));
        }
        std::vector<std::string> expected(TExternalReceiver::kMaxConnections, "Brivanta");
        expected.push_back("Max connections");
        EXPECT_EQ(firstLines, expected);
        // Clearing the vector closes every socket. Waiting for a count of zero makes each trial
        // start from an empty receiver.
        sockets.clear();
        ASSERT_TRUE(testkit::WaitUntil([&] { return receiver.ConnectionCount() == 0; }));
    }
}

TEST_F(ExternalReceiverTest, OnlyTheConfiguredAddressWhenAsked) {
    config.ipOnly = true;
    config.ip = "127.0.0.2";
    config.bindAddress = "0.0.0.0";
    Listen();
    TTcpSocket stranger = Connect("127.0.0.1");
    EXPECT_TRUE(ClosedByPeer(stranger));  // closed before any greeting
    TTcpSocket known = Connect("127.0.0.2");
    EXPECT_EQ(Line(known), "Brivanta");
}

TEST_F(ExternalReceiverTest, ASilentLoginIsDroppedButAnAdmittedSenderMayIdle) {
    // The password timeout is set before Listen, at 200 ms.
    receiver.SetPasswordTimeout(200);
    Listen();
    TTcpSocket admitted = Admitted("secret");
    TTcpSocket silent = Connect();
    EXPECT_EQ(Line(silent), "Brivanta");
    EXPECT_TRUE(ClosedByPeer(silent));
    // Idling for 300 ms, past the password bound, shows that the bound only applies before login.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Send(admitted, {0x00, 0x00});
    EXPECT_EQ(Line(admitted), "");
}

// Five senders that stall inside a packet would hold every place of the port.
TEST_F(ExternalReceiverTest, ASenderStalledInsideAPacketIsClosedButMayIdleBetweenPackets) {
    receiver.SetPacketTimeout(200);
    Listen();
    // Each stall stops at a different stage of a packet. The last one declares L = 5 but sends
    // three of the four payload bytes.
    const std::vector<std::vector<uint8_t>> stalls = {
        {0x05},                        // half the length
        {0x05, 0x00},                  // the length alone
        {0x05, 0x00, 0x07},            // the type
        {0x05, 0x00, 0x07, 'a', 'b'},  // part of the payload
        {0x05, 0x00, 0x07, 'a', 'b', 'c'},
    };
    std::vector<TTcpSocket> stalled;
    for (const auto& bytes : stalls) {
        stalled.push_back(Admitted("secret"));
        Send(stalled.back(), bytes);
    }
    for (auto& socket : stalled) {
        uint8_t byte = 0;
        // ECONNRESET, not a read timeout, shows the receiver closed each socket well within the
        // 5000 ms read limit.
        EXPECT_EQ(socket.ReadExactly(&byte, 1), ECONNRESET);  // closed, not timed out here
    }
    ASSERT_TRUE(testkit::WaitUntil([&] { return receiver.ConnectionCount() == 0; }));
    TTcpSocket idle = Admitted("secret");
    // The packet bound only runs inside a packet, so a 400 ms gap between packets is allowed.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // twice the packet bound
    Send(idle, {0x02, 0x00, 0x09, 0x42});
    WaitForBlocks(1);
    std::lock_guard lock(mutex);
    EXPECT_EQ(blocks, (std::vector<Block>{{{0x42}, 9}}));
    const auto timedOut = std::count_if(log.begin(), log.end(), [](const std::string& line) {
        return line.find("incomplete packet") != std::string::npos;
    });
    // Each stalled sender leaves exactly one "incomplete packet" line in the log.
    EXPECT_EQ(timedOut, static_cast<long>(stalls.size()));
}

TEST_F(ExternalReceiverTest, StopEndsEveryConnectionAndABusyPortIsLogged) {
    Listen();
    TTcpSocket sender = Admitted("secret");
    // This second receiver targets the port already held by the first. Its Start must fail and log
    // one line.
    TExternalReceiver second([](const uint8_t*, size_t, uint8_t) {},
                             [this](const std::string& line) { log.push_back(line); });
    TExternalReceiver::Config same = config;
    same.port = receiver.LocalPort();
    EXPECT_NE(second.Start(same), 0);
    ASSERT_EQ(log.size(), 1u);
    // rfind with position 0 tests for a prefix, here "External server:".
    EXPECT_EQ(log[0].rfind("External server:", 0), 0u);
    // Stop must close connections that were already admitted, not only the listening socket.
    receiver.Stop();
    EXPECT_FALSE(receiver.Listening());
    EXPECT_TRUE(ClosedByPeer(sender));
}

}  // namespace
}  // namespace brivanta::server
