// The relay's input against a real stream port on loopback: it takes the
// origin's blocks under their numbers, comes back after a cut without a gap,
// and says why when it cannot get in; over TLS only with an origin it trusts.

#include "server/inputs/RelayInput.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "LoopbackListener.h"
#include "TestCertificate.h"
#include "client/StreamRelay.h"
#include "common/EventLoop.h"
#include "server/StreamServerFixture.h"
#include "server/inputs/RelayBackoff.h"

namespace brivanta::server {
namespace {

using testkit::WaitUntil;

// The relay's own loop, on a thread, as the engine's would be.
struct RelayInputTest : StreamServerFixture {
    common::TSystemClock relayClock;
    common::TEventLoop loop{relayClock};
    testkit::LogSink relayLog;
    TStreamQueue relayQueue;
    std::mutex announcedMutex;
    std::vector<protocol::TStreamParams> announced;  // guarded by announcedMutex
    TRelayInput relay{loop, relayQueue, relayLog.Writer(),
                      [this](const protocol::TStreamParams& p) {
                          std::lock_guard lock(announcedMutex);
                          announced.push_back(p);
                      }};
    std::atomic<int> renumbered{0};  // calls of the renumbered hook
    std::thread loopThread{[this] { loop.Run(); }};

    RelayInputTest() {
        relay.SetRenumberedHook([this] { ++renumbered; });
    }

    void TearDown() override {
        loop.Post([this] { relay.Stop(); });
        loop.Quit();
        loopThread.join();
        StreamServerFixture::TearDown();
    }

    static TRelayInput::Config ConfigFor(uint16_t port, const std::string& password = "secret") {
        TRelayInput::Config config;
        config.origin = {"127.0.0.1", port};
        config.password = password;
        config.bufferSeconds = 3.0;
        return config;
    }
    void StartRelay(const TRelayInput::Config& config) {
        loop.Post([this, config] { relay.Start(config); });
    }
    void StartRelay(uint16_t port, const std::string& password = "secret") {
        StartRelay(ConfigFor(port, password));
    }

    // The origin's stream port, (re)started plain or with the certificate.
    void StartOrigin(bool tls) {
        server.Stop();
        std::shared_ptr<const common::TTlsContext> context;
        if (tls) {
            std::string error;
            context =
                common::TTlsContext::ForServer(certificate.Certificate(), certificate.Key(), error);
            ASSERT_TRUE(context) << error;
        }
        server.Stream().SetTls(context);
        StartServer();
    }
    TRelayInput::Config TlsConfig() const {
        TRelayInput::Config config = ConfigFor(server.LocalPort());
        config.tls = true;
        config.serverFingerprint = certificate.FingerprintText();
        return config;
    }
    std::string OriginPrefix() const {
        return "Relay: origin 127.0.0.1:" + std::to_string(server.LocalPort()) + ": ";
    }

    test::TestCertificate certificate;

    bool RelayHas(uint16_t seq) {
        TStreamBlock block;
        return relayQueue.NextBlock(seq, block);
    }

    // The block numbered seq is the same in both queues: type and payload.
    void ExpectSameBlock(uint16_t seq) {
        TStreamBlock original;
        TStreamBlock relayed;
        uint16_t at = seq;
        ASSERT_TRUE(queue.NextBlock(at, original)) << seq;
        at = seq;
        ASSERT_TRUE(relayQueue.NextBlock(at, relayed)) << seq;
        EXPECT_EQ(relayed.seq, seq);
        EXPECT_EQ(relayed.type, original.type) << seq;
        EXPECT_EQ(*relayed.payload, *original.payload) << seq;
    }

