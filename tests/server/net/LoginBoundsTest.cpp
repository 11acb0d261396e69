#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "TestCertificate.h"
#include "common/ByteChannel.h"
#include "common/TlsContext.h"
#include "common/TlsSession.h"
#include "server/StreamServerFixture.h"

namespace brivanta::server {
namespace {

using protocol::Bytes;

// The client's whole answer: hello, password and start record.
Bytes Answer(const std::string& password) {
    Bytes bytes;
    protocol::EncodeHello(protocol::TStreamHello{protocol::kMagicWord, protocol::kKindClient,
                                                 protocol::kProtocolVersion, 0,
                                                 static_cast<uint8_t>(password.size())},
                          bytes);
    bytes.insert(bytes.end(), password.begin(), password.end());
    protocol::EncodeClientStart(protocol::TClientStart{3000, protocol::kSeqNewest}, bytes);
    return bytes;
}

struct LoginBoundsTest : StreamServerFixture {
    test::TestCertificate certificate;

    void StartTlsServer(int slots) {
        std::string error;
        auto context =
            common::TTlsContext::ForServer(certificate.Certificate(), certificate.Key(), error);
        ASSERT_TRUE(context) << error;
        server.Stream().SetTls(context);
        StartServer(slots);
    }

    std::shared_ptr<const common::TTlsContext> ClientContext() const {
        std::string error;
        auto context = common::TTlsContext::ForClient(
            common::TTlsTrust{std::string(), certificate.Fingerprint()}, error);
        EXPECT_TRUE(context) << error;
        return context;
    }

    int OnlineSlots() const {
        const auto slots = registry.Slots();
        return static_cast<int>(std::count_if(
            slots.begin(), slots.end(), [](const auto& slot) { return slot.state == ssOnline; }));
    }
};

// 100 logins opened at once from one address, 99 with a wrong password and
// then, once those are answered, one with the right one: a few are taken,
// the rest refused at once;
// the first wrong password refuses the address for every login still open
// from it, so only one password is compared, and the right one is refused
// while the refusal lasts. Once it is over, the right password gets in.
TEST_F(LoginBoundsTest, ParallelLoginsFromOneAddressCompareOnePasswordPerRefusal) {
    StartServer();
    const std::string local = "127.0.0.60";
    std::vector<common::TTcpSocket> sockets;
    for (int i = 0; i < 100; ++i) {
        sockets.push_back(Connect(local));
    }
    std::vector<common::TTcpSocket*> announced;
    for (auto& socket : sockets) {
        client::TServerAnnouncement announcement;
        if (client::ReadServerAnnouncement(socket, announcement).ok) {
            announced.push_back(&socket);
        }
    }
    ASSERT_GE(announced.size(), 2u);
    EXPECT_LE(announced.size(), static_cast<size_t>(TStreamPort::kMaxHandshakesPerAddress));
    EXPECT_TRUE(outLog.WaitFor(local + ": refused, too many unfinished logins from the address"));

    common::TTcpSocket& right = *announced.back();
    announced.pop_back();
    const Bytes wrong = Answer("wrong");
    for (auto* socket : announced) {
        ASSERT_EQ(socket->WriteAll(wrong.data(), wrong.size()), 0);
    }
    int compared = 0;
    for (auto* socket : announced) {
        compared += ReadToEnd(*socket) == protocol::EncodeLoginResultMessage(6) ? 1 : 0;
    }
    const Bytes secret = Answer("secret");
    ASSERT_EQ(right.WriteAll(secret.data(), secret.size()), 0);
    EXPECT_EQ(compared, 1);
    EXPECT_EQ(ReadToEnd(right), Bytes{});
    EXPECT_FALSE(outLog.Has("Stream open for " + local));

    clock.Advance(2001);
    registry.UpdateNow();
    registry.Sweep();
    Login(local);
    EXPECT_TRUE(outLog.WaitFor("Stream open for " + local));
}

// An address at its bound of unfinished logins is refused a new one; the
// unfinished login of another address is not dropped for it.
TEST_F(LoginBoundsTest, AnAddressPastItsUnfinishedLoginsIsRefusedAndOthersKeepTheirs) {
    StartServer();
    auto other = Connect("127.0.0.61");
    client::TServerAnnouncement announcement;
    ASSERT_TRUE(client::ReadServerAnnouncement(other, announcement).ok);

    std::vector<common::TTcpSocket> flood;
    for (int i = 0; i < 3 * TStreamPort::kMaxHandshakesPerAddress; ++i) {
        flood.push_back(Connect("127.0.0.62"));
    }
    int greeted = 0;
    for (auto& socket : flood) {
        greeted += client::ReadServerAnnouncement(socket, announcement).ok ? 1 : 0;
    }
    EXPECT_EQ(greeted, TStreamPort::kMaxHandshakesPerAddress);

    ASSERT_TRUE(client::WriteClientAnswer(other, "secret", {3000, protocol::kSeqNewest}, true).ok);
    EXPECT_TRUE(connectLog.WaitFor("Start " + PeerText(other, "127.0.0.61")));
}

// One TLS listener logging in without waiting: its handshake, then its
// answer at once (the server reads it after its announcement), then it
// reads whatever comes until the server admits it or closes.
struct TlsLogin {
    common::TTcpSocket socket;
    common::TByteChannel channel;
    bool answered = false;
    bool closed = false;

