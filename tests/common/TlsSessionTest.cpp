/*
 * Tests the TLS layer over in-process socket pairs, with no network involved. TestCertificate
 * makes a certificate and key; these are loaded into server and client TTlsContexts, and Accept
 * and Connect build a session on each end. The Handshake helper then steps both ends until neither
 * is pending. The tests cover fingerprint text, the two ways a client trusts a server (a pinned
 * fingerprint, or a CA file with a name check), failure texts, a session that cannot be allocated,
 * and a TByteChannel that keeps its records in order while the socket is full.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "ShellOutput.h"
#include "TestCertificate.h"
#include "TlsSessionFailure.h"
#include "common/ByteChannel.h"
#include "common/TlsContext.h"
#include "common/TlsSession.h"

namespace brivanta::common {
namespace {

using test::TestCertificate;

// A connected pair of non-blocking stream sockets, closed at the end.
struct SocketPair {
    SocketPair() {
        int fds[2];
        // The sockets are non-blocking, so a handshake step returns pending instead of blocking
        // the one thread that steps both ends.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
        server = fds[0];
        client = fds[1];
    }
    ~SocketPair() {
        close(server);
        close(client);
    }
    int server = -1;
    int client = -1;
};

// Both ends' handshakes, stepped in turn until neither is pending.
void Handshake(TTlsSession& server, TTlsSession& client, TTlsSession::Progress& serverEnd,
               TTlsSession::Progress& clientEnd) {
    // After 20 rounds the helper returns even if an end is still pending, so a stuck handshake
    // fails the test's checks instead of hanging it.
    serverEnd = clientEnd = TTlsSession::Progress::kPending;
    for (int round = 0; round < 20; ++round) {
        // The client is stepped first because a TLS handshake starts with the client's hello; an
        // end that has finished or failed is not stepped again.
        if (clientEnd == TTlsSession::Progress::kPending) {
            clientEnd = client.Handshake();
        }
        if (serverEnd == TTlsSession::Progress::kPending) {
            serverEnd = server.Handshake();
        }
        if (serverEnd != TTlsSession::Progress::kPending &&
            clientEnd != TTlsSession::Progress::kPending) {
            return;
        }
    }
}

std::shared_ptr<const TTlsContext> ServerContext(const TestCertificate& certificate) {
    std::string error;
    auto context = TTlsContext::ForServer(certificate.Certificate(), certificate.Key(), error);
    // On failure the error text is added to the failed check, and the null context is still
    // returned to the caller.
    EXPECT_TRUE(context) << error;
    return context;
}

std::shared_ptr<const TTlsContext> ClientContext(const TTlsTrust& trust) {
    std::string error;
    auto context = TTlsContext::ForClient(trust, error);
    EXPECT_TRUE(context) << error;
    return context;
}

TEST(TlsFingerprint, ReadsWhatOpensslPrintsAndRejectsTheRest) {
    const std::string hex =
        "ab:CD:ef:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:"
        "ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89";
    // Parsing accepts mixed case with colons, and TlsFingerprintText prints 32 upper-case bytes
    // joined by colons.
    const auto parsed = ParseTlsFingerprint(hex);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(TlsFingerprintText(*parsed),
              "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:"
              "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89");
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"sha256 Fingerprint=" + hex, true},
        {"SHA256 Fingerprint=" + hex + "\n", true},
        {"abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789", true},
        {"", false},
        {hex.substr(0, hex.size() - 3), false},  // one byte short
        {hex + ":00", false},                    // one byte too many
        {"zz" + hex.substr(2), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseTlsFingerprint(c.text).has_value(), c.valid) << c.text;
    }
}

TEST(TlsCertificate, MadeCertificateMatchesOpensslFingerprintAndKeyIsPrivate) {
    const TestCertificate certificate;
    // The fingerprint that openssl prints for the made certificate must parse, and it must equal
    // the fingerprint TestCertificate reports.
    const std::string printed = test::ShellOutput("openssl x509 -noout -fingerprint -sha256 -in " +
                                                  certificate.Certificate());
    const auto parsed = ParseTlsFingerprint(printed);
    ASSERT_TRUE(parsed) << printed;
    EXPECT_EQ(*parsed, certificate.Fingerprint());
    struct stat keyStat {};
    ASSERT_EQ(stat(certificate.Key().c_str(), &keyStat), 0);
    // Only the permission bits are compared, and the key file must be readable and writable by its
    // owner alone.
    EXPECT_EQ(keyStat.st_mode & 0777, 0600u);
    EXPECT_NE(test::ShellOutput("openssl x509 -noout -ext subjectAltName -in " +
                                certificate.Certificate())
                  .find("IP Address:127.0.0.1"),
              std::string::npos);

    // A name that would smuggle another one into the certificate is refused.
    test::TempDir dir;
    TlsFingerprint unused{};
    std::string error;
    EXPECT_FALSE(MakeSelfSignedCertificate(dir.Path("c.crt"), dir.Path("c.key"),
                                           {"radio.example", "a,IP:10.0.0.1"}, 1, unused, error));
    // The refusal comes with a text that names the bad entry.
    EXPECT_EQ(error, "Not a host name or address: a,IP:10.0.0.1");
}

TEST(TTlsContext, ServerContextNeedsMatchingReadableFiles) {
    const TestCertificate certificate;
    const TestCertificate other;
    std::string error;
    EXPECT_FALSE(TTlsContext::ForServer("/nonexistent.crt", certificate.Key(), error));
    // The error must name the file that could not be read.
    EXPECT_NE(error.find("/nonexistent.crt"), std::string::npos) << error;
    // A certificate paired with another certificate's key is refused with a text that contains
    // "mismatch".
    EXPECT_FALSE(TTlsContext::ForServer(certificate.Certificate(), other.Key(), error));
    EXPECT_NE(error.find("mismatch"), std::string::npos) << error;
    EXPECT_FALSE(TTlsContext::ForClient({"/nonexistent-ca.pem", std::nullopt}, error));
    // The matching pair is checked last, so the same error string serves every case before it.
    EXPECT_TRUE(TTlsContext::ForServer(certificate.Certificate(), certificate.Key(), error));
}

// The ways a client trusts a server, and the refusal when the trust fails.
TEST(TTlsSession, ClientTrustsByFingerprintOrCaAndRefusesAMismatch) {
    const TestCertificate certificate;
    const TestCertificate stranger;
    const struct {
        const char* name;
        TTlsTrust trust;
        std::string serverName;
        bool admitted;
        const char* failure;
    } cases[] = {
        {"pinned", {"", certificate.Fingerprint()}, "anything", true, ""},
        {"pinned other",
         {"", stranger.Fingerprint()},
         "localhost",
         false,
         "Server certificate does not match ServerFingerprint"},
        {"ca by name", {certificate.Certificate(), std::nullopt}, "localhost", true, ""},
        {"ca by address", {certificate.Certificate(), std::nullopt}, "127.0.0.1", true, ""},
        {"ca wrong name",
         {certificate.Certificate(), std::nullopt},
         "radio.example.org",
         false,
         "Server certificate does not match"},
        {"other ca",
         {stranger.Certificate(), std::nullopt},
         "localhost",
         false,
         "Server certificate does not match"},
    };
    for (const auto& c : cases) {
        // Each case gets fresh sockets and sessions, so a failed handshake leaves nothing behind
        // for the next case.
        SocketPair pair;
        auto server = TTlsSession::Accept(ServerContext(certificate), pair.server);
        auto client = TTlsSession::Connect(ClientContext(c.trust), pair.client, c.serverName);
        TTlsSession::Progress serverEnd;
        TTlsSession::Progress clientEnd;
        Handshake(*server, *client, serverEnd, clientEnd);
        EXPECT_EQ(clientEnd == TTlsSession::Progress::kDone, c.admitted) << c.name;
        // A refusal ends the handshake with an alert: the server never
        // counts it as done.
        EXPECT_EQ(serverEnd == TTlsSession::Progress::kDone, c.admitted) << c.name;
        // For admitted cases the expected failure is "", which find always matches, so this check
        // only constrains refusals.
        EXPECT_NE(client->FailureText().find(c.failure), std::string::npos)
            << c.name << ": " << client->FailureText();
        if (c.admitted) {
            // A pinned or CA-trusted session must report the fingerprint of the certificate the
            // server presented.
            EXPECT_EQ(client->PeerFingerprint(), certificate.Fingerprint()) << c.name;
        }
    }
}

// A made certificate trusted as a CA file vouches for its own names only: a
// certificate for another name, signed with its key, is refused.
TEST(TTlsSession, ACertificateSignedWithAMadeKeyIsRefusedForItsOtherName) {
    const TestCertificate made;
    test::TempDir dir;
    const std::string other = dir.Path("other.crt");
    const std::string otherKey = dir.Path("other.key");
    // openssl creates a key and certificate for other.example, signs it with the made
    // certificate's key, and copies its subjectAltName from the request.
    test::ShellOutput(
        "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + otherKey +
        " -subj /CN=other.example -addext subjectAltName=DNS:other.example -out " +
        dir.Path("other.csr") + " 2>/dev/null && openssl x509 -req -in " + dir.Path("other.csr") +
        " -CA " + made.Certificate() + " -CAkey " + made.Key() +
        " -set_serial 2 -days 1 -copy_extensions copy -out " + other + " 2>/dev/null");
    std::string error;
    const auto serverContext = TTlsContext::ForServer(other, otherKey, error);
    ASSERT_TRUE(serverContext) << error;

    SocketPair pair;
    auto server = TTlsSession::Accept(serverContext, pair.server);
    // The server name matches the new certificate's own name, so only its chain of trust can cause
    // the refusal.
    auto client = TTlsSession::Connect(ClientContext({made.Certificate(), std::nullopt}),
                                       pair.client, "other.example");
    TTlsSession::Progress serverEnd;
    TTlsSession::Progress clientEnd;
    Handshake(*server, *client, serverEnd, clientEnd);
    EXPECT_NE(clientEnd, TTlsSession::Progress::kDone);
    EXPECT_NE(client->FailureText().find("Server certificate does not match"), std::string::npos)
        << client->FailureText();
}

TEST(TTlsSession, PlainBytesOnATlsEndFailTheHandshakeClearly) {
    const TestCertificate certificate;
    SocketPair pair;
    auto server = TTlsSession::Accept(ServerContext(certificate), pair.server);
    // The plain protocol's first bytes from the other side.
    ASSERT_EQ(write(pair.client, "BRIVANTA greeting\r\n", 19), 19);
    EXPECT_EQ(server->Handshake(), TTlsSession::Progress::kFailed);
    EXPECT_NE(server->FailureText().find("TLS handshake failed"), std::string::npos)
        << server->FailureText();
}

// A session that cannot be made (SSL_new fails for want of memory), at
// either end, is one whose handshake fails with the reason: its owner ends
// the connection on its handshake's failure path, and nothing goes over the
// socket, encrypted or plain.
TEST(TTlsSession, ASessionThatCannotBeMadeFailsItsHandshakeWithTheReason) {
    const TestCertificate certificate;
    const auto serverContext = ServerContext(certificate);
    const auto clientContext = ClientContext({"", certificate.Fingerprint()});
    SocketPair pair;
    std::unique_ptr<TTlsSession> server;
    std::unique_ptr<TTlsSession> client;
    {
        // Both sessions are made while the failure object lives, and every call after the block
        // runs without it, so the failure has to be kept by the sessions themselves.
        const test::TlsSessionFailure failure;
        server = TTlsSession::Accept(serverContext, pair.server);
        client = TTlsSession::Connect(clientContext, pair.client, "localhost");
    }
    for (TTlsSession* session : {server.get(), client.get()}) {
        ASSERT_NE(session, nullptr);
        EXPECT_EQ(session->Handshake(), TTlsSession::Progress::kFailed);
        EXPECT_EQ(session->FailureText(), "No TLS session could be made: malloc failure");
        EXPECT_FALSE(session->Established());
        const iovec part{const_cast<char*>("password"), 8};
        // A failed session sends nothing, receives with ENOTCONN and reports an all-zero
        // fingerprint; Shutdown is still called on it without trouble.
        EXPECT_EQ(session->Send(&part, 1), -1);
        size_t got = 0;
        char buffer[16];
        EXPECT_EQ(session->Receive(buffer, sizeof buffer, got), ENOTCONN);
        EXPECT_EQ(session->PeerFingerprint(), TlsFingerprint{});
        session->Shutdown();
    }
    char byte;
    // On the non-blocking sockets -1 means no bytes are waiting, whereas a peer that had closed
    // would read 0, so nothing was written either way.
    EXPECT_EQ(read(pair.server, &byte, 1), -1);
    EXPECT_EQ(read(pair.client, &byte, 1), -1);
}

// A sender whose socket fills keeps the record it accepted and sends it
// first once the socket drains: every byte arrives once, in order.
TEST(TTlsSession, AcceptedRecordsSurviveAFullSocketInOrder) {
    const TestCertificate certificate;
    SocketPair pair;
    const int small = 4096;
    // A small send buffer makes the server's socket fill quickly, so Send must at times report
    // EAGAIN and hold a record.
    setsockopt(pair.server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    TByteChannel server(pair.server);
    TByteChannel client(pair.client);
    server.SetTls(TTlsSession::Accept(ServerContext(certificate), pair.server));
    client.SetTls(TTlsSession::Connect(ClientContext({"", certificate.Fingerprint()}), pair.client,
                                       "localhost"));
    TTlsSession::Progress serverEnd;
    TTlsSession::Progress clientEnd;
    Handshake(*server.Tls(), *client.Tls(), serverEnd, clientEnd);
    ASSERT_EQ(serverEnd, TTlsSession::Progress::kDone);
    ASSERT_EQ(clientEnd, TTlsSession::Progress::kDone);

    std::vector<uint8_t> sent(3 * 1024 * 1024);
    for (size_t i = 0; i < sent.size(); ++i) {
        // The value mixes each position with its 4096-byte block number, so a repeated or swapped
        // block shows up as a mismatch.
        sent[i] = static_cast<uint8_t>(i * 7 + i / 4096);
    }
    std::vector<uint8_t> received;
    size_t offset = 0;
    int parked = 0;
    std::array<uint8_t, 65536> chunk;
    while (received.size() < sent.size()) {
        if (offset < sent.size()) {
            // Each call offers up to 1000 bytes and then up to 30000 more; with 500 bytes left the
            // parts are 500 and 0.
            const iovec parts[2] = {
                {sent.data() + offset, std::min<size_t>(1000, sent.size() - offset)},
                {sent.data() + offset + std::min<size_t>(1000, sent.size() - offset),
                 std::min<size_t>(
                     30000, sent.size() - offset - std::min<size_t>(1000, sent.size() - offset))}};
            const ssize_t accepted = server.Send(parts, 2);
            if (accepted > 0) {
                // Only the bytes Send accepted are skipped, so a refused call offers the same
                // bytes again.
                offset += static_cast<size_t>(accepted);
            } else {
                ASSERT_EQ(errno, EAGAIN);
                ++parked;
            }
        } else {
            // Once every byte has been accepted, Flush pushes out records the session still holds.
            server.Tls()->Flush();
        }
        size_t got = 0;
        // The client reads until a call returns no bytes, which drains the socket before the next
        // send.
        do {
            ASSERT_EQ(client.Receive(chunk.data(), chunk.size(), got), 0);
            received.insert(received.end(), chunk.begin(), chunk.begin() + got);
        } while (got > 0);
    }
    EXPECT_GT(parked, 0);  // the socket did fill
    EXPECT_EQ(received, sent);
    // After the loop the channel must hold no pending bytes.
    EXPECT_EQ(server.PendingBytes(), 0u);

    // The end: the peer's close_notify reads as a closed connection.
    server.Tls()->Shutdown();
    size_t got = 0;
    EXPECT_EQ(client.Receive(chunk.data(), chunk.size(), got), ECONNRESET);
}

}  // namespace
}  // namespace brivanta::common
