/*
 * Checks TStatusHttpPort, a small HTTP server that hands each parsed request to a handler and
 * answers in HTTP/1.0. Exchange acts as a raw client and reads up to the port's close, so the
 * exact bytes of each response can be checked. The port writes its own error replies: 500 when the
 * handler throws, 405 for methods other than GET and HEAD, 431 for a request head over the
 * parser's limit and 505 for an unknown HTTP version. Given a TLS context, it answers over HTTPS
 * only.
 */
#include "common/StatusHttpPort.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "ShellOutput.h"
#include "TestCertificate.h"
#include "common/TcpSocket.h"
#include "common/TlsContext.h"

namespace brivanta::common {
namespace {

// Sends the bytes and reads the whole response, up to the port's close.
std::string Exchange(uint16_t port, const std::string& request) {
    TTcpSocket socket;
    if (socket.Connect("127.0.0.1", port, 1000) != 0 ||
        socket.WriteAll(request.data(), request.size()) != 0) {
        // An empty response also stands for a port that could not be reached.
        return "";
    }
    std::string response;
    socket.SetReadTimeout(5000);
    char byte = 0;
    // Reading one byte at a time until ReadExactly fails collects everything up to the server's
    // close or the read timeout.
    while (socket.ReadExactly(&byte, 1) == 0) {
        response += byte;
    }
    return response;
}

TEST(StatusHttpPortTest, AnswersEachRequestOnceAndRefusesWhatItCannotRead) {
    TStatusHttpPort port("Test", [](const THttpRequest& request) -> THttpReply {
        if (request.path == "/boom") {
            throw std::runtime_error("handler failed");
        }
        return {200, "text/plain", "path " + request.path + "\n"};
    });
    // Port 0 lets the system pick a free port, which LocalPort then reports.
    ASSERT_EQ(port.Open("127.0.0.1", 0), 0);
    // Each response is checked only by its start and its end. The query ?x=1 is split off, so the
    // handler sees /a. HEAD must end with Content-Length: 8 and the blank line, with no body, 8
    // being the length of "path /a\n". The oversized head never ends with a blank line.
    const struct Case {
        std::string request;
        std::string head;  // the response's start
        std::string body;  // its end
    } cases[] = {
        {"GET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.0 200 OK\r\nServer: Test\r\n",
         "\r\n\r\npath /a\n"},
        {"HEAD /a HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n", "Content-Length: 8\r\n\r\n"},
        {"GET /boom HTTP/1.0\r\n\r\n", "HTTP/1.0 500 Internal Server Error\r\n",
         "500 Internal Server Error\n"},
        {"DELETE /a HTTP/1.0\r\n\r\n", "HTTP/1.0 405 Method Not Allowed\r\n",
         "Allow: GET, HEAD\r\n\r\n405 Method Not Allowed\n"},
        {"GET /a HTTP/1.0\r\nX: " + std::string(THttpRequestParser::kMaxHeadBytes, 'a'),
         "HTTP/1.0 431 ", "\n"},
        {"GET /a HTTP/2.0\r\n\r\n", "HTTP/1.0 505 ", "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.substr(0, 20));
        const std::string response = Exchange(port.LocalPort(), c.request);
        EXPECT_TRUE(response.starts_with(c.head)) << response;
        EXPECT_TRUE(response.ends_with(c.body)) << response;
    }
    port.Close();
    EXPECT_FALSE(port.IsOpen());
    // After Close, the port no longer accepts, so Exchange returns empty.
    EXPECT_EQ(Exchange(port.LocalPort(), "GET / HTTP/1.0\r\n\r\n"), "");
}

// Opened with a TLS context, the port speaks HTTPS only: curl, checking the
// certificate, gets its answers (GET and HEAD), and a plain request none.
TEST(StatusHttpPortTest, WithATlsContextItAnswersOverHttpsOnly) {
    const test::TestCertificate certificate;
    std::string error;
    const auto context =
        TTlsContext::ForServer(certificate.Certificate(), certificate.Key(), error);
    ASSERT_TRUE(context) << error;
    TStatusHttpPort port("Test", [](const THttpRequest& request) {
        return THttpReply{200, "text/plain", "path " + request.path + "\n"};
    });
    ASSERT_EQ(port.Open("127.0.0.1", 0, context), 0);
    const std::string url = "https://127.0.0.1:" + std::to_string(port.LocalPort()) + "/a";
    // curl checks the server against the test certificate, so a correct answer shows the TLS
    // handshake succeeded.
    const std::string curl = "curl -sS --max-time 5 --cacert " + certificate.Certificate() + " ";
    EXPECT_EQ(test::ShellOutput(curl + url), "path /a\n");
    EXPECT_NE(test::ShellOutput(curl + "-I " + url).find("Content-Length: 8\r\n"),
              std::string::npos);
    // A plain-text request on the TLS port gets no handler answer.
    EXPECT_EQ(Exchange(port.LocalPort(), "GET /a HTTP/1.0\r\n\r\n").find("path /a"),
              std::string::npos);
}

TEST(StatusHttpPortTest, ABindAddressThatIsNoAddressIsRefused) {
    TStatusHttpPort port("Test", [](const THttpRequest&) { return THttpReply{}; });
    // A host name is refused with EINVAL, and the port stays closed.
    EXPECT_EQ(port.Open("localhost", 0), EINVAL);
    EXPECT_FALSE(port.IsOpen());
}

}  // namespace
}  // namespace brivanta::common
