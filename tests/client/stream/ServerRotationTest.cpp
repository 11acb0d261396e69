// Which server the client's attempts go to and how the primary is probed:
// the rotation alone on a virtual clock, its probe against scripted servers
// on loopback, and the client engine moving through two backups.

#include "client/stream/ServerRotation.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackStreamServers.h"
#include "client/ScriptedServer.h"
#include "protocol/AudioProtocol.h"

namespace brivanta::client {
namespace {

using testkit::ScriptedServer;
using Connection = ScriptedServer::Connection;

using testkit::kPcmStream;
using testkit::Loopback;
using testkit::StreamServer;

// A rotation on a virtual clock whose log lines are kept.
struct Rotation {
    common::TVirtualClock clock{100000};
    common::TEventLoop loop{clock};
    std::vector<std::string> lines;
    std::optional<TConnectRoute> probeRoute = TConnectRoute{};  // plain, from any address
    std::function<void(const std::string&)> keep = [this](const std::string& line) {
        lines.push_back(line);
    };
    TServerRotation rotation{loop, testkit::AwaitRealNetwork(), [this] { return probeRoute; }, keep,
                             keep};

    // Attempts that all fail until a backup is current.
    void FailOverToTheBackup() {
        for (int i = 0; i <= TServerRotation::kAttemptsPerServer; ++i) {
            rotation.AttemptStarts(clock.NowMs());
        }
    }
    // Probes the primary in 10 ms cycles for up to `ms`; the time the primary
    // became current again, or 0.
    int64_t ProbeFor(int64_t ms) {
        const auto start = ClientStartRecord(1.0, 100);
        for (const int64_t end = clock.NowMs() + ms; clock.NowMs() < end; clock.Advance(10)) {
            if (rotation.PrimaryBack(clock.NowMs(), start, 500)) {
                return clock.NowMs();
            }
        }
        return 0;
    }
};

TSetting WithPrimary(const std::string& ip, uint16_t port) {
    TSetting settings;
    settings.IP = ip;
    settings.Port = port;
    settings.Password = "main";
    return settings;
}

// Every server gets two attempts in a row, the one after a failed attempt
// and its retry; after the last backup the primary comes again. A stream that
// delivers gives its server two attempts anew.
TEST(ServerRotationTest, FailedAttemptsGoTwiceToEachServerInTurnAndWrapToThePrimary) {
    Rotation r;
    TSetting settings = WithPrimary("10.0.0.1", 2102);
    settings.Backup1 = "10.0.0.2:2102";
    settings.Backup2 = "[2001:db8::3]:2103";
    settings.Backup2Password = "second";
    settings.Backup3 = "relay.example.net:2104";
    ASSERT_TRUE(r.rotation.Follow(settings));

    struct Attempt {
        const char* server;
        const char* password;
        bool streamWorks = false;  // the attempt's stream delivers, then is lost
    };
    const Attempt attempts[] = {
        {"10.0.0.1:2102", "main"},          {"10.0.0.1:2102", "main"},
        {"10.0.0.2:2102", "main"},          {"10.0.0.2:2102", "main"},
        {"[2001:db8::3]:2103", "second"},   {"[2001:db8::3]:2103", "second", true},
        {"[2001:db8::3]:2103", "second"},   {"relay.example.net:2104", "main"},
        {"relay.example.net:2104", "main"}, {"10.0.0.1:2102", "main"},
        {"10.0.0.1:2102", "main"},          {"10.0.0.2:2102", "main"},
    };
    for (size_t i = 0; i < std::size(attempts); ++i) {
        SCOPED_TRACE("attempt " + std::to_string(i + 1));
        r.rotation.AttemptStarts(r.clock.NowMs());
        EXPECT_EQ(r.rotation.Current().Text(), attempts[i].server);
        EXPECT_EQ(r.rotation.Current().password, attempts[i].password);
        if (attempts[i].streamWorks) {
            r.rotation.StreamWorks();
        }
    }
    const std::vector<std::string> switches{
        "Switched from 10.0.0.1:2102 to 10.0.0.2:2102 (two failed attempts)",
        "Switched from 10.0.0.2:2102 to [2001:db8::3]:2103 (two failed attempts)",
        "Switched from [2001:db8::3]:2103 to relay.example.net:2104 (two failed attempts)",
        "Switched from relay.example.net:2104 to 10.0.0.1:2102 (two failed attempts)",
        "Switched from 10.0.0.1:2102 to 10.0.0.2:2102 (two failed attempts)",
    };
    EXPECT_EQ(r.lines, switches);
}

// A backup that does not read as host:port is logged whenever the settings
// that leave it out are taken, even when the servers in use stay the same
// (a reload of a file edited by hand), and once only.
TEST(ServerRotationTest, ABackupLeftOutIsLoggedWhenTheSettingsTakenNameItFirst) {
    Rotation r;
    TSetting settings = WithPrimary("10.0.0.1", 2102);
    settings.Backup1 = "10.0.0.2:2102";
    ASSERT_TRUE(r.rotation.Follow(settings));
    EXPECT_TRUE(r.lines.empty());

    settings.Backup2 = "10.0.0.3:0";
    EXPECT_FALSE(r.rotation.Follow(settings));
    const std::vector<std::string> leftOut{
        "Backup2 \"10.0.0.3:0\" is left out: the port 0 is not within 1 to 65535"};
    EXPECT_EQ(r.lines, leftOut);
    EXPECT_FALSE(r.rotation.Follow(settings));
    EXPECT_EQ(r.lines, leftOut);

    settings.Backup2 = "10.0.0.3:2103";
    EXPECT_TRUE(r.rotation.Follow(settings));
    settings.Backup2 = "10.0.0.3:0";
    EXPECT_TRUE(r.rotation.Follow(settings));
    EXPECT_EQ(r.lines.size(), 2u);
}

// The password in the client's answer (greeting, password, start record),
// or "?" when the answer does not come whole.
std::string ReadPassword(const Connection& c) {
    std::vector<uint8_t> answer;
    const auto whole = [&answer] {
        return answer.size() >= protocol::kStreamHelloSize &&
               answer.size() >= protocol::kStreamHelloSize + answer[11] + 4;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!whole() && !c.Cut() && std::chrono::steady_clock::now() < deadline) {
        pollfd entry{c.fd, POLLIN, 0};
        uint8_t buffer[64];
        if (poll(&entry, 1, 20) > 0) {
            const ssize_t n = recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) {
                break;
            }
            answer.insert(answer.end(), buffer, buffer + n);
        }
    }
    if (!whole()) {
        return "?";
    }
    const auto* text = reinterpret_cast<const char*>(answer.data() + protocol::kStreamHelloSize);
    return std::string(text, answer[11]);
}

protocol::Bytes MusicBlock(uint16_t seq) {
    protocol::Bytes block;
    protocol::EncodeBlockHeader(protocol::TBlockHeader{1764, seq, protocol::btMusic}, block);
    block.resize(block.size() + 1764, 0);
    return block;
}

// A scripted primary that counts the connections the client closed. Its
// script returns true to keep the connection until the client closes it,
// false to close it itself.
struct ProbedPrimary {
    using Script = std::function<bool(const Connection&)>;
    explicit ProbedPrimary(Script script)
        : server([this, script = std::move(script)](const Connection& c) {
              if (script(c)) {
                  ++held;
                  c.Hold();
                  closedByTheClient += c.Cut() ? 0 : 1;
              }
          }) {}

