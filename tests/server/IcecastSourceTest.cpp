#include "server/icecast/IcecastSource.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackListener.h"
#include "protocol/StreamTestKit.h"
#include "server/icecast/IcecastConnection.h"

namespace brivanta::server {
namespace {

// Passes the payloads through behind a fixed header, like the MPEG container
// with a header to show where each connection starts.
class PassContainer : public StreamContainer {
  public:
    explicit PassContainer(std::string type) : type_(std::move(type)) {}
    const std::string& ContentType() const override { return type_; }
    const protocol::Bytes& Header() const override { return header_; }
    protocol::Bytes Convert(protocol::ByteView payload) override {
        return {payload.begin(), payload.end()};
    }

  private:
    std::string type_;
    protocol::Bytes header_{'H', 'D', 'R'};
};

// One connection the scripted server took: when, the request's head, and
// what came after it.
struct Taken {
    int64_t acceptedMs = 0;
    std::string head;
    std::string body;
};

// A local TCP server playing an Icecast that behaves as its script says. The
// script gets each connection after its request head has been read; every
// connection has a thread of its own until the script returns.
class ScriptedIcecast {
  public:
    using Script = std::function<void(ScriptedIcecast& server, int fd, const std::string& head,
                                      size_t index, const std::stop_token& stop)>;

    explicit ScriptedIcecast(Script script) : script_(std::move(script)) {
        listenFd_ = test::ListenOnLoopback(16, port_);
        accepter_ = std::jthread([this](std::stop_token stop) { Accept(stop); });
    }
    ~ScriptedIcecast() {
        accepter_.request_stop();
        shutdown(listenFd_, SHUT_RDWR);
        accepter_.join();
        close(listenFd_);
        handlers_.clear();  // each stops and joins
    }

    uint16_t Port() const { return port_; }

    std::vector<Taken> Connections() {
        std::lock_guard lock(mutex_);
        return taken_;
    }
    // Waits (at most 15 s) until `done` holds for the connections taken.
    bool WaitFor(const std::function<bool(const std::vector<Taken>&)>& done) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(15), [&] { return done(taken_); });
    }

    // Script steps.
    static void Answer(int fd, const std::string& text) {
        ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(text.size()));
    }
    void ReadBody(int fd, size_t index, const std::stop_token& stop) {
        char buffer[4096];
        while (!stop.stop_requested()) {
            pollfd entry{fd, POLLIN, 0};
            if (poll(&entry, 1, 50) <= 0) {
                continue;
            }
            const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                return;
            }
            std::lock_guard lock(mutex_);
            taken_[index].body.append(buffer, static_cast<size_t>(got));
            changed_.notify_all();
        }
    }
    static void Hold(const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

  private:
    void Accept(const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            const int fd = accept(listenFd_, nullptr, nullptr);
            if (fd < 0) {
                continue;
            }
            size_t index = 0;
            {
                std::lock_guard lock(mutex_);
                index = taken_.size();
                taken_.push_back({SteadyNowMs(), {}, {}});
            }
            handlers_.emplace_back([this, fd, index](std::stop_token handlerStop) {
                std::string head;
                if (ReadHead(fd, head, handlerStop)) {
                    {
                        std::lock_guard lock(mutex_);
                        taken_[index].head = head;
                        changed_.notify_all();
                    }
                    script_(*this, fd, head, index, handlerStop);
                }
                close(fd);
                std::lock_guard lock(mutex_);
                changed_.notify_all();
            });
        }
    }
    static bool ReadHead(int fd, std::string& head, const std::stop_token& stop) {
        char c = 0;
        while (!stop.stop_requested() && head.find("\r\n\r\n") == std::string::npos) {
            pollfd entry{fd, POLLIN, 0};
            if (poll(&entry, 1, 50) <= 0) {
                continue;
            }
            if (recv(fd, &c, 1, 0) != 1) {
                return false;
            }
            head.push_back(c);
        }
        return !stop.stop_requested();
    }

    Script script_;
    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Taken> taken_;  // guarded by mutex_
    std::list<std::jthread> handlers_;
    std::jthread accepter_;
};

const std::string kOk = "HTTP/1.0 200 OK\r\n\r\n";

struct IcecastSourceTest : ::testing::Test {
    StreamQueue queue;
    testkit::LogSink log;
    std::string contentType = "audio/mpeg";
    std::unique_ptr<IcecastSource> source;

    void StartSource(uint16_t port) {
        IcecastSource::Config config;
        config.target.Host = "127.0.0.1";
        config.target.Port = port;
        config.target.Mount = "/live";
        config.target.User = "source";
        config.target.Password = "hackme";
        config.streamName = "Test FM";
        source = std::make_unique<IcecastSource>(
            queue, config,
            [this](std::string&) { return std::make_unique<PassContainer>(contentType); },
            log.Writer());
        source->Start();
    }
    void Add(const std::string& text, uint8_t type = protocol::btMusic) {
        queue.Append(text.data(), text.size(), type);
    }
    bool Logged(const std::string& start) {
        return log.WaitForMatch([&](const std::string& line) { return line.rfind(start, 0) == 0; });
    }
};