    // One step as far as it goes without waiting.
    void Step(const Bytes& answer) {
        auto* tls = channel.Tls();
        if (!tls->Established()) {
            const auto progress = tls->Handshake();
            if (progress == common::TTlsSession::Progress::kFailed) {
                closed = true;
            }
            if (progress != common::TTlsSession::Progress::kDone) {
                return;
            }
        }
        if (!answered) {
            answered = channel.SendNow(answer.data(), answer.size());
        }
        uint8_t buffer[4096];
        size_t got = 0;
        int rc = 0;
        while ((rc = channel.Receive(buffer, sizeof buffer, got)) == 0 && got > 0) {
        }
        closed = rc != 0;
    }
};

// 200 TLS listeners from as many addresses connect at once, as every
// transmitter does after a network blip: each is admitted at its first
// attempt, although that is more handshakes than may be unfinished at a time.
TEST_F(LoginBoundsTest, ABurstOfTlsLoginsUpToTheLimitIsAdmittedAtTheFirstAttempt) {
    constexpr int kListeners = 200;
    static_assert(kListeners > TStreamPort::kMaxHandshakes);
    // Generous for a loaded machine: here one thread plays every client.
    server.Stream().SetHandshakeStall(5000);
    StartTlsServer(kListeners);
    const auto context = ClientContext();
    const Bytes answer = Answer("secret");
    std::vector<std::unique_ptr<TlsLogin>> logins;
    for (int i = 0; i < kListeners; ++i) {
        auto login = std::make_unique<TlsLogin>();
        login->socket =
            Connect("127.2." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250));
        const int fd = login->socket.Fd();
        ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
        login->channel = common::TByteChannel(fd);
        login->channel.SetTls(common::TTlsSession::Connect(context, fd, "127.0.0.1"));
        login->Step(answer);  // the ClientHello
        logins.push_back(std::move(login));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (OnlineSlots() < kListeners && std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> watched;
        for (auto& login : logins) {
            if (!login->closed) {
                watched.push_back(pollfd{login->socket.Fd(), POLLIN, 0});
            }
        }
        poll(watched.data(), watched.size(), 20);
        for (auto& login : logins) {
            if (!login->closed) {
                login->Step(answer);
            }
        }
    }
    EXPECT_EQ(OnlineSlots(), kListeners);
    const int closed = static_cast<int>(std::count_if(
        logins.begin(), logins.end(), [](const auto& login) { return login->closed; }));
    EXPECT_EQ(closed, 0);
    const auto lines = outLog.Lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.find("unfinished login dropped") != std::string::npos;
                            }),
              0);
}

// A TLS connection from a refused address is closed before its handshake,
// which costs the server more than the refusal; other addresses shake hands.
TEST_F(LoginBoundsTest, ARefusedAddressIsClosedBeforeItsTlsHandshake) {
    StartTlsServer(4);
    registry.Refuse(
        TClientSlot{ssFree, TListenerRegistry::ParseAddress("127.0.0.70"), 1, 0, 0, 0, 0}, 20);
    const auto context = ClientContext();
    const auto handshake = [&](const std::string& local) {
        auto socket = Connect(local);
        auto session = common::TTlsSession::Connect(context, socket.Fd(), "127.0.0.1");
        auto progress = common::TTlsSession::Progress::kPending;
        for (int i = 0; i < 500 && progress == common::TTlsSession::Progress::kPending; ++i) {
            progress = session->Handshake();
            pollfd watched{socket.Fd(), POLLIN, 0};
            poll(&watched, 1, 10);
        }
        return progress;
    };
    EXPECT_EQ(handshake("127.0.0.70"), common::TTlsSession::Progress::kFailed);
    EXPECT_TRUE(outLog.WaitFor(
        "127.0.0.70: refused before the TLS handshake while the address is refused"));
    EXPECT_EQ(handshake("127.0.0.71"), common::TTlsSession::Progress::kDone);
}

}  // namespace
}  // namespace brivanta::server