    std::atomic<int> held{0};  // connections the server kept open
    std::atomic<int> closedByTheClient{0};
    ScriptedServer server;
};

// The probe's verdict on each way a primary answers: only a login with the
// primary's password followed by the stream is admitted, twice in a row 10 s
// apart; every other answer keeps the client on the backup. Each probe's
// connection is closed by the client once the probe has its answer.
TEST(ServerRotationTest, OnlyALoginFollowedByTheStreamCountsAsThePrimaryBack) {
    struct Case {
        const char* name;
        ProbedPrimary::Script script;
        bool back;
    };
    // True when the probe logs in with the primary's password, not the backup's.
    const auto greets = [](const Connection& c) {
        c.Send(protocol::EncodeServerAnnouncement(46000.5, kPcmStream));
        return ReadPassword(c) == "main";
    };
    const auto refuses = [greets](uint8_t code) {
        return [greets, code](const Connection& c) {
            greets(c);
            return c.Send(protocol::EncodeLoginResultMessage(code));
        };
    };
    const Case cases[] = {
        {"admits and streams",
         [greets](const Connection& c) { return greets(c) && c.Send(MusicBlock(7)); }, true},
        {"refuses the password", refuses(protocol::lrInvalidPassword), false},
        {"has no free slot and says so", refuses(protocol::lrNoSlot), false},
        {"turns the login down with a code of its own", refuses(99), false},
        {"admits and sends nothing",
         [greets](const Connection& c) {
             greets(c);
             return true;
         },
         false},
        {"closes at once, as a full server does", [](const Connection&) { return false; }, false},
        {"closes after the answer",
         [greets](const Connection& c) {
             greets(c);
             return false;
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProbedPrimary primary(c.script);
        Rotation r;
        TSetting settings = WithPrimary("127.0.0.1", primary.server.Port());
        settings.Backup1 = Loopback(testkit::ClosedPort());
        settings.Backup1Password = "relay";
        ASSERT_TRUE(r.rotation.Follow(settings));
        r.FailOverToTheBackup();
        const int64_t switchedAt = r.clock.NowMs();
        ASSERT_EQ(r.rotation.Current().Text(), settings.Backup1);

        const int64_t backAt = r.ProbeFor(45000);
        const std::string primaryText = Loopback(primary.server.Port());
        if (c.back) {
            EXPECT_GE(backAt - switchedAt, 2 * TPrimaryProbe::kIntervalMs);
            EXPECT_LT(backAt - switchedAt, 2 * TPrimaryProbe::kIntervalMs + 1000);
            EXPECT_EQ(r.rotation.Current().Text(), primaryText);
            EXPECT_EQ(r.lines.back(), "Switched from " + settings.Backup1 + " to " + primaryText +
                                          " (the primary logs in again)");
            EXPECT_EQ(primary.server.Accepted(), 2);
        } else {
            EXPECT_EQ(backAt, 0);
            EXPECT_EQ(r.rotation.Current().Text(), settings.Backup1);
            EXPECT_EQ(primary.server.Accepted(), 4);
        }
        // Whatever the verdict, no probe's connection stays open.
        EXPECT_TRUE(brivanta::testkit::WaitUntil([&] {
            return primary.closedByTheClient == primary.held;
        })) << primary.closedByTheClient
            << " of " << primary.held << " closed";
    }
}

// While the path's route cannot be used (TLS asked for, its context not to
// be made), no probe goes out at all; once it can, probing goes on.
TEST(ServerRotationTest, NoProbeGoesOutWithoutTheRouteOfThePath) {
    ProbedPrimary primary([](const Connection& c) {
        c.Send(protocol::EncodeServerAnnouncement(46000.5, kPcmStream));
        return ReadPassword(c) == "main" && c.Send(MusicBlock(7));
    });
    Rotation r;
    TSetting settings = WithPrimary("127.0.0.1", primary.server.Port());
    settings.Backup1 = Loopback(testkit::ClosedPort());
    ASSERT_TRUE(r.rotation.Follow(settings));
    r.FailOverToTheBackup();
    r.probeRoute = std::nullopt;
    EXPECT_EQ(r.ProbeFor(3 * TPrimaryProbe::kIntervalMs), 0);
    EXPECT_EQ(primary.server.Accepted(), 0);

    r.probeRoute = TConnectRoute{};
    EXPECT_NE(r.ProbeFor(3 * TPrimaryProbe::kIntervalMs), 0);
    EXPECT_EQ(r.rotation.Current().Text(), Loopback(primary.server.Port()));
}

// New settings while a probe waits for the primary's first block: the
// probe's connection is closed at once, not left to the primary.
TEST(ServerRotationTest, NewSettingsDuringAProbeCloseItsConnection) {
    std::atomic<bool> answered{false};
    ProbedPrimary primary([&](const Connection& c) {
        c.Send(protocol::EncodeServerAnnouncement(46000.5, kPcmStream));
        ReadPassword(c);
        answered = true;
        return true;
    });
    Rotation r;
    TSetting settings = WithPrimary("127.0.0.1", primary.server.Port());
    settings.Backup1 = Loopback(testkit::ClosedPort());
    ASSERT_TRUE(r.rotation.Follow(settings));
    r.FailOverToTheBackup();
    r.ProbeFor(TPrimaryProbe::kIntervalMs);
    for (int cycle = 0; cycle < 200 && !answered; ++cycle) {
        r.ProbeFor(10);
    }
    ASSERT_TRUE(answered);
    r.ProbeFor(100);  // the answer is out; the first block is awaited
    EXPECT_EQ(primary.closedByTheClient, 0);

    settings.Backup2 = Loopback(testkit::ClosedPort());
    ASSERT_TRUE(r.rotation.Follow(settings));
    EXPECT_TRUE(brivanta::testkit::WaitUntil([&] { return primary.closedByTheClient == 1; }));
    EXPECT_EQ(r.rotation.Current().Text(), Loopback(primary.server.Port()));
}

// The client engine on a virtual clock with a primary and two backups, all
// on loopback.
struct BackupRotationTest : testkit::VirtualClientTest {
    StreamServer primary{serverClock};
    StreamServer backup1{serverClock};
    StreamServer backup2{serverClock};
    const uint16_t primaryPort = testkit::ClosedPort();
    const uint16_t backup1Port = testkit::ClosedPort();

    void Create() {
        TSetting settings = Settings(primaryPort);
        settings.Backup1 = Loopback(backup1Port);
        settings.Backup2 = backup2.Text();
        VirtualClientTest::Create(settings);
    }
    void Stream(int64_t ms) { VirtualClientTest::Stream({&primary, &backup1, &backup2}, ms); }
    // Streams until the client is online at `server`, at most `ms`.
    bool OnlineAt(const std::string& server, int64_t ms) {
        for (int64_t t = 0; t < ms; t += TBrivantaClient::kCyclePauseMs) {
            const auto status = client->Status();
            if (status.state == csOnline && status.server == server && status.nextSeq != -1) {
                return true;
            }
            Stream(TBrivantaClient::kCyclePauseMs);
        }
        return false;
    }
    std::string Switch(const std::string& from, const std::string& to) const {
        return "Switched from " + from + " to " + to + " (two failed attempts)";
    }
};

// The primary and backup 1 are down: each is tried twice, then backup 2
// streams. When backup 2 goes down too, it is tried twice and the primary,
// up again by then, comes next: the probe ends with it.
TEST_F(BackupRotationTest, BackupOneThenBackupTwoThenBackToThePrimaryAfterTheLast) {
    backup2.Start();
    Create();
    const std::string primaryText = Loopback(primaryPort);
    const std::string backup1Text = Loopback(backup1Port);
    ASSERT_TRUE(OnlineAt(backup2.Text(), 30000));
    EXPECT_EQ(lines.Count(Switch(primaryText, backup1Text)), 1u);
    EXPECT_EQ(lines.Count(Switch(backup1Text, backup2.Text())), 1u);
    for (const auto& server : {primaryText, backup1Text}) {
        // Two failures each: the first logged, the second counted at the switch.
        const std::string refused = common::SocketErrorText(ECONNREFUSED) + " (" + server + ")";
        EXPECT_EQ(lines.Count(refused), 1u);
        EXPECT_EQ(lines.Count(refused + " (1 more time in the last 1 second)"), 1u);
    }
    Stream(3000);

    primary.Start(primaryPort);
    backup2.ports.Stop();
    ASSERT_TRUE(OnlineAt(primaryText, 10000));
    EXPECT_EQ(lines.Count(Switch(backup2.Text(), primaryText)), 1u);
    EXPECT_EQ(lines.Count(Switch(primaryText, backup1Text)), 1u);  // not round again
    const auto status = client->Status();
    EXPECT_EQ(status.connects, 2u);
    EXPECT_GT(testkit::PlayerHolds(status), 0.0);

    // On the primary nothing is probed and nothing switches any more.
    const size_t before = lines.Texts().size();
    Stream(25000);
    const auto texts = lines.Texts();
    EXPECT_EQ(texts.size(), before) << texts.back();
    EXPECT_EQ(client->Status().server, primaryText);
}

}  // namespace
}  // namespace brivanta::client
