#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "PassThroughContainer.h"
#include "common/Clock.h"
#include "common/TcpSocket.h"
#include "protocol/StreamTestKit.h"
#include "server/WriteRoundCount.h"
#include "server/net/BatchingRule.h"
#include "server/outputs/NetPorts.h"

namespace brivanta::server {
namespace {

const protocol::TStreamParams kParams{common::TWaveFormatEx{85, 2, 44100, 16000, 1, 0, 12},
                                      "MPEG Layer-3 Codec", "128 kBit/s"};

// A stream server with its HTTP port on loopback, over a pass-through
// container, and HTTP clients as plain sockets.
struct HttpPortTest : ::testing::Test {
    common::TVirtualClock clock{100000};
    testkit::LogSink outLog;
    testkit::LogSink connectLog;
    TStreamQueue queue;
    TListenerRegistry registry{clock};
    TNetPorts server{queue, registry, TPortLogs{outLog.Writer(), connectLog.Writer()}};
    THttpPortConfig config;

    void SetUp() override {
        config.stationName = "Studio A";
        config.containerFactory = &PassThroughContainer::Create;
    }
    void TearDown() override { server.Stop(); }

    void StartServer(bool withStream = true) {
        registry.SetSlotCount(16);
        if (withStream) {
            queue.SetStreamParams(kParams);
        }
        ASSERT_EQ(server.Start("127.0.0.1", 0, 16, &config), 0);
        ASSERT_EQ(server.HttpResult(), 0);
    }

    common::TTcpSocket Request(const std::string& head) {
        common::TTcpSocket socket;
        EXPECT_EQ(socket.Connect("127.0.0.1", server.HttpLocalPort(), 2000), 0);
        socket.SetReadTimeout(5000);
        if (!head.empty()) {
            EXPECT_EQ(socket.WriteAll(head.data(), head.size()), 0);
        }
        return socket;
    }

    // The response head, up to its blank line.
    static std::string ReadHead(common::TTcpSocket& socket) {
        std::string head;
        char c = 0;
        while (head.find("\r\n\r\n") == std::string::npos && socket.ReadExactly(&c, 1) == 0) {
            head += c;
        }
        return head;
    }

    static std::string ReadToEnd(common::TTcpSocket& socket) {
        std::string bytes;
        char c = 0;
        while (socket.ReadExactly(&c, 1) == 0) {
            bytes += c;
        }
        return bytes;
    }

    static std::string ReadBytes(common::TTcpSocket& socket, size_t count) {
        std::string bytes(count, '\0');
        EXPECT_EQ(socket.ReadExactly(bytes.data(), count), 0);
        return bytes;
    }

