#include "server/icecast/IcecastSource.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackListener.h"
#include "TestCertificate.h"
#include "common/TlsSession.h"
#include "protocol/StreamTestKit.h"
#include "server/icecast/IcecastConnection.h"

namespace brivanta::server {
namespace {

// Passes the payloads through behind a fixed header, like the MPEG container
// with a header to show where each connection starts.
class PassContainer : public IStreamContainer {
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

// A connection the TLS Icecast took: the bytes as they came on the wire,
// and the request head and body as its session decrypted them.
struct TlsTaken {
    std::string wire;
    std::string head;
    std::string body;
};

// Writes all bytes to a non-blocking socket (a test's few kilobytes).
void SendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            data += sent;
            size -= static_cast<size_t>(sent);
        } else if (sent < 0 && errno != EAGAIN && errno != EINTR) {
            return;
        } else {
            pollfd entry{fd, POLLOUT, 0};
            poll(&entry, 1, 50);
        }
    }
}

// A local Icecast that speaks TLS with the given certificate, built on the
// same TTlsSession: each connection's bytes pass through a socket pair to a
// session of the server's own, so the wire bytes can be kept as they came.
// Every request head that arrives decrypted is answered 200 OK, and what
// follows it is kept as the body. A thread a connection.
class TlsIcecast {
  public:
    explicit TlsIcecast(const test::TestCertificate& certificate) {
        std::string error;
        context_ =
            common::TTlsContext::ForServer(certificate.Certificate(), certificate.Key(), error);
        EXPECT_TRUE(context_) << error;
        listenFd_ = test::ListenOnLoopback(16, port_);
        accepter_ = std::jthread([this](std::stop_token stop) { Accept(stop); });
    }
    ~TlsIcecast() {
        accepter_.request_stop();
        shutdown(listenFd_, SHUT_RDWR);
        accepter_.join();
        close(listenFd_);
        handlers_.clear();
    }

