// The stream link over TLS: a client engine on a virtual clock and real
// stream ports on loopback, each end plain or TLS.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackStreamServers.h"
#include "TestCertificate.h"
#include "TlsSessionFailure.h"
#include "client/ScriptedServer.h"
#include "common/NetAddress.h"
#include "common/TcpSocket.h"
#include "common/TlsContext.h"

namespace brivanta::client {
namespace {

using testkit::StreamServer;

// The first byte of a TLS client's first record (a ClientHello).
constexpr uint8_t kTlsHandshakeRecord = 0x16;

struct TlsLinkTest : testkit::VirtualClientTest {
    test::TestCertificate certificate;
    StreamServer server{serverClock};

    void StartServer(bool tls) {
        if (tls) {
            server.ports.Stream().SetTls(ServerContext());
        }
        server.Start();
    }
    std::shared_ptr<const common::TTlsContext> ServerContext() const {
        std::string error;
        auto context =
            common::TTlsContext::ForServer(certificate.Certificate(), certificate.Key(), error);
        EXPECT_TRUE(context) << error;
        return context;
    }
    TSetting TlsSettings() const {
        TSetting settings = Settings(server.port_);
        settings.Tls = true;
        settings.ServerFingerprint = certificate.FingerprintText();
        return settings;
    }
    void Stream(int64_t ms) { VirtualClientTest::Stream({&server}, ms); }
    // Streams from `servers` until the client is online at `at`, at most `ms`.
    bool OnlineAt(const std::string& at, int64_t ms, std::initializer_list<StreamServer*> servers) {
        for (int64_t t = 0; t < ms; t += TBrivantaClient::kCyclePauseMs) {
            const auto status = client->Status();
            if (status.state == csOnline && status.server == at && status.nextSeq != -1) {
                return true;
            }
            VirtualClientTest::Stream(servers, TBrivantaClient::kCyclePauseMs);
        }
        return false;
    }
    bool StreamsWithin(int64_t ms) {
        for (int64_t t = 0; t < ms && client->Status().state != csOnline; t += 100) {
            Stream(100);
        }
        return client->Status().state == csOnline;
    }
    // Lines holding `part`, from the line numbered `from` on.
    size_t LinesWith(const std::string& part, size_t from = 0) const {
        const auto texts = lines.Texts();
        size_t count = 0;
        for (size_t i = from; i < texts.size(); ++i) {
            count += texts[i].find(part) != std::string::npos ? 1 : 0;
        }
        return count;
    }
};

// Trusted by the pinned fingerprint, or by the certificate as its CA with
// the server's name: the client logs in and plays every block.
TEST_F(TlsLinkTest, ATrustedServerStreamsOverTls) {
    StartServer(true);
    const struct {
        const char* name;
        bool byCa;
    } cases[] = {{"fingerprint", false}, {"ca", true}};
    for (const auto& c : cases) {
        TSetting settings = TlsSettings();
        if (c.byCa) {
            settings.ServerFingerprint.clear();
            settings.TlsCa = certificate.Certificate();
            settings.IP = "127.0.0.1";  // in the certificate as an address
        }
        Create(settings);
        ASSERT_TRUE(StreamsWithin(5000)) << c.name;
        const int32_t seqBefore = client->Status().nextSeq;
        Stream(2000);
        EXPECT_EQ(client->Status().state, csOnline) << c.name;
        EXPECT_GE(client->Status().nextSeq, seqBefore + 150) << c.name;
        EXPECT_EQ(LinesWith("does not match"), 0u) << c.name;
        client->Close();
        client.reset();
    }
}

// A certificate other than the pinned one is a refusal with its line,
// tried again by the back-off and never a plain connection.
TEST_F(TlsLinkTest, AnotherCertificateIsRefusedAndRetriedNeverPlain) {
    StartServer(true);
    const test::TestCertificate stranger;
    TSetting settings = TlsSettings();
    settings.ServerFingerprint = stranger.FingerprintText();
    Create(settings);
    EXPECT_FALSE(StreamsWithin(8000));
    EXPECT_FALSE(server.HasOnlineListener());
    // Said once; a stop tells how often it was retried.
    const std::string mismatch = "Server certificate does not match ServerFingerprint: it is " +
                                 certificate.FingerprintText();
    EXPECT_EQ(LinesWith(mismatch), 1u);
    client->RequestStop();
    Stream(20);
    EXPECT_EQ(LinesWith(mismatch), 2u);
    EXPECT_EQ(LinesWith(" more times in the last "), 1u);
}

// Each mismatch of the two ends fails the attempt with a line that says
// what is wrong, and keeps retrying.
TEST_F(TlsLinkTest, APlainEndAgainstATlsEndFailsClearly) {
    const struct {
        const char* name;
        bool serverTls;
        bool clientTls;
        const char* line;
    } cases[] = {
        {"tls client, plain server", false, true, "TLS handshake failed"},
        {"plain client, tls server", true, false,
         "The server sent no greeting: if its port speaks TLS, set Tls=1"},
    };
    for (const auto& c : cases) {
        server.ports.Stop();
        server.ports.Stream().SetTls(nullptr);
        const size_t from = lines.Texts().size();
        StartServer(c.serverTls);
        TSetting settings = TlsSettings();
        settings.Tls = c.clientTls;
        Create(settings);
        for (int64_t t = 0; t < 12000 && LinesWith(c.line, from) == 0; t += 100) {
            Stream(100);
        }
        EXPECT_GE(LinesWith(c.line, from), 1u) << c.name;
        EXPECT_NE(client->Status().state, csOnline) << c.name;

        client->Close();
        client.reset();
    }
}

// Connections that never finish their handshake (a flood that sends half a
// ClientHello, or nothing, from one address) are bounded like plain ones:
// the flooding address keeps only a few unfinished, and a real client from
// another address still gets in.
TEST_F(TlsLinkTest, UnfinishedHandshakesDoNotLockOutAClient) {
    StartServer(true);
    std::vector<common::TTcpSocket> flood(3 * server::TStreamPort::kMaxHandshakes);
    const uint8_t halfHello[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc};
    for (size_t i = 0; i < flood.size(); ++i) {
        ASSERT_EQ(flood[i].Connect("127.0.0.1", server.port_, 2000, "127.0.0.2"), 0);
        if (i % 2 == 0) {
            ASSERT_EQ(flood[i].WriteAll(halfHello, sizeof halfHello), 0);
        }
    }
    for (int i = 0;
         i < 100 && server.ports.Stream().HandshakeCount() > server::TStreamPort::kMaxHandshakes;
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_LE(server.ports.Stream().HandshakeCount(), server::TStreamPort::kMaxHandshakes);
    Create(TlsSettings());
    EXPECT_TRUE(StreamsWithin(5000));
}

// While no TLS session can be made (out of memory), each attempt fails
// with its line and the back-off retries; once sessions can be made again
// the client streams over TLS.
TEST_F(TlsLinkTest, AnAttemptWhoseTlsSessionCannotBeMadeFailsWithItsLineAndIsRetried) {
    StartServer(true);
    {
        const test::TlsSessionFailure failure;
        Create(TlsSettings());
        EXPECT_FALSE(StreamsWithin(3000));
    }
    const std::string failure =
        "No TLS session could be made: malloc failure (" + testkit::Loopback(server.port_) + ")";
    EXPECT_EQ(LinesWith(failure), 1u);  // said once
    EXPECT_TRUE(StreamsWithin(8000));
    EXPECT_EQ(LinesWith(failure + " ("), 1u);  // and its repeats counted at the login
    EXPECT_EQ(LinesWith(" more times in the last "), 1u);
}

// A TLS primary that fails sends the client to its TLS backup; the primary's
// probe logs in as the client's own attempts do, over TLS with the same
// trust, so once the primary is back the client returns to it.
TEST_F(TlsLinkTest, TheClientReturnsToItsTlsPrimaryOnceItIsBack) {
    StartServer(true);  // the backup
    StreamServer primary{serverClock};
    const uint16_t primaryPort = testkit::ClosedPort();
    TSetting settings = TlsSettings();
    settings.Port = primaryPort;
    settings.Backup1 = server.Text();
    Create(settings);
    ASSERT_TRUE(OnlineAt(server.Text(), 10000, {&server}));

    primary.ports.Stream().SetTls(ServerContext());
    primary.Start(primaryPort);
    EXPECT_TRUE(OnlineAt(primary.Text(), 3 * TPrimaryProbe::kIntervalMs, {&server, &primary}));
    EXPECT_EQ(LinesWith("Switched from " + server.Text() + " to " + primary.Text() +
                        " (the primary logs in again)"),
              1u);
}

// A primary that cuts every TLS handshake (anyone on the path can) and greets
// a plain login: the client, streaming from its backup, probes it over TLS
// and from BindAddress1, as its own attempts go, so the password never
// reaches it in clear text.
TEST_F(TlsLinkTest, AProbedPrimaryThatRefusesTlsNeverGetsAPlainLogin) {
    StartServer(true);  // the backup
    std::atomic<int> plainAnswers{0};
    std::mutex peersMutex;
    std::vector<std::string> peers;  // guarded by peersMutex
    testkit::ScriptedServer primary([&](const testkit::ScriptedServer::Connection& c) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        if (getpeername(c.fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
            std::lock_guard lock(peersMutex);
            peers.push_back(common::TNetEndpoint::FromSocket(peer)->address.Text());
        }
        // A plain client waits for the greeting; a TLS one speaks first.
        pollfd entry{c.fd, POLLIN, 0};
        if (poll(&entry, 1, 300) == 0) {
            c.Send(protocol::EncodeServerAnnouncement(46000.5, testkit::kPcmStream));
            poll(&entry, 1, 2000);
        }
        uint8_t first = 0;
        if (recv(c.fd, &first, 1, MSG_DONTWAIT) == 1 && first != kTlsHandshakeRecord) {
            ++plainAnswers;  // the answer to the greeting carries the password
        }
    });
    TSetting settings = TlsSettings();
    settings.Port = primary.Port();
    settings.Backup1 = server.Text();
    settings.BindAddress1 = "127.0.0.2";
    Create(settings);
    ASSERT_TRUE(OnlineAt(server.Text(), 10000, {&server}));
    const int attempts = primary.Accepted();

    Stream(2 * TPrimaryProbe::kIntervalMs + 1000);
    EXPECT_GE(primary.Accepted(), attempts + 2);  // the probes
    EXPECT_EQ(plainAnswers, 0);
    EXPECT_EQ(client->Status().server, server.Text());
    std::lock_guard lock(peersMutex);
    for (const auto& peer : peers) {
        EXPECT_EQ(peer, "127.0.0.2");
    }
}

TEST_F(TlsLinkTest, AFingerprintThatIsNoFingerprintFailsEachAttemptWithItsLine) {
    StartServer(true);
    TSetting settings = TlsSettings();
    settings.ServerFingerprint = "12:34";
    Create(settings);
    EXPECT_FALSE(StreamsWithin(3000));
    EXPECT_GE(LinesWith("ServerFingerprint \"12:34\" is not a SHA-256 fingerprint (64 hex digits"),
              1u);
}

}  // namespace
}  // namespace brivanta::client
