/*
 * Tests TConnectAttempt, which connects to a port by trying its addresses one after another
 * without blocking. Poll returns EINPROGRESS while an attempt is pending, 0 once connected, or the
 * error of the last address.
 */
#include "common/ConnectAttempt.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "LoopbackListener.h"

namespace brivanta::common {
namespace {

// Polls the attempt until it ends, waiting for the socket in between.
int Finish(TConnectAttempt& attempt) {
    int result = attempt.Poll();
    // At most 100 waits of 20 ms each, so a hung attempt gives back EINPROGRESS after about 2 s.
    for (int i = 0; i < 100 && result == EINPROGRESS; ++i) {
        pollfd entry{attempt.Socket().Fd(), POLLOUT, 0};
        poll(&entry, 1, 20);
        result = attempt.Poll();
    }
    return result;
}

TEST(ConnectAttemptTest, AnAddressThatFailsPassesTheAttemptToTheNext) {
    if (!test::HasIPv6Loopback()) {
        GTEST_SKIP() << "no IPv6 loopback";
    }
    uint16_t port = 0;
    // The listener is IPv4 only, so ::1 refuses and the attempt moves on to 127.0.0.1. The peer
    // check confirms which address was used.
    const int listener = test::ListenOnLoopback(4, port);  // IPv4 only: ::1 refuses
    const TNetAddress ipv6 = *TNetAddress::Parse("::1");
    const TNetAddress ipv4{127, 0, 0, 1};

    TConnectAttempt attempt;
    attempt.Start({ipv6, ipv4}, port);
    ASSERT_EQ(Finish(attempt), 0);
    const auto peer = TTcpSocket(accept(listener, nullptr, nullptr)).PeerEndpoint();
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->address, ipv4);

    attempt.Start({ipv6}, port);
    EXPECT_EQ(Finish(attempt), ECONNREFUSED);  // the last address's failure
    EXPECT_FALSE(attempt.Socket().IsOpen());
    // An empty address list ends with kUnknownHost.
    attempt.Start({}, port);
    EXPECT_EQ(Finish(attempt), kUnknownHost);
    close(listener);
}

}  // namespace
}  // namespace brivanta::common