    uint16_t Port() const { return port_; }
    std::vector<TlsTaken> Connections() {
        std::lock_guard lock(mutex_);
        return taken_;
    }
    // Waits (at most 15 s) until `done` holds for the connections taken.
    bool WaitFor(const std::function<bool(const std::vector<TlsTaken>&)>& done) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(15), [&] { return done(taken_); });
    }

  private:
    void Accept(const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK);
            if (fd < 0) {
                continue;
            }
            size_t index = 0;
            {
                std::lock_guard lock(mutex_);
                index = taken_.size();
                taken_.emplace_back();
            }
            handlers_.emplace_back([this, fd, index](std::stop_token handlerStop) {
                Serve(fd, index, handlerStop);
                close(fd);
            });
        }
    }

    // Relays wire <-> session and steps the session, until the client goes.
    void Serve(int wire, size_t index, const std::stop_token& stop) {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
        auto session = common::TTlsSession::Accept(context_, pair[0]);
        bool answered = false;
        bool ended = false;
        char buffer[16384];
        while (!stop.stop_requested() && !ended) {
            pollfd entries[2] = {{wire, POLLIN, 0}, {pair[1], POLLIN, 0}};
            poll(entries, 2, 20);
            const ssize_t got = recv(wire, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got > 0) {
                Note(index,
                     [&](TlsTaken& taken) { taken.wire.append(buffer, static_cast<size_t>(got)); });
                SendAll(pair[1], buffer, static_cast<size_t>(got));
            } else if (got == 0) {
                ended = true;  // one last step of the session for what came before
            }
            ssize_t back = recv(pair[1], buffer, sizeof buffer, MSG_DONTWAIT);
            if (back > 0) {
                SendAll(wire, buffer, static_cast<size_t>(back));
            }
            if (!session->Established() &&
                session->Handshake() == common::TTlsSession::Progress::kFailed) {
                break;
            }
            size_t plain = 0;
            while (session->Established() && session->Receive(buffer, sizeof buffer, plain) == 0 &&
                   plain > 0) {
                Note(index, [&](TlsTaken& taken) {
                    if (answered) {
                        taken.body.append(buffer, plain);
                    } else {
                        taken.head.append(buffer, plain);
                    }
                });
                if (!answered && Connections()[index].head.find("\r\n\r\n") != std::string::npos) {
                    answered = true;
                    const iovec part{const_cast<char*>(kOk.data()), kOk.size()};
                    session->Send(&part, 1);
                    session->Flush();
                }
            }
            while ((back = recv(pair[1], buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
                SendAll(wire, buffer, static_cast<size_t>(back));
            }
        }
        close(pair[0]);
        close(pair[1]);
    }

    void Note(size_t index, const std::function<void(TlsTaken&)>& change) {
        std::lock_guard lock(mutex_);
        change(taken_[index]);
        changed_.notify_all();
    }

    std::shared_ptr<const common::TTlsContext> context_;
    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<TlsTaken> taken_;  // guarded by mutex_
    std::list<std::jthread> handlers_;
    std::jthread accepter_;
};

struct IcecastSourceTest : ::testing::Test {
    TStreamQueue queue;
    testkit::LogSink log;
    std::string contentType = "audio/mpeg";
    TIcecastSetting tls;  // only its Tls, TlsCa and ServerFingerprint are used
    std::unique_ptr<TIcecastSource> source;

    void StartSource(uint16_t port) {
        TIcecastSource::Config config;
        config.target.Host = "127.0.0.1";
        config.target.Port = port;
        config.target.Mount = "/live";
        config.target.User = "source";
        config.target.Password = "hackme";
        config.target.Tls = tls.Tls;
        config.target.TlsCa = tls.TlsCa;
        config.target.ServerFingerprint = tls.ServerFingerprint;
        config.streamName = "Test FM";
        source = std::make_unique<TIcecastSource>(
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
    TIcecastSource::Config config;
    config.target.Host = "127.0.0.1";
    config.target.Port = icecast.Port();
    config.target.Mount = "/live";
    TIcecastSource noContainer(
        queue, config,
        [](std::string& error) -> std::unique_ptr<IStreamContainer> {
            error = "no container for this codec";
            return nullptr;
        },
        log.Writer());
    noContainer.Start();
    ASSERT_TRUE(Logged("Icecast: the stream cannot be sent (no container for this codec)"));
    noContainer.Stop();
    EXPECT_TRUE(icecast.Connections().empty());
}

// True when every connection began with a TLS handshake record and nothing of
// the request ever crossed the wire in plain text.
bool OnlyTlsOnTheWire(const std::vector<TlsTaken>& taken) {
    return std::all_of(taken.begin(), taken.end(), [](const TlsTaken& connection) {
        return !connection.wire.empty() && connection.wire[0] == 0x16 &&
               connection.wire.find("PUT") == std::string::npos &&
               connection.wire.find("c291cmNlOmhhY2ttZQ") == std::string::npos &&
               connection.wire.find("admin/metadata") == std::string::npos;
    });
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Over TLS the PUT, the stream and the title requests reach the server
// decrypted, and none of it is readable on the wire.
TEST_F(IcecastSourceTest, StreamsAndSendsTitlesOverTls) {
    const test::TestCertificate certificate;
    TlsIcecast icecast(certificate);
    tls.Tls = true;
    tls.ServerFingerprint = Lower(certificate.FingerprintText());  // case is ignored
    StartSource(icecast.Port());
    ASSERT_TRUE(Logged("Icecast: connected to 127.0.0.1:" + std::to_string(icecast.Port()) +
                       "/live over TLS"))
        << testing::PrintToString(log.Lines());
    const std::string head = icecast.Connections().at(0).head;
    EXPECT_EQ(head.rfind("PUT /live HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("\r\nAuthorization: Basic c291cmNlOmhhY2ttZQ==\r\n"), std::string::npos);

    Add("abc");
    Add("Artist - Song", 1);
    ASSERT_TRUE(icecast.WaitFor([](const std::vector<TlsTaken>& taken) {
        return taken.size() >= 2 && taken[0].body.find("abc") != std::string::npos &&
               taken[1].head.find("\r\n\r\n") != std::string::npos;
    })) << testing::PrintToString(log.Lines());
    EXPECT_EQ(icecast.Connections()[0].body, "HDRabc");
    EXPECT_EQ(icecast.Connections()[1].head.rfind(
                  "GET /admin/metadata?mount=%2Flive&mode=updinfo&charset=UTF-8&song=Artist%20-%"
                  "20Song ",
                  0),
              0u)
        << icecast.Connections()[1].head;
    source->Stop();
    EXPECT_TRUE(OnlyTlsOnTheWire(icecast.Connections()));
    EXPECT_FALSE(log.Has("Icecast: title update refused (no HTTP answer)"));
}

// The certificate is trusted by the CA file, the pinned fingerprint or the
// system's CAs. One that is not trusted is refused before a byte of the
// request is sent, retried on the back-off and logged once with the reason;
// no attempt falls back to plain text.
TEST_F(IcecastSourceTest, TlsTrustDecidesAndARefusalIsLoggedOnce) {
    const test::TestCertificate certificate;
    const test::TestCertificate other;
    const test::TestCertificate otherName({"other.example"});
    struct Case {
        const char* name;
        const test::TestCertificate& served;
        std::string ca;
        std::string fingerprint;
        std::string refusal;  // the failure's start; empty: trusted
    };
    const std::vector<Case> cases = {
        {"pinned", certificate, "", certificate.FingerprintText(), ""},
        {"by CA", certificate, certificate.Certificate(), "", ""},
        {"pinned other", certificate, "", other.FingerprintText(),
         "Server certificate does not match ServerFingerprint: it is " +
             certificate.FingerprintText()},
        {"other CA", certificate, other.Certificate(), "",
         "Server certificate does not match " + other.Certificate() + ": "},
        {"other name", otherName, otherName.Certificate(), "",
         "Server certificate does not match " + otherName.Certificate() + ": "},
        {"system CAs", certificate, "", "", "Server certificate does not match the system's CAs: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsIcecast icecast(c.served);
        tls = {};
        tls.Tls = true;
        tls.TlsCa = c.ca;
        tls.ServerFingerprint = c.fingerprint;
        const size_t logged = log.Lines().size();
        StartSource(icecast.Port());
        const std::string failureStart =
            "Icecast: cannot connect to 127.0.0.1:" + std::to_string(icecast.Port()) +
            " over TLS (" + c.refusal;
        if (c.refusal.empty()) {
            EXPECT_TRUE(icecast.WaitFor([](const std::vector<TlsTaken>& taken) {
                return !taken.empty() && taken[0].head.rfind("PUT /live ", 0) == 0;
            }));
        } else {
            // Three attempts: at the start, 0.5 s and 1.5 s later.
            EXPECT_TRUE(icecast.WaitFor(
                [](const std::vector<TlsTaken>& taken) { return taken.size() >= 3; }));
            EXPECT_TRUE(Logged(failureStart)) << testing::PrintToString(log.Lines());
        }
        source.reset();
        const auto lines = log.Lines();
        const auto failures = std::count_if(lines.begin() + logged, lines.end(), [&](auto& line) {
            return line.rfind("Icecast: cannot connect", 0) == 0;
        });
        EXPECT_EQ(failures, c.refusal.empty() ? 0 : 1) << testing::PrintToString(lines);
        const auto taken = icecast.Connections();
        EXPECT_TRUE(OnlyTlsOnTheWire(taken));
        if (!c.refusal.empty()) {
            for (const TlsTaken& connection : taken) {
                EXPECT_EQ(connection.head, "");
            }
        }
    }
}

// Trust settings that cannot be used keep the output from starting: no
// connection is made, and the log says why.
TEST_F(IcecastSourceTest, UnusableTlsSettingsKeepTheOutputFromStarting) {
    ScriptedIcecast icecast(
        [](ScriptedIcecast&, int, const std::string&, size_t, const std::stop_token&) {});
    struct Case {
        std::string ca;
        std::string fingerprint;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"", "AB:CD:EF",
         "Icecast: ServerFingerprint \"AB:CD:EF\" is not a SHA-256 fingerprint (64 hex digits, "
         "as openssl x509 -noout -fingerprint -sha256 prints them); the output does not start"},
        {"/nonexistent/ca.pem", "", "Icecast: Cannot read the CA file /nonexistent/ca.pem: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        tls = {};
        tls.Tls = true;
        tls.TlsCa = c.ca;
        tls.ServerFingerprint = c.fingerprint;
        StartSource(icecast.Port());
        EXPECT_TRUE(Logged(c.logged)) << testing::PrintToString(log.Lines());
        source.reset();
    }
    EXPECT_TRUE(icecast.Connections().empty());
    // Without Tls the trust settings are not used at all.
    tls.Tls = false;
    tls.ServerFingerprint = "not a fingerprint";
    StartSource(icecast.Port());
    EXPECT_TRUE(icecast.WaitFor([](const std::vector<Taken>& taken) { return !taken.empty(); }));
}

// A server that never answers the handshake holds the source in a bounded
// wait that Stop ends at once.
TEST_F(IcecastSourceTest, StopIsPromptDuringTheTlsHandshake) {
    ScriptedIcecast icecast([](ScriptedIcecast&, int, const std::string&, size_t,
                               const std::stop_token&) {});  // a ClientHello is no request head
    tls.Tls = true;
    StartSource(icecast.Port());
    // The scripted server notes a connection at once but says so only after
    // a request head: its list is looked at instead.
    ASSERT_TRUE(testkit::WaitUntil([&] { return !icecast.Connections().empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto before = std::chrono::steady_clock::now();
    source->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
    EXPECT_TRUE(log.Lines().empty()) << testing::PrintToString(log.Lines());
    EXPECT_TRUE(icecast.Connections()[0].head.empty());
}

}  // namespace
}  // namespace brivanta::server