    size_t AnnouncedCount() {
        std::lock_guard lock(announcedMutex);
        return announced.size();
    }
};

TEST_F(RelayInputTest, QueuesTheOriginsBlocksUnderTheirNumbersTypesAndPayloads) {
    StartServer();
    AddBlocks(100);  // the origin's numbers are well ahead of any of the relay's own
    StartRelay(server.LocalPort());
    ASSERT_TRUE(WaitUntil([&] { return RelayHas(100); }));
    EXPECT_TRUE(
        relayLog.Has("Relay: connected to origin 127.0.0.1:" + std::to_string(server.LocalPort())));
    ASSERT_EQ(AnnouncedCount(), 1u);
    EXPECT_EQ(announced[0], params);

    // Music and data blocks alike, as the origin numbered them.
    const uint8_t title[] = {'N', 'e', 'w', 's'};
    queue.Append(title, sizeof title, 1);
    AddBlocks(3);
    const uint8_t command[] = {0x7F};
    queue.Append(command, sizeof command, 254);
    ASSERT_TRUE(WaitUntil([&] { return relayQueue.LastSeq() == queue.LastSeq(); }));
    EXPECT_EQ(relayQueue.OldestSeq(), 100);  // the newest block the origin held, then on
    for (uint16_t seq = 100; seq <= queue.LastSeq(); ++seq) {
        ExpectSameBlock(seq);
    }
}

// The origin is reached through a TCP relay that the test cuts while the
// origin goes on: the relay resumes at the block after its newest, so its
// queue goes on without a restart and holds every block once.
TEST_F(RelayInputTest, ResumesAfterACutAtTheBlockAfterItsNewest) {
    StartServer();
    AddBlocks(10);
    client::testkit::StreamRelay cut(server.LocalPort());
    StartRelay(cut.Port());
    ASSERT_TRUE(WaitUntil([&] { return RelayHas(10); }));

    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        while (feeding) {
            AddBlocks(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cut.Interrupt(client::testkit::Outage::Close, 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    feeding = false;
    feeder.join();

    const std::string origin = "127.0.0.1:" + std::to_string(cut.Port());
    EXPECT_TRUE(relayLog.WaitForMatch(
        [&](const std::string& line) { return line.starts_with("Relay: lost origin " + origin); }));
    ASSERT_TRUE(WaitUntil([&] { return relayQueue.LastSeq() == queue.LastSeq(); }));
    EXPECT_EQ(relayQueue.OldestSeq(), 10) << "the relay's queue started again: a gap";
    EXPECT_EQ(relayQueue.Size(), size_t{queue.LastSeq()} - 10 + 1);
    for (uint16_t seq = 10; seq <= queue.LastSeq(); ++seq) {
        ExpectSameBlock(seq);
    }
    EXPECT_EQ(AnnouncedCount(), 2u);  // one for each admitted login
    EXPECT_EQ(renumbered, 0);
}

// When the origin does not hold the block asked for (it restarted, or the
// outage outlasted its queue), its newest comes: the relay's queue starts
// again there rather than hold numbers that do not follow.
TEST_F(RelayInputTest, AJumpInTheOriginsNumbersStartsTheQueueAgain) {
    relayQueue.AppendAs(500, "x", 1, protocol::btMusic);  // the relay ran before
    StartServer();
    AddBlocks(20);
    StartRelay(server.LocalPort());
    ASSERT_TRUE(WaitUntil([&] { return RelayHas(20); }));
    EXPECT_EQ(relayQueue.OldestSeq(), 20);
    EXPECT_EQ(relayQueue.Size(), 1u);
    ExpectSameBlock(20);
    EXPECT_EQ(renumbered, 1);
}

// An origin that numbers its stream anew while the relay is connected (it is
// a relay itself, whose origin restarted): the hook is told once, before the
// queue starts again at the new numbers.
TEST_F(RelayInputTest, AnOriginThatNumbersAnewOnTheConnectionIsToldOnce) {
    StartServer();
    AddBlocks(30);
    StartRelay(server.LocalPort());
    ASSERT_TRUE(WaitUntil([&] { return RelayHas(30); }));
    EXPECT_EQ(renumbered, 0);
    queue.AppendAs(7, "y", 1, protocol::btMusic);
    ASSERT_TRUE(WaitUntil([&] { return RelayHas(7); }));
    AddBlocks(3);
    ASSERT_TRUE(WaitUntil([&] { return RelayHas(10); }));
    EXPECT_EQ(renumbered, 1);
    EXPECT_EQ(relayQueue.OldestSeq(), 7);
    ExpectSameBlock(7);
    ExpectSameBlock(10);
}

// The engine stops the input from within the announcement when its outputs
// do not start: nothing of that login is queued, the input is idle, and a
// start afterwards relays as ever.
TEST_F(RelayInputTest, AnInputStoppedAsItsLoginIsAnnouncedQueuesNothingAndStartsAgain) {
    StartServer();
    AddBlocks(50);
    TStreamQueue ownQueue;
    std::atomic<int> announcements{0};
    TRelayInput* input = nullptr;
    TRelayInput stopping{loop, ownQueue, relayLog.Writer(), [&](const protocol::TStreamParams&) {
                             if (++announcements == 1) {
                                 input->Stop();
                             }
                         }};
    input = &stopping;
    const TRelayInput::Config config = ConfigFor(server.LocalPort());
    const auto onLoop = [&](const std::function<void()>& call) {
        std::promise<void> done;
        loop.Post([&] {
            call();
            done.set_value();
        });
        done.get_future().wait();
    };
    onLoop([&] { stopping.Start(config); });
    ASSERT_TRUE(WaitUntil([&] { return announcements == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // ticks of a stale login
    bool running = true;
    onLoop([&] { running = stopping.Running(); });
    EXPECT_FALSE(running);
    EXPECT_EQ(ownQueue.Size(), 0u);
    EXPECT_TRUE(relayLog.Has("Relay: stopped relaying origin 127.0.0.1:" +
                             std::to_string(server.LocalPort())));

    onLoop([&] { stopping.Start(config); });
    EXPECT_TRUE(WaitUntil([&] { return ownQueue.Size() > 0 && ownQueue.LastSeq() == 50; }));
    onLoop([&] { stopping.Stop(); });
}

TEST_F(RelayInputTest, EveryFailureToGetInIsLoggedWithTheOrigin) {
    struct Case {
        const char* name;
        bool originListens;
        const char* password;
        const char* logged;
    } cases[] = {
        {"wrong password", true, "wrong", "refused the login: wrong password ([Relay] Password)"},
        {"nothing listens", false, "secret", "Connection refused"},
    };
    StartServer();
    AddBlocks(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint16_t port = server.LocalPort();
        if (!c.originListens) {
            port = test::FreePort();
        }
        StartRelay(port, c.password);
        const std::string prefix = "Relay: origin 127.0.0.1:" + std::to_string(port) + ": ";
        EXPECT_TRUE(relayLog.WaitFor(prefix + c.logged));
        for (const std::string& line : relayLog.Lines()) {
            EXPECT_FALSE(line.starts_with("Relay: connected")) << line;
        }
        loop.Post([this] { relay.Stop(); });
    }
}

// Trusted by the pinned fingerprint, or by the certificate as the CA with
// the origin's address checked: the relay logs in over TLS and takes every
// block as it would in plain text.
TEST_F(RelayInputTest, ATrustedTlsOriginIsRelayed) {
    StartOrigin(true);
    const struct {
        const char* name;
        bool byCa;
    } cases[] = {{"fingerprint", false}, {"ca", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TRelayInput::Config config = TlsConfig();
        if (c.byCa) {
            config.serverFingerprint.clear();
            config.tlsCa = certificate.Certificate();
        }
        AddBlocks(5);
        StartRelay(config);
        ASSERT_TRUE(WaitUntil([&] { return relayQueue.LastSeq() == queue.LastSeq(); }));
        AddBlocks(3);
        ASSERT_TRUE(WaitUntil([&] { return relayQueue.LastSeq() == queue.LastSeq(); }));
        for (uint16_t seq = relayQueue.OldestSeq(); seq <= queue.LastSeq(); ++seq) {
            ExpectSameBlock(seq);
        }
        loop.Post([this] { relay.Stop(); });
    }
    const std::string origin = "origin 127.0.0.1:" + std::to_string(server.LocalPort());
    EXPECT_TRUE(relayLog.Has("Relay: relaying " + origin + " (buffer 3.0 s, TLS)"));
    EXPECT_TRUE(relayLog.Has("Relay: connected to " + origin));
    for (const std::string& line : relayLog.Lines()) {
        EXPECT_FALSE(line.starts_with(OriginPrefix())) << line;
    }
}

// An origin the relay does not trust, TLS settings that cannot be used, or
// an origin that does not speak TLS: the attempt fails with a line saying
// why, nothing is queued, and the login never reaches the origin.
TEST_F(RelayInputTest, AnOriginNotTrustedOverTlsIsNeverLoggedInTo) {
    const test::TestCertificate stranger;
    struct Case {
        const char* name;
        bool originTls;
        std::function<void(TRelayInput::Config&)> set;
        std::string logged;  // how the failure line goes on
    } cases[] = {
        {"another certificate pinned", true,
         [&](TRelayInput::Config& c) { c.serverFingerprint = stranger.FingerprintText(); },
         "Server certificate does not match ServerFingerprint: it is " +
             certificate.FingerprintText()},
        {"a CA that does not vouch for it", true,
         [&](TRelayInput::Config& c) {
             c.serverFingerprint.clear();
             c.tlsCa = stranger.Certificate();
         },
         "Server certificate does not match " + stranger.Certificate()},
        {"a fingerprint that is none", true,
         [](TRelayInput::Config& c) { c.serverFingerprint = "12:34"; },
         "TLS cannot be used: ServerFingerprint \"12:34\" is not a SHA-256 fingerprint"},
        {"a CA file that cannot be read", true,
         [](TRelayInput::Config& c) { c.tlsCa = "/nonexistent/ca.pem"; },
         "TLS cannot be used: Cannot read the CA file /nonexistent/ca.pem"},
        {"a plain origin", false, [](TRelayInput::Config&) {}, "TLS handshake failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartOrigin(c.originTls);
        AddBlocks(3);
        TRelayInput::Config config = TlsConfig();
        c.set(config);
        StartRelay(config);
        const std::string expected = OriginPrefix() + c.logged;
        EXPECT_TRUE(relayLog.WaitForMatch([&](const std::string& line) {
            return line.starts_with(expected);
        })) << expected;
        std::this_thread::sleep_for(std::chrono::milliseconds(600));  // the back-off's retry
        loop.Post([this] { relay.Stop(); });
        EXPECT_EQ(relayQueue.Size(), 0u);
        EXPECT_EQ(AnnouncedCount(), 0u);
        for (const std::string& line : connectLog.Lines()) {
            EXPECT_FALSE(line.starts_with("Start ")) << line;
        }
    }
    for (const std::string& line : relayLog.Lines()) {
        EXPECT_FALSE(line.starts_with("Relay: connected")) << line;
    }
}

// A peer that takes the connection and never answers the handshake holds
// the relay no longer than the connect's deadline.
TEST_F(RelayInputTest, AnOriginSilentInTheHandshakeFailsAtTheConnectsDeadline) {
    uint16_t port = 0;
    const int silent = test::ListenOnLoopback(4, port);  // never accepts: the kernel does
    TRelayInput::Config config = ConfigFor(port);
    config.bufferSeconds = 1.0;  // steps of 500 ms
    config.tls = true;
    config.serverFingerprint = certificate.FingerprintText();
    StartRelay(config);
    const std::string expected =
        "Relay: origin 127.0.0.1:" + std::to_string(port) + ": no TLS handshake within 500 ms";
    EXPECT_TRUE(relayLog.WaitFor(expected)) << expected;
    loop.Post([this] { relay.Stop(); });
    close(silent);
}

TEST(RelayBackoffTest, QuickWhileTheBufferLastsThenGrowingToItsMost) {
    TRelayBackoff backoff;
    EXPECT_EQ(backoff.Next(true), TRelayBackoff::kQuickMs);
    EXPECT_EQ(backoff.Next(true), TRelayBackoff::kQuickMs);
    std::vector<int64_t> waits;
    for (int i = 0; i < 7; ++i) {
        waits.push_back(backoff.Next(false));
    }
    EXPECT_EQ(waits, (std::vector<int64_t>{500, 1000, 2000, 4000, 8000, 10000, 10000}));
    backoff.Reset();
    EXPECT_EQ(backoff.Next(false), TRelayBackoff::kFirstMs);
}

}  // namespace
}  // namespace brivanta::server