// The source logs in with PUT and basic authentication, sends the container's
// header and then the stream from the newest block on; a title block becomes
// an admin request on a connection of its own; a lost connection is retried
// after 0.5 s and starts again with the header.
TEST_F(IcecastSourceTest, StreamsSendsTitlesAndReconnectsAfterALoss) {
    std::atomic<bool> dropFirst{false};
    ScriptedIcecast icecast([&](ScriptedIcecast& server, int fd, const std::string& head,
                                size_t index, const std::stop_token& stop) {
        ScriptedIcecast::Answer(fd, kOk);
        if (head.rfind("PUT", 0) != 0) {
            return;
        }
        if (index == 0) {
            while (!dropFirst && !stop.stop_requested()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            return;
        }
        server.ReadBody(fd, index, stop);
    });
    Add("old");  // queued before the start: not sent
    StartSource(icecast.Port());
    ASSERT_TRUE(
        Logged("Icecast: connected to 127.0.0.1:" + std::to_string(icecast.Port()) + "/live"));
    const std::string head = icecast.Connections().at(0).head;
    EXPECT_EQ(head.rfind("PUT /live HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("\r\nAuthorization: Basic c291cmNlOmhhY2ttZQ==\r\n"), std::string::npos);
    EXPECT_NE(head.find("\r\nContent-Type: audio/mpeg\r\n"), std::string::npos);
    EXPECT_NE(head.find("\r\nice-name: Test FM\r\n"), std::string::npos);

    Add("Artist - Song", 1);
    ASSERT_TRUE(icecast.WaitFor([](const std::vector<Taken>& taken) {
        return taken.size() >= 2 && !taken[1].head.empty();
    }));
    EXPECT_EQ(
        icecast.Connections()[1].head.rfind(
            "GET /admin/metadata?mount=%2Flive&mode=updinfo&charset=UTF-8&song=Artist%20-%20Song ",
            0),
        0u)
        << icecast.Connections()[1].head;

    dropFirst = true;
    ASSERT_TRUE(Logged("Icecast: connection lost ("));
    EXPECT_TRUE(log.WaitForMatch([](const std::string& line) {
        return line.find("connection lost") != std::string::npos &&
               line.find("retry in 0.5 s") != std::string::npos;
    }));
    // The new connection gets the header first, then what the queue holds
    // from the moment of its login on, and the title again.
    ASSERT_TRUE(icecast.WaitFor([](const std::vector<Taken>& taken) {
        return taken.size() >= 3 && taken[2].head.rfind("PUT", 0) == 0;
    }));
    Add("abc");
    Add("def");
    ASSERT_TRUE(icecast.WaitFor([](const std::vector<Taken>& taken) {
        return taken.size() >= 3 && taken[2].body.find("def") != std::string::npos;
    }));
    const std::string body = icecast.Connections()[2].body;
    EXPECT_EQ(body.rfind("HDR", 0), 0u) << body;
    EXPECT_NE(body.find("abcdef"), std::string::npos) << body;
    EXPECT_EQ(body.find("old"), std::string::npos) << body;
    EXPECT_TRUE(icecast.WaitFor([](const std::vector<Taken>& taken) {
        return taken.size() >= 4 &&
               taken[3].head.find("song=Artist%20-%20Song") != std::string::npos;
    }));
}

// Each failed attempt waits twice as long as the one before, starting at
// 0.5 s, with one log line naming the wait.
TEST_F(IcecastSourceTest, FailedAttemptsBackOffDoublingFromHalfASecond) {
    ScriptedIcecast icecast([](ScriptedIcecast&, int, const std::string&, size_t,
                               const std::stop_token&) {});  // closes at once
    StartSource(icecast.Port());
    ASSERT_TRUE(icecast.WaitFor([](const std::vector<Taken>& taken) { return taken.size() >= 4; }));
    const auto taken = icecast.Connections();
    const int64_t waits[] = {500, 1000, 2000};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_GE(taken[i + 1].acceptedMs - taken[i].acceptedMs, waits[i] - 20) << i;
    }
    for (const char* wait : {"retry in 0.5 s", "retry in 1 s", "retry in 2 s"}) {
        EXPECT_TRUE(log.WaitForMatch([&](const std::string& line) {
            return line.rfind("Icecast: no answer from 127.0.0.1:", 0) == 0 &&
                   line.find(wait) != std::string::npos;
        })) << wait;
    }
}

// Each kind of failure is logged with what went wrong and the wait.
TEST_F(IcecastSourceTest, EachFailureIsLoggedWithItsReason) {
    struct Case {
        std::string answer;
        std::string logged;  // after "Icecast: "
    };
    const std::vector<Case> cases = {
        {"", "no answer from 127.0.0.1:PORT (Connection reset by peer), retry in 0.5 s"},
        {"ICY 200 OK\r\n\r\n", "127.0.0.1:PORT did not answer as an HTTP server, retry in 0.5 s"},
        {"HTTP/1.0 404 Not Found\r\n\r\n",
         "127.0.0.1:PORT answered 404 Not Found for /live, retry in 0.5 s"},
        // Icecast's own answer while it still holds the mount for a source
        // whose loss it has not noticed yet.
        {"HTTP/1.0 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
         "Mountpoint in use",
         "the mount /live is still in use (403 Forbidden), retry in 0.5 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        ScriptedIcecast icecast(
            [&](ScriptedIcecast&, int fd, const std::string&, size_t, const std::stop_token&) {
                if (!c.answer.empty()) {
                    ScriptedIcecast::Answer(fd, c.answer);
                }
            });
        std::string line = "Icecast: " + c.logged;
        if (const size_t port = line.find("PORT"); port != std::string::npos) {
            line.replace(port, 4, std::to_string(icecast.Port()));
        }
        StartSource(icecast.Port());
        EXPECT_TRUE(log.WaitFor(line)) << testing::PrintToString(log.Lines());
        source.reset();
    }
}

// Whatever the server does, Stop returns at once: during a 60 s wait after a
// refused login, while the server never answers the request, and while it
// has stopped reading the stream.
TEST_F(IcecastSourceTest, StopIsPromptWhateverTheServerDoes) {
    struct Case {
        const char* name;
        std::string answer;  // empty: none
        bool stopsReading;
        std::string logStart;  // the line that shows the state was reached
    };
    const std::vector<Case> cases = {
        {"refused", "HTTP/1.0 401 Authentication Required\r\n\r\n", false,
         "Icecast refused the source login for /live (401 Authentication Required): check User "
         "and Password, retry in 60 s"},
        {"forbidden", "HTTP/1.0 403 Forbidden\r\n\r\nContent-type not supported", false,
         "Icecast refused the source for /live (403 Forbidden: Content-type not supported), retry "
         "in 60 s"},
        {"silent", "", false, ""},
        {"stalled", kOk, true, "Icecast: connected to"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedIcecast icecast(
            [&](ScriptedIcecast&, int fd, const std::string&, size_t, const std::stop_token& stop) {
                if (!c.answer.empty()) {
                    ScriptedIcecast::Answer(fd, c.answer);
                }
                if (c.answer.empty() || c.stopsReading) {
                    ScriptedIcecast::Hold(stop);
                }
            });
        StartSource(icecast.Port());
        ASSERT_TRUE(icecast.WaitFor([](const std::vector<Taken>& taken) {
            return !taken.empty() && !taken[0].head.empty();
        }));
        if (!c.logStart.empty()) {
            ASSERT_TRUE(Logged(c.logStart));
        }
        if (c.stopsReading) {
            // Enough to fill both sockets' buffers, so the source waits in a write.
            const std::string block(60000, 'x');
            for (int i = 0; i < 400; ++i) {
                Add(block);
            }
            ASSERT_TRUE(testkit::WaitUntil([&] { return queue.Size() >= 400; }));
        }
        const auto before = std::chrono::steady_clock::now();
        source->Stop();
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
        EXPECT_EQ(icecast.Connections().size(), 1u);
        source.reset();
    }
}

// Icecast keeps no header for a WAV stream, so later listeners cannot play
// it: the source is sent, with a warning once.
TEST_F(IcecastSourceTest, AWavStreamIsSentWithAWarning) {
    ScriptedIcecast icecast([](ScriptedIcecast& server, int fd, const std::string&, size_t index,
                               const std::stop_token& stop) {
        ScriptedIcecast::Answer(fd, kOk);
        server.ReadBody(fd, index, stop);
    });
    contentType = "audio/wav";
    StartSource(icecast.Port());
    ASSERT_TRUE(Logged("Icecast: connected to"));
    EXPECT_TRUE(
        Logged("Icecast: players that join a WAV stream after its start get no WAV "
               "header and cannot play it; MP3, Opus or FLAC suit Icecast"));
    EXPECT_NE(icecast.Connections()[0].head.find("\r\nContent-Type: audio/wav\r\n"),
              std::string::npos);
}

TEST_F(IcecastSourceTest, AStreamWithoutAContainerIsNotSent) {
    ScriptedIcecast icecast(
        [](ScriptedIcecast&, int, const std::string&, size_t, const std::stop_token&) {});
    IcecastSource::Config config;
    config.target.Host = "127.0.0.1";
    config.target.Port = icecast.Port();
    config.target.Mount = "/live";
    IcecastSource noContainer(
        queue, config,
        [](std::string& error) -> std::unique_ptr<StreamContainer> {
            error = "no container for this codec";
            return nullptr;
        },
        log.Writer());
    noContainer.Start();
    ASSERT_TRUE(Logged("Icecast: the stream cannot be sent (no container for this codec)"));
    noContainer.Stop();
    EXPECT_TRUE(icecast.Connections().empty());
}

}  // namespace
}  // namespace brivanta::server
