// The stream link over TLS: a client engine on a virtual clock and real
// stream ports on loopback, each end plain or TLS.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackStreamServers.h"
#include "TestCertificate.h"
#include "common/TcpSocket.h"
#include "common/TlsContext.h"

namespace brivanta::client {
namespace {

using testkit::StreamServer;

struct TlsLinkTest : testkit::VirtualClientTest {
    test::TestCertificate certificate;
    StreamServer server{serverClock};

    void StartServer(bool tls) {
        if (tls) {
            std::string error;
            auto context =
                common::TlsContext::ForServer(certificate.Certificate(), certificate.Key(), error);
            ASSERT_TRUE(context) << error;
            server.ports.Stream().SetTls(context);
        }
        server.Start();
    }
    TSetting TlsSettings() const {
        TSetting settings = Settings(server.port_);
        settings.Tls = true;
        settings.ServerFingerprint = certificate.FingerprintText();
        return settings;
    }
    void Stream(int64_t ms) { VirtualClientTest::Stream({&server}, ms); }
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
        client->FormClose();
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
    EXPECT_GE(LinesWith("Server certificate does not match ServerFingerprint: it is " +
                        certificate.FingerprintText()),
              2u);
    EXPECT_FALSE(server.HasOnlineListener());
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

        client->FormClose();
        client.reset();
    }
}

// Connections that never finish their handshake (a flood that sends half a
// ClientHello, or nothing, from one address) are bounded like plain ones:
// the flooding address keeps only a few unfinished, and a real client from
// another address still gets in.
TEST_F(TlsLinkTest, UnfinishedHandshakesDoNotLockOutAClient) {
    StartServer(true);
    std::vector<common::TcpSocket> flood(3 * server::StreamPort::kMaxHandshakes);
    const uint8_t halfHello[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc};
    for (size_t i = 0; i < flood.size(); ++i) {
        ASSERT_EQ(flood[i].Connect("127.0.0.1", server.port_, 2000, "127.0.0.2"), 0);
        if (i % 2 == 0) {
            ASSERT_EQ(flood[i].WriteAll(halfHello, sizeof halfHello), 0);
        }
    }
    for (int i = 0;
         i < 100 && server.ports.Stream().HandshakeCount() > server::StreamPort::kMaxHandshakes;
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_LE(server.ports.Stream().HandshakeCount(), server::StreamPort::kMaxHandshakes);
    Create(TlsSettings());
    EXPECT_TRUE(StreamsWithin(5000));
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
