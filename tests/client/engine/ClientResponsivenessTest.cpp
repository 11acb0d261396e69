// The client engine on its loop thread never waits for the network: whatever
// its server does, a command posted into the loop runs at once, and the
// published status read from another thread is always one consistent moment.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "LoopbackListener.h"
#include "client/ClientServerFixture.h"
#include "client/ScriptedServer.h"

namespace brivanta::client {
namespace {

using testkit::ClientServerTest;
using testkit::ScriptedServer;
using testkit::ServerSettings;
using testkit::WaitFor;

// A loopback port whose listener never accepts: once its queue is full a
// connect to it stays unanswered, like a server behind a dead link.
struct UnansweredPort {
    int fd = -1;
    uint16_t port = 0;
    std::vector<int> fillers;

    UnansweredPort() {
        fd = test::ListenOnLoopback(0, port);
        for (int i = 0; i < 4; ++i) {  // fill the queue
            common::TTcpSocket filler;
            if (filler.Connect("127.0.0.1", port, 100) == 0) {
                fillers.push_back(dup(filler.Fd()));
            }
        }
    }
    ~UnansweredPort() {
        for (const int filler : fillers) {
            close(filler);
        }
        close(fd);
    }
};

// The round trips of `rounds` tasks through the engine's loop, shortest first.
std::vector<int64_t> RoundTripsMs(testkit::ClientOnThread& client, int rounds) {
    std::vector<int64_t> trips;
    for (int i = 0; i < rounds; ++i) {
        const auto posted = std::chrono::steady_clock::now();
        client.Call([] { return 0; });
        trips.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - posted)
                            .count());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::sort(trips.begin(), trips.end());
    return trips;
}

struct Scenario {
    const char* name;
    bool unanswered;  // a connect that never completes, else a greeting that stops
};

void PrintTo(const Scenario& scenario, std::ostream* out) {
    *out << scenario.name;
}

class ClientResponsivenessTest : public ClientServerTest,
                                 public ::testing::WithParamInterface<Scenario> {};

TEST_P(ClientResponsivenessTest, CommandsRunAtOnceWhileTheServerDoesNotAnswer) {
    UnansweredPort unanswered;
    ScriptedServer stalls([](const ScriptedServer::Connection& c) {
        const protocol::TStreamParams pcm{common::MakePcmFormat(44100, 2, 16), "PCM", "PCM"};
        const auto greeting = protocol::EncodeServerAnnouncement(46000.5, pcm);
        c.Send(greeting.data(), 7);
        c.Hold();
    });
    TSetting settings = ClientSettings("Virtual null output",
                                       GetParam().unanswered ? unanswered.port : stalls.Port());
    settings.Buffer = 10;  // each attempt may wait 5 s for the server
    StartClient(settings);
    ASSERT_TRUE(WaitFor(5, [&] {
        const auto state = client->Status().state;
        return state == (GetParam().unanswered ? csConnect : csLogin);
    }));
    // A loop that waited for this server would hold a command for the 5 s of
    // an attempt; one that never waits answers within a cycle (the longest
    // trip allows for a loaded machine and a sanitizer build).
    const auto trips = RoundTripsMs(client, 50);
    EXPECT_LT(trips[trips.size() / 2], 50);
    EXPECT_LT(trips.back(), 1000);
    client->RequestStop();
    EXPECT_TRUE(WaitFor(1, [&] { return client->Status().state == csStop; }));
}

INSTANTIATE_TEST_SUITE_P(Servers, ClientResponsivenessTest,
                         ::testing::Values(Scenario{"Unreachable", true},
                                           Scenario{"HangsInTheGreeting", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientServerTest, TheStatusReadFromAnotherThreadIsOneMomentWhileStreaming) {
    const uint16_t port = StartServer(ServerSettings("Virtual tone", "PCM", 1, 0));
    StartClient(ClientSettings("Virtual null output", port));
    ASSERT_TRUE(WaitFor(5, [&] { return client->Status().state == csOnline; }));
    std::atomic<int> published{0};
    const auto subscription = client->Subscribe([&](const auto&) { ++published; });
    for (int i = 0; i < 300; ++i) {
        const TClientStatus status = client->Status();
        // Fields written together agree with each other.
        EXPECT_EQ(status.stateText, StatusText(status.state, status.correction));
        EXPECT_EQ(status.stopVisible, status.state != csStop);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    client->Unsubscribe(subscription);
    EXPECT_GT(published.load(), 10);
}

}  // namespace
}  // namespace brivanta::client
