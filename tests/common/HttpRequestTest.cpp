/*
 * Tests for the HTTP request head parser. Feed takes bytes in any split and returns kNeedMore
 * until a blank line ends the head, kComplete with the parsed request, or kError with a status:
 * 400 for malformed heads, 405 for methods other than GET and HEAD, 414 or 431 when the head is
 * too long, and 505 for HTTP/2.0. The parsed path loses its query and fragment, header lookup
 * ignores case, and header values are trimmed.
 */
#include "common/HttpRequest.h"

#include <gtest/gtest.h>

#include <string>

namespace brivanta::common {
namespace {

// status is read only for kError cases and path only for kComplete cases.
struct HeadCase {
    const char* name;
    std::string bytes;
    THttpRequestParser::State state;
    int status;        // for kError
    const char* path;  // for kComplete
};

TEST(HttpRequestTest, HeadsGiveRequestOrStatus) {
    using S = THttpRequestParser::State;
    // Exactly the head limit in bytes, so any case carrying it goes over. In the target this gives
    // 414, in a header 431.
    const std::string big(THttpRequestParser::kMaxHeadBytes, 'a');
    // In "head just fits", the fixed parts are 16 bytes of request line, 3 bytes of "X: " and 4
    // bytes of final CR LF CR LF, 23 in all. Adding the limit minus 23 lands exactly on the limit,
    // which is still accepted.
    const HeadCase cases[] = {
        {"plain GET", "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n", S::kComplete, 0, "/stream"},
        {"HEAD, bare LF", "HEAD /stream HTTP/1.0\n\n", S::kComplete, 0, "/stream"},
        {"query dropped", "GET /status.json?x=1#f HTTP/1.1\r\n\r\n", S::kComplete, 0,
         "/status.json"},
        {"unfinished", "GET /stream HTTP/1.1\r\nHost: x\r\n", S::kNeedMore, 0, nullptr},
        {"POST", "POST /stream HTTP/1.1\r\n\r\n", S::kError, 405, nullptr},
        {"SOURCE", "SOURCE /stream HTTP/1.0\r\n\r\n", S::kError, 405, nullptr},
        {"no version", "GET /stream\r\n\r\n", S::kError, 400, nullptr},
        {"relative target", "GET stream HTTP/1.1\r\n\r\n", S::kError, 400, nullptr},
        {"binary", "\x16\x03\x01\x02\xfc\x03\x03 / \r\n\r\n", S::kError, 400, nullptr},
        {"empty request line", "\r\n\r\n", S::kError, 400, nullptr},
        {"header without colon", "GET / HTTP/1.1\r\nHost x\r\n\r\n", S::kError, 400, nullptr},
        {"folded header", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", S::kError, 400, nullptr},
        {"blank in header name", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", S::kError, 400, nullptr},
        {"bare CR in target", "GET /a\rb HTTP/1.1\r\n\r\n", S::kError, 400, nullptr},
        {"raw byte in target", "GET /\xff HTTP/1.1\r\n\r\n", S::kError, 400, nullptr},
        {"bare CR in header", "GET / HTTP/1.1\r\nA: b\rX: y\r\n\r\n", S::kError, 400, nullptr},
        {"tab in header value", "GET / HTTP/1.1\r\nA:\tb\tc\r\n\r\n", S::kComplete, 0, "/"},
        {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", S::kError, 505, nullptr},
        {"long target", "GET /" + big, S::kError, 414, nullptr},
        {"long headers", "GET / HTTP/1.1\r\nX: " + big, S::kError, 431, nullptr},
        {"head just fits",
         "GET / HTTP/1.1\r\nX: " + std::string(THttpRequestParser::kMaxHeadBytes - 23, 'b') +
             "\r\n\r\n",
         S::kComplete, 0, "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        THttpRequestParser parser;
        // Each case goes to a fresh parser in one piece.
        EXPECT_EQ(parser.Feed(c.bytes), c.state);
        if (c.state == S::kError) {
            EXPECT_EQ(parser.ErrorStatus(), c.status);
        }
        if (c.state == S::kComplete) {
            EXPECT_EQ(parser.Request().path, c.path);
        }
    }
}

// Byte by byte, with the end of the head split anywhere, and a body after it.
TEST(HttpRequestTest, HeadArrivingInPiecesIsTheSameRequest) {
    // Fed one byte at a time, the parser says kNeedMore until all bytes before "BODY" are in (size
    // − 4), then kComplete, also for the body bytes after.
    const std::string head =
        "GET /stream HTTP/1.1\r\nhost: a\r\nIcy-MetaData:  1 \r\nUser-Agent: VLC/3\r\n\r\nBODY";
    THttpRequestParser parser;
    for (size_t i = 0; i < head.size(); ++i) {
        const auto state = parser.Feed(head.substr(i, 1));
        ASSERT_EQ(state, i + 1 < head.size() - 4 ? THttpRequestParser::State::kNeedMore
                                                 : THttpRequestParser::State::kComplete)
            << i;
    }
    const THttpRequest& request = parser.Request();
    EXPECT_EQ(request.method, "GET");
    // Looked up in upper case but sent as "Icy-MetaData:  1 ", so the lookup ignores case and the
    // value is trimmed to "1".
    EXPECT_EQ(request.Header("ICY-METADATA"), "1");
    EXPECT_EQ(request.Header("Host"), "a");
    EXPECT_EQ(request.Header("Accept"), std::nullopt);
}

}  // namespace
}  // namespace brivanta::common