    std::string Get(const std::string& path) {
        auto socket = Request("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
        return ReadToEnd(socket);
    }

    void AddMusic(const std::string& bytes) {
        queue.Append(bytes.data(), bytes.size(), protocol::btMusic);
    }

    int HttpListeners() {
        const std::string status = Get("/status.json");
        const size_t at = status.find("\"http\":");
        return at == std::string::npos ? -1 : std::stoi(status.substr(at + 7));
    }
};

// Every request but a stream's gets its status and body, then the close.
TEST_F(HttpPortTest, RequestsGetTheirStatusAndAreClosed) {
    StartServer();
    const struct {
        const char* request;
        const char* statusLine;
        const char* body;  // nullptr: a stream, which stays open
    } cases[] = {
        {"GET /nothing HTTP/1.1\r\n\r\n", "HTTP/1.0 404 Not Found\r\n", "404 Not Found\n"},
        {"HEAD /nothing HTTP/1.1\r\n\r\n", "HTTP/1.0 404 Not Found\r\n", ""},
        {"POST /stream HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.0 405 ",
         "405 Method Not Allowed\n"},
        {"BREW /stream HTTP/1.1\r\n\r\n", "HTTP/1.0 405 ", "405 Method Not Allowed\n"},
        {"GET /stream\r\n\r\n", "HTTP/1.0 400 ", "400 Bad Request\n"},
        {"GET /stream HTTP/1.1\r\nNo colon\r\n\r\n", "HTTP/1.0 400 ", "400 Bad Request\n"},
        {"HEAD /stream HTTP/1.1\r\n\r\n", "HTTP/1.0 200 OK\r\n", ""},
        {"GET /stream HTTP/1.1\r\nX: y\r\n\r\n", "HTTP/1.0 200 OK\r\n", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        auto socket = Request(c.request);
        const std::string head = ReadHead(socket);
        EXPECT_EQ(head.substr(0, std::string(c.statusLine).size()), c.statusLine) << head;
        if (c.body) {
            EXPECT_EQ(ReadToEnd(socket), c.body);
            EXPECT_TRUE(socket.PeerClosed());  // closed by the server, not by the read time-out
        }
    }
}

// A head that never ends, within 8 KiB or past it, and a client that sends
// nothing: each is answered and closed, and none counts as a listener.
TEST_F(HttpPortTest, SlowAndOversizedHeadsAreAnsweredAndHoldNothing) {
    server.Http().SetHeadTimeout(300);
    server.Http().SetLinger(300);
    StartServer();
    auto silent = Request("");
    auto slow = Request("GET /stream HTTP/1.1\r\nHost: x\r\n");
    const std::string oversized =
        "GET /stream HTTP/1.1\r\nX: " + std::string(common::THttpRequestParser::kMaxHeadBytes, 'a');
    auto huge = Request(oversized);
    EXPECT_EQ(ReadHead(huge).substr(0, 13), "HTTP/1.0 431 ");
    EXPECT_EQ(ReadHead(slow).substr(0, 13), "HTTP/1.0 408 ");
    EXPECT_EQ(ReadHead(silent).substr(0, 13), "HTTP/1.0 408 ");
    for (auto* socket : {&silent, &slow, &huge}) {
        ReadToEnd(*socket);
        EXPECT_TRUE(socket->PeerClosed());
    }
    EXPECT_EQ(HttpListeners(), 0);
}

// Requests still arriving are bounded: at the bound the oldest is closed
// without an answer to take the new one, which is then served.
TEST_F(HttpPortTest, TooManyUnfinishedHeadsDropTheOldest) {
    StartServer();
    std::vector<common::TTcpSocket> waiting;
    for (int i = 0; i < THttpPort::kMaxPendingHeads; ++i) {
        waiting.push_back(Request("GET /stream HTTP/1.1\r\n"));
    }
    // One more arrival, answered at once, takes the oldest one's place.
    EXPECT_EQ(Get("/status.json").substr(0, 15), "HTTP/1.0 200 OK");
    ASSERT_TRUE(testkit::WaitUntil([&] { return waiting.front().PeerClosed(); }));
    EXPECT_EQ(ReadToEnd(waiting.front()), "");
    auto last = std::move(waiting.back());
    EXPECT_EQ(last.WriteAll("\r\n", 2), 0);
    EXPECT_EQ(ReadHead(last).substr(0, 16), "HTTP/1.0 200 OK\r");
}

TEST_F(HttpPortTest, MountAnswers503WhileThereIsNoStream) {
    StartServer(false);
    EXPECT_EQ(Get("/stream").substr(0, 13), "HTTP/1.0 503 ");
    queue.SetStreamParams(kParams);
    auto socket = Request("GET /stream HTTP/1.0\r\n\r\n");
    EXPECT_EQ(ReadHead(socket).substr(0, 16), "HTTP/1.0 200 OK\r");
}

// A listener joins at the newest block, gets the container's header first and
// then every block as it is queued.
TEST_F(HttpPortTest, ListenerGetsHeaderThenBlocksFromTheNewest) {
    StartServer();
    AddMusic("old;");
    AddMusic("newest;");
    auto socket = Request("GET /stream HTTP/1.1\r\n\r\n");
    const std::string head = ReadHead(socket);
    EXPECT_NE(head.find("Content-Type: audio/x-test\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("icy-name: Studio A\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("icy-metaint"), std::string::npos) << head;
    EXPECT_EQ(ReadBytes(socket, 11), "HEADnewest;");
    AddMusic("next;");
    queue.Append("title", 5, 1);
    AddMusic("last;");
    EXPECT_EQ(ReadBytes(socket, 10), "next;last;");
}

// A player's opening and end reach the server log, as a stream listener's
// do; a player that keeps coming back within the minute is counted, and the
// count said when the window ends (here, when the port stops). A HEAD
// request is no player.
TEST_F(HttpPortTest, PlayersOpeningsAndEndsAreLoggedAndARepeatingOneIsThinned) {
    StartServer();
    auto head = Request("HEAD /stream HTTP/1.0\r\n\r\n");
    EXPECT_EQ(ReadHead(head).substr(0, 13), "HTTP/1.0 200 ");
    for (int visit = 0; visit < 4; ++visit) {
        auto player = Request("GET /stream HTTP/1.1\r\n\r\n");
        ASSERT_EQ(ReadHead(player).substr(0, 13), "HTTP/1.0 200 ");
        player.Close();
        ASSERT_TRUE(testkit::WaitUntil([&] {
            AddMusic("x");  // a write finds the closed player
            return HttpListeners() == 0;
        }));
    }
    server.Stop();
    const auto lines = outLog.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "HTTP stream open for 127.0.0.1"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "HTTP disconnect 127.0.0.1"), 1);
    EXPECT_TRUE(outLog.Has("Opened 3 more HTTP streams from 127.0.0.1 in the last minute"));
}

// HTTP listeners have their own limit; at it, a player is answered 503, and
// stream-port slots stay free for the stream's own clients.
TEST_F(HttpPortTest, ListenersBeyondTheirLimitGet503) {
    config.maxListeners = 2;
    StartServer();
    auto first = Request("GET /stream HTTP/1.1\r\n\r\n");
    auto second = Request("GET /stream HTTP/1.1\r\n\r\n");
    EXPECT_EQ(ReadHead(first).substr(0, 13), "HTTP/1.0 200 ");
    EXPECT_EQ(ReadHead(second).substr(0, 13), "HTTP/1.0 200 ");
    EXPECT_EQ(Get("/stream").substr(0, 13), "HTTP/1.0 503 ");
    EXPECT_EQ(Get("/stream").substr(0, 13), "HTTP/1.0 503 ");
    const auto lines = outLog.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "HTTP listener refused: 2 listening"), 1);
    EXPECT_EQ(registry.Slots().size(), 16u);
    for (const auto& slot : registry.Slots()) {
        EXPECT_EQ(slot.state, ssFree);
    }
    first.Close();
    AddMusic("wakes the loop, which finds the closed listener");
    ASSERT_TRUE(testkit::WaitUntil([&] {
        AddMusic("x");
        return HttpListeners() == 1;
    }));
    auto third = Request("GET /stream HTTP/1.1\r\n\r\n");
    EXPECT_EQ(ReadHead(third).substr(0, 13), "HTTP/1.0 200 ");
}

// Players announce no buffer: by default, past a handful of them, each is
// written as if it had a 2 s buffer, in rounds 200 ms apart; SendInterval 0
// writes each block as it is queued. A 2-byte block every 100 ms for 3 s:
// at most 17 rounds at 200 ms (a late reader merges some), about 30 at once.
TEST_F(HttpPortTest, PlayersAreWrittenInRoundsUnlessOverridden) {
    constexpr int kBlocks = 30;
    config.maxListeners = TBatchingRule::kHandful + 4;
    StartServer();
    AddMusic("b;");
    std::vector<common::TTcpSocket> crowd;
    for (int i = 0; i < TBatchingRule::kHandful; ++i) {
        crowd.push_back(Request("GET /stream HTTP/1.1\r\n\r\n"));
        ReadHead(crowd.back());
    }
    const auto countRounds = [this] {
        auto player = Request("GET /stream HTTP/1.1\r\n\r\n");
        ReadHead(player);
        EXPECT_EQ(ReadBytes(player, 6), "HEADb;");
        auto reader = std::async(std::launch::async, [&player] {
            return CountWriteRounds(kBlocks, [&player] { return ReadBytes(player, 2) == "b;"; });
        });
        for (int i = 0; i < kBlocks; ++i) {
            AddMusic("b;");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return reader.get();
    };
    EXPECT_LE(countRounds(), 17) << "automatic";
    server.SetSendInterval(0);
    EXPECT_GE(countRounds(), 18) << "SendInterval 0";
}

// A listener that reads nothing is dropped after the stall time; one that
// reads keeps its stream.
TEST_F(HttpPortTest, ListenerThatTakesNothingIsDropped) {
    server.Http().SetStalledListenerTimeout(300);
    StartServer();
    auto stuck = Request("GET /stream HTTP/1.1\r\n\r\n");
    const int small = 4096;
    setsockopt(stuck.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    auto reader = Request("GET /stream HTTP/1.1\r\n\r\n");
    ReadHead(reader);
    ASSERT_TRUE(testkit::WaitUntil([&] { return HttpListeners() == 2; }));
    const std::string block(4000, 'm');
    std::string received;
    ASSERT_TRUE(testkit::WaitUntil([&] {
        AddMusic(block);
        char buffer[65536];
        size_t got = 0;
        reader.ReadAvailable(buffer, sizeof(buffer), got);
        received.append(buffer, got);
        return outLog.Has("HTTP 127.0.0.1:" + std::to_string(stuck.LocalPort()) +
                          " dropped: took nothing for 300 ms");
    }));
    EXPECT_EQ(HttpListeners(), 1);
    EXPECT_GT(received.size(), 100000u);
}

// A listener that reads slower than the stream comes but keeps reading is
// not stalled: each byte it takes counts, until it falls out of the feed.
TEST_F(HttpPortTest, SlowReaderThatKeepsReadingStays) {
    server.Http().SetStalledListenerTimeout(500);
    StartServer();
    auto slow = Request("GET /stream HTTP/1.1\r\n\r\n");
    const int small = 4096;
    setsockopt(slow.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    ReadHead(slow);
    const std::string block(60000, 's');  // far more than it reads: it stays parked
    size_t received = 0;
    const auto start = std::chrono::steady_clock::now();
    // Reads half of what is queued each round, for several stall times.
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(2000)) {
        AddMusic(block);
        char buffer[4096];
        size_t got = 0;
        if (slow.ReadAvailable(buffer, sizeof(buffer), got) != 0) {
            break;
        }
        received += got;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(HttpListeners(), 1);
    EXPECT_GT(received, 0u);
    for (const auto& line : outLog.Lines()) {
        EXPECT_EQ(line.find("dropped"), std::string::npos) << line;
    }
}

// The title queued as an external data block reaches an ICY listener in the
// metadata block due next.
TEST_F(HttpPortTest, IcyListenerGetsTheTitleInMetadata) {
    StartServer();
    auto socket = Request("GET /stream HTTP/1.1\r\nIcy-MetaData: 1\r\n\r\n");
    const std::string head = ReadHead(socket);
    ASSERT_NE(head.find("icy-metaint: 16000\r\n"), std::string::npos) << head;
    const std::string title = "Artist - Song";
    queue.Append(title.data(), title.size(), 1);
    AddMusic(std::string(20000, 'a'));
    EXPECT_EQ(ReadBytes(socket, 16000), "HEAD" + std::string(15996, 'a'));
    const std::string length = ReadBytes(socket, 1);
    const std::string text = ReadBytes(socket, static_cast<uint8_t>(length[0]) * 16u);
    EXPECT_EQ(text.substr(0, text.find('\0')), "StreamTitle='Artist - Song';");
}

// While no player listens the feed is kept up only now and then; the first
// player to come still starts at the newest block, with the title sent while
// nobody listened.
TEST_F(HttpPortTest, FirstPlayerAfterAQuietSpellStartsAtTheNewestWithTheTitle) {
    StartServer();
    const std::string title = "Artist - Song";
    queue.Append(title.data(), title.size(), 1);
    for (size_t i = 0; i + 2 < TStreamQueue::kMaxBlocks; ++i) {
        AddMusic("a");
    }
    AddMusic(std::string(16000, 'b'));
    auto socket = Request("GET /stream HTTP/1.1\r\nIcy-MetaData: 1\r\n\r\n");
    ReadHead(socket);
    EXPECT_EQ(ReadBytes(socket, 16000), "HEAD" + std::string(15996, 'b'));
    const std::string length = ReadBytes(socket, 1);
    const std::string text = ReadBytes(socket, static_cast<uint8_t>(length[0]) * 16u);
    EXPECT_EQ(text.substr(0, text.find('\0')), "StreamTitle='Artist - Song';");
}

// A change of format ends the listeners of the old one: their players reconnect.
TEST_F(HttpPortTest, FormatChangeEndsTheListeners) {
    StartServer();
    auto socket = Request("GET /stream HTTP/1.1\r\n\r\n");
    ReadHead(socket);
    auto other = kParams;
    other.formatName = "64 kBit/s";
    queue.SetStreamParams(other);
    AddMusic("new format");
    ReadToEnd(socket);
    EXPECT_TRUE(socket.PeerClosed());
    EXPECT_TRUE(outLog.WaitForMatch([](const std::string& line) {
        return line.find("dropped: the stream's format changed") != std::string::npos;
    }));
}

TEST_F(HttpPortTest, StatusCountsBothKindsOfListeners) {
    StartServer();
    auto listener = Request("GET /stream HTTP/1.1\r\n\r\n");
    ReadHead(listener);
    AddMusic("12345");
    ReadBytes(listener, 9);
    const std::string status = Get("/status.json");
    const std::string body = status.substr(status.find("\r\n\r\n") + 4);
    EXPECT_NE(body.find("\"state\":\"online\""), std::string::npos) << body;
    EXPECT_NE(body.find("\"listeners\":{\"stream\":0,\"http\":1}"), std::string::npos) << body;
    EXPECT_NE(body.find("\"seq\":1,"), std::string::npos) << body;
    const std::string metrics = Get("/metrics");
    EXPECT_NE(metrics.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
    EXPECT_NE(metrics.find("brivanta_listeners{kind=\"http\"} 1\n"), std::string::npos);
}

}  // namespace
}  // namespace brivanta::server
