/*
 * Exercises TTcpSocket over real loopback connections, where every failure comes back as a result
 * code. Listener binds a port the kernel picks, and ConnectedPair connects a client to it and
 * keeps the socket it accepts. The read tests drive ReadExactly to each of its endings: all bytes,
 * a timeout, the peer's close, or a Shutdown from another thread. The connect tests cover refusal,
 * an unknown host, a timeout against a full queue and a chosen local address. The last test checks
 * which address families OpenListener admits for each bind text.
 */
#include "common/TcpSocket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <numeric>
#include <thread>
#include <vector>

#include "LoopbackListener.h"

namespace brivanta::common {
namespace {

// A listening loopback socket accepting one connection at a time.
struct Listener {
    int fd = -1;
    uint16_t port = 0;

    explicit Listener(int backlog = 8) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 in the zeroed address lets the kernel choose a free port, which getsockname reads
        // back below, so no test depends on a fixed port.
        bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
        // The backlog bounds how many handshakes the kernel completes before anyone calls accept;
        // ConnectGivesUpAfterItsTimeOut passes 0 so that the queue fills.
        listen(fd, backlog);
        socklen_t length = sizeof(local);
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
        port = ntohs(local.sin_port);
    }
    ~Listener() { close(fd); }
    // Blocks until a connection is queued, then hands the descriptor to a TTcpSocket.
    TTcpSocket Accept() { return TTcpSocket(accept(fd, nullptr, nullptr)); }
};

struct ConnectedPair {
    // Declared before client and server, so it is built first and its port is ready when the
    // constructor calls Connect.
    Listener listener;
    TTcpSocket client;
    TTcpSocket server;

    ConnectedPair() {
        // Connect can finish before accept runs because the kernel completes the handshake into
        // the backlog, so one thread is enough.
        EXPECT_EQ(client.Connect("127.0.0.1", listener.port, 1000), 0);
        server = listener.Accept();
    }
};

TEST(TcpSocketTest, ReadExactlyJoinsPiecesAndWritePartsSendsThemBackToBack) {
    ConnectedPair pair;
    std::vector<uint8_t> big(1 << 20);
    std::iota(big.begin(), big.end(), uint8_t{0});
    const std::vector<uint8_t> head = {1, 2, 3};
    // The writer gets its own thread so the reader can drain the socket while the megabyte goes
    // out; with one thread the write could block once the socket buffers are full.
    std::thread writer([&] { EXPECT_EQ(pair.client.WriteParts({head, big}), 0); });
    std::vector<uint8_t> got(head.size() + big.size());
    EXPECT_EQ(pair.server.ReadExactly(got.data(), got.size()), 0);
    writer.join();
    EXPECT_TRUE(std::equal(head.begin(), head.end(), got.begin()));
    // The large block starts at offset 3, right after the three head bytes.
    EXPECT_TRUE(std::equal(big.begin(), big.end(), got.begin() + 3));
}

TEST(TcpSocketTest, ReadsEndWithTimeOutOrPeerClose) {
    ConnectedPair pair;
    uint8_t byte = 0;
    // Nothing has been sent, so the one-byte read waits 30 ms and returns ETIMEDOUT, and a timeout
    // alone does not mark the peer as closed.
    pair.server.SetReadTimeout(30);
    EXPECT_EQ(pair.server.ReadExactly(&byte, 1), ETIMEDOUT);
    EXPECT_FALSE(pair.server.PeerClosed());

    pair.client.WriteAll("x", 1);
    pair.client.Close();
    uint8_t two[2];
    EXPECT_EQ(pair.server.ReadExactly(two, 2), ECONNRESET);  // one byte came, then the end
    EXPECT_TRUE(pair.server.PeerClosed());
}

TEST(TcpSocketTest, ShutdownWakesABlockedReader) {
    ConnectedPair pair;
    int result = 0;
    std::thread reader([&] {
        uint8_t byte = 0;
        result = pair.server.ReadExactly(&byte, 1);
    });
    // The pause lets the reader block in its read first, so Shutdown has to wake a read that is
    // already waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pair.server.Shutdown();
    reader.join();
    EXPECT_NE(result, 0);
}

TEST(TcpSocketTest, TheReadTimeOutSetBeforeConnectBoundsReadsOnTheNewConnection) {
    Listener silent;  // accepts (in the kernel) and never speaks
    TTcpSocket socket;
    // The timeout is set while the socket is still unconnected, and it must carry over to the
    // connection that Connect opens.
    socket.SetReadTimeout(50);
    ASSERT_EQ(socket.Connect("127.0.0.1", silent.port, 1000), 0);
    EXPECT_EQ(socket.ReadTimeout(), 50);
    uint8_t byte = 0;
    EXPECT_EQ(socket.ReadExactly(&byte, 1), ETIMEDOUT);
}

TEST(TcpSocketTest, ConnectGivesUpAfterItsTimeOut) {
    Listener full(0);  // never accepts: once its queue is full, new handshakes stall
    // The kernel may still complete one or more handshakes against a backlog of 0, so the loop
    // stops at the first connect that does not succeed, making at most four 100 ms tries.
    std::vector<TTcpSocket> queued(4);
    int result = 0;
    for (auto& socket : queued) {
        result = socket.Connect("127.0.0.1", full.port, 100);
        if (result != 0) {
            break;
        }
    }
    EXPECT_EQ(result, ETIMEDOUT);
}

TEST(TcpSocketTest, ConnectFailuresAreErrorCodes) {
    int port = 0;
    {
        Listener closed;
        port = closed.port;
    }
    TTcpSocket socket;
    EXPECT_EQ(socket.Connect("127.0.0.1", static_cast<uint16_t>(port), 1000), ECONNREFUSED);
    EXPECT_FALSE(socket.IsOpen());
    // A name under .invalid never resolves, so the code returned is kUnknownHost rather than an
    // errno value, and it has its own text.
    EXPECT_EQ(socket.Connect("no-such-host.invalid", 1, 1000), kUnknownHost);
    EXPECT_EQ(SocketErrorText(kUnknownHost), "Unknown host");
    uint8_t byte = 0;
    // After a failed connect the socket stays closed, so a read on it reports EBADF.
    EXPECT_EQ(socket.ReadExactly(&byte, 1), EBADF);
    EXPECT_FALSE(SocketErrorText(ETIMEDOUT).empty());
}

TEST(TcpSocketTest, ConnectBindsTheLocalAddressAndReportsEndpoints) {
    Listener listener;
    TTcpSocket client;
    ASSERT_EQ(client.Connect("127.0.0.1", listener.port, 1000, "127.0.0.7"), 0);
    TTcpSocket server = listener.Accept();
    const auto peer = server.PeerEndpoint();
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->address.Text(), "127.0.0.7");
    EXPECT_EQ(peer->port, client.LocalPort());
}

