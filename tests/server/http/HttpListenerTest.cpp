#include "server/http/HttpListener.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "PassThroughContainer.h"
#include "common/Clock.h"
#include "protocol/StreamTestKit.h"

namespace brivanta::server {
namespace {

const protocol::TStreamParams kParams{common::TWaveFormatEx{85, 2, 44100, 16000, 1, 0, 12},
                                      "MPEG Layer-3 Codec", "128 kBit/s"};

struct HttpListenerTest : ::testing::Test {
    common::TVirtualClock clock{100000};
    testkit::LogSink log;
    TStreamQueue queue;
    THttpStreamFeed feed{&PassThroughContainer::Create, 1, log.Writer()};
    int fds[2] = {-1, -1};
    common::TByteChannel channel;  // the server's end

    void SetUp() override {
        queue.SetStreamParams(kParams);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
        const int small = 4096;  // forces partial writes
        setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        channel = common::TByteChannel(fds[0]);
    }
    void TearDown() override {
        close(fds[0]);
        close(fds[1]);
    }

    void AddMusic(const std::string& bytes) {
        queue.Append(bytes.data(), bytes.size(), protocol::btMusic);
    }
    void AddTitle(const std::string& title) { queue.Append(title.data(), title.size(), 1); }

    // Writes until the listener is up to date, draining the other end between writes.
    std::string Drain(THttpListener& listener) {
        std::string received;
        uint64_t sent = 0;
        for (;;) {
            const auto outcome = listener.WritePending(feed, channel, sent);
            char buffer[1500];
            for (ssize_t got; (got = read(fds[1], buffer, sizeof(buffer))) > 0;) {
                received.append(buffer, static_cast<size_t>(got));
            }
            if (outcome != THttpListener::Outcome::kParked) {
                EXPECT_EQ(outcome, THttpListener::Outcome::kUpToDate);
                EXPECT_EQ(sent, received.size());
                return received;
            }
        }
    }
};

// Splits an ICY stream into its audio and the metadata texts, checking that
// a block comes after every `interval` audio bytes.
void SplitIcy(const std::string& body, size_t interval, std::string& audio,
              std::vector<std::string>& titles) {
    size_t at = 0;
    while (at < body.size()) {
        const size_t take = std::min(interval, body.size() - at);
        audio += body.substr(at, take);
        at += take;
        if (take < interval || at == body.size()) {
            return;
        }
        const size_t length = static_cast<uint8_t>(body[at]) * 16u;
        ASSERT_LE(at + 1 + length, body.size());
        std::string text = body.substr(at + 1, length);
        text.erase(text.find_last_not_of('\0') + 1);
        titles.push_back(text);
        at += 1 + length;
    }
}

// Chunks of odd sizes cut by the metadata interval, partial writes of a small
// socket, and titles that change between blocks: the audio arrives whole and
// in order, and each title once, as it comes due.
TEST_F(HttpListenerTest, MetadataInterleavesAudioAtEveryInterval) {
    AddMusic("old block, before the join");
    AddMusic("first");  // the newest block when the listener joins
    feed.Pull(queue);
    constexpr int kInterval = 100;
    THttpListener listener("HTTP/1.0 200 OK\r\n\r\n", feed, kInterval);

    std::string expectedAudio = std::string(PassThroughContainer::kHeader) + "first";
    const auto addMusic = [&](const std::string& bytes) {
        AddMusic(bytes);
        expectedAudio += bytes;
    };
    addMusic(std::string(250, 'a'));
    AddTitle("Artist - Song");
    addMusic(std::string(7000, 'b'));
    feed.Pull(queue);
    std::string body = Drain(listener);
    AddTitle("It's the 'Next' one");
    for (int i = 1; i < 40; ++i) {
        addMusic(std::string(static_cast<size_t>(i * 13), static_cast<char>('c' + i % 20)));
    }
    feed.Pull(queue);
    body += Drain(listener);

    const std::string head = "HTTP/1.0 200 OK\r\n\r\n";
    ASSERT_EQ(body.substr(0, head.size()), head);
    std::string audio;
    std::vector<std::string> titles;
    SplitIcy(body.substr(head.size()), kInterval, audio, titles);
    EXPECT_EQ(audio, expectedAudio);
    ASSERT_GE(titles.size(), 3u);
    // The title is current when its block comes due; after that, empty blocks.
    EXPECT_EQ(titles[0], "StreamTitle='Artist - Song';");
    EXPECT_EQ(titles[1], "");
    const auto next =
        std::find(titles.begin(), titles.end(), "StreamTitle='It\\'s the \\'Next\\' one';");
    ASSERT_NE(next, titles.end());
    EXPECT_EQ(std::count_if(titles.begin(), titles.end(), [](auto& t) { return !t.empty(); }), 2);
}

// Without metadata the body is the header and the chunks, nothing between.
TEST_F(HttpListenerTest, PlainStreamIsHeaderThenChunks) {
    AddMusic("x");
    feed.Pull(queue);
    THttpListener listener("H\r\n\r\n", feed, 0);
    AddTitle("ignored");
    AddMusic(std::string(20000, 'y'));
    feed.Pull(queue);
    EXPECT_EQ(Drain(listener), "H\r\n\r\nHEADx" + std::string(20000, 'y'));
}

// A listener whose next chunk fell out of the feed is told, not handed a gap.
TEST_F(HttpListenerTest, ListenerPastTheHeldChunksIsBehind) {
    AddMusic("x");
    feed.Pull(queue);
    THttpListener listener("H\r\n\r\n", feed, 0);
    for (size_t i = 0; i < THttpStreamFeed::kMaxChunks + 1; ++i) {
        AddMusic("z");
        if (i % 1000 == 0) {
            feed.Pull(queue);
        }
    }
    feed.Pull(queue);
    uint64_t sent = 0;
    EXPECT_EQ(listener.WritePending(feed, channel, sent), THttpListener::Outcome::kBehind);
}

TEST(HttpListenerMetadata, BlockIsPaddedToSixteenAndBounded) {
    EXPECT_EQ(THttpListener::MetadataBlock(""), protocol::Bytes{0});
    const auto block = THttpListener::MetadataBlock("abc");  // 18 bytes of text
    ASSERT_EQ(block.size(), 33u);
    EXPECT_EQ(block[0], 2);
    EXPECT_EQ(block[18], ';');
    EXPECT_EQ(block[19], 0);
    EXPECT_EQ(THttpListener::MetadataBlock(std::string(5000, 'x')).size(), 1u + 255 * 16);
}

TEST(HttpListenerMetadata, QuotesAreEscapedAndALongTitleStaysOneClosedField) {
    const std::string fill(4065, 'x');  // the longest title that fits in 255 x 16 bytes
    const std::string euro = "\xE2\x82\xAC";
    const struct {
        std::string title;
        std::string text;
    } cases[] = {
        {"Don't Stop", "StreamTitle='Don\\'t Stop';"},
        {"a';StreamUrl='http://x", "StreamTitle='a\\';StreamUrl=\\'http://x';"},
        {fill, "StreamTitle='" + fill + "';"},
        {fill + "y", "StreamTitle='" + fill + "';"},
        // An escape or a character that would not fit whole is left out whole.
        {fill.substr(1) + "'", "StreamTitle='" + fill.substr(1) + "';"},
        {fill.substr(2) + euro, "StreamTitle='" + fill.substr(2) + "';"},
        {fill.substr(3) + euro, "StreamTitle='" + fill.substr(3) + euro + "';"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title.substr(0, 40));
        EXPECT_EQ(THttpListener::MetadataText(c.title), c.text);
        EXPECT_LE(THttpListener::MetadataText(c.title).size(), 255u * 16);
    }
}

}  // namespace
}  // namespace brivanta::server