TEST(TcpSocketTest, AListenerTakesTheFamiliesItsAddressNames) {
    if (!test::HasIPv6Loopback()) {
        GTEST_SKIP() << "no IPv6 loopback";
    }
    struct Case {
        const char* bind;
        bool takesIPv4;
        bool takesIPv6;
    };
    const Case cases[] = {
        {"0.0.0.0", true, true},  // the any-address: both families, IPv4 peers shown as IPv4
        {"127.0.0.1", true, false},
        {"::1", false, true},
        {"[::1]", false, true},
    };
    for (const Case& c : cases) {
        int fd = -1;
        uint16_t port = 0;
        ASSERT_EQ(OpenListener(c.bind, 0, false, fd, port), 0) << c.bind;
        for (const auto& [peer, taken] :
             {std::pair{"127.0.0.1", c.takesIPv4}, {"::1", c.takesIPv6}}) {
            TTcpSocket client;
            const int result = client.Connect(peer, port, 1000);
            EXPECT_EQ(result, taken ? 0 : ECONNREFUSED) << c.bind << " from " << peer;
            if (result == 0) {
                // The accepted descriptor is wrapped so that it is closed at the end of each loop
                // pass.
                const TTcpSocket accepted(accept(fd, nullptr, nullptr));
                const auto seen = accepted.PeerEndpoint();
                ASSERT_TRUE(seen);
                EXPECT_EQ(seen->address.Text(), peer) << c.bind;
                EXPECT_EQ(seen->port, client.LocalPort());
            }
        }
        // The listener's fd is a bare int from OpenListener, so it is closed by hand.
        close(fd);
    }
    int fd = -1;
    uint16_t port = 0;
    EXPECT_EQ(OpenListener("localhost", 0, false, fd, port), EINVAL);  // names are not bound
}

}  // namespace
}  // namespace brivanta::common
