/*
 * Tests that OutputSet starts, reconfigures and stops the server's outputs: the stream port, the
 * HTTP port, the external port and an Icecast source connection. The fixture builds one OutputSet
 * over its own queue and listener registry on a virtual clock, with output and connect logs going
 * to sinks. A loopback listener that the fixture opens takes the place of the Icecast server.
 * Listening outputs are checked through ListeningPorts and by connecting; the Icecast output is
 * checked by accepting on that listener.
 */
#include "server/outputs/OutputSet.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "LoopbackListener.h"
#include "common/Clock.h"
#include "common/TcpSocket.h"
#include "protocol/StreamTestKit.h"
#include "server/settings/SettingChanges.h"

namespace brivanta::server {
namespace {

// The stream description that every test hands to Start; the first test expects the queue to hold
// it afterwards.
const protocol::TStreamParams kParams{common::WaveFormatEx{85, 2, 44100, 16000, 1, 0, 12},
                                      "MPEG Layer-3 Codec", "128 kBit/s, 44,100 Hz, Stereo"};

// Every output on loopback: the set under test, over a queue and a registry
// of the test's own.
struct OutputSetTest : ::testing::Test {
    common::VirtualClock clock{100000};
    testkit::LogSink outLog;
    testkit::LogSink connectLog;
    StreamQueue queue;
    ListenerRegistry registry{clock};
    OutputSet outputs{queue, registry, "127.0.0.1", PortLogs{outLog.Writer(), connectLog.Writer()},
                      [] {}};
    int icecastFd = -1;
    uint16_t icecastPort = 0;

    // Stops the outputs first, then closes the Icecast listener if Everything opened one.
    ~OutputSetTest() override {
        outputs.Stop();
        if (icecastFd >= 0) {
            close(icecastFd);
        }
    }

    static TSetting StreamOnly() {
        TSetting settings;
        settings.Port = 0;  // a free one
        settings.MaxConnections = 4;
        settings.Password = "secret";
        return settings;
    }

    // Not static, because it opens the Icecast listener and keeps its descriptor in icecastFd for
    // IcecastConnects and the destructor; the HTTP and external ports are chosen free beforehand
    // so tests can compare them exactly.
    TSetting Everything() {
        TSetting settings = StreamOnly();
        settings.Http.Port = test::FreePort();
        settings.Http.Mount = "/stream";
        settings.ExtMode = 1;
        settings.ExtPort = test::FreePort();
        settings.ExtPass = "lan";
        icecastFd = test::ListenOnLoopback(4, icecastPort);
        settings.Icecast.Host = "127.0.0.1";
        settings.Icecast.Port = icecastPort;
        settings.Icecast.Mount = "/live";
        settings.Icecast.User = "source";
        settings.Icecast.Password = "hackme";
        return settings;
    }

    // Whether the Icecast output connects to the test's listener within a while.
    bool IcecastConnects() const {
        pollfd ready{icecastFd, POLLIN, 0};
        // Waits up to 5000 ms for a pending connection; a timeout (0) or an error (-1) counts as
        // no connection.
        if (poll(&ready, 1, 5000) != 1) {
            return false;
        }
        // Only the connection's arrival matters, so an accepted socket is closed at once.
        const int fd = accept(icecastFd, nullptr, nullptr);
        if (fd >= 0) {
            close(fd);
        }
        return fd >= 0;
    }

    static bool Accepts(uint16_t port) {
        common::TcpSocket socket;
        // A zero result means something on loopback accepted the connection within 1000 ms.
        return socket.Connect("127.0.0.1", port, 1000) == 0;
    }
};

TEST_F(OutputSetTest, StartsEveryOutputTheSettingsAskForAndStopsThemAll) {
    const TSetting settings = Everything();
    ASSERT_TRUE(outputs.Start(settings, EncodedStream{kParams, 417}));
    EXPECT_TRUE(outputs.Online());
    // Four slots, the MaxConnections set in StreamOnly.
    EXPECT_EQ(registry.SlotCount(), 4);
    EXPECT_EQ(queue.StreamParams(), kParams);

    const OutputSet::Ports ports = outputs.ListeningPorts();
    // The stream port was asked for as 0, so any bound port passes, while the HTTP and external
    // ports must be the ones the settings named.
    EXPECT_NE(ports.stream, 0);
    EXPECT_EQ(ports.http, settings.Http.Port);
    EXPECT_EQ(ports.external, settings.ExtPort);
    EXPECT_TRUE(Accepts(ports.stream));
    EXPECT_TRUE(Accepts(ports.http));
    EXPECT_TRUE(Accepts(ports.external));
    EXPECT_TRUE(
        outLog.WaitFor("HTTP port " + std::to_string(settings.Http.Port) + ": GET /stream"));
    EXPECT_TRUE(IcecastConnects());

    outputs.Stop();
    EXPECT_FALSE(outputs.Online());
    const OutputSet::Ports stopped = outputs.ListeningPorts();
    EXPECT_EQ(stopped.stream, 0);
    EXPECT_EQ(stopped.http, 0);
    EXPECT_EQ(stopped.external, 0);
    // Uses the ports saved before Stop, since ListeningPorts now reports zeros.
    EXPECT_FALSE(Accepts(ports.stream));
    EXPECT_FALSE(Accepts(ports.http));
    EXPECT_FALSE(Accepts(ports.external));
}

TEST_F(OutputSetTest, AStreamPortThatCannotOpenStartsNoOtherOutput) {
    uint16_t taken = 0;
    // Holds a loopback port open so that Start cannot bind the stream port there; it is closed
    // only after Start has failed.
    const int holder = test::ListenOnLoopback(4, taken);
    TSetting settings = Everything();
    settings.Port = taken;
    EXPECT_FALSE(outputs.Start(settings, EncodedStream{kParams, 417}));
    close(holder);
    EXPECT_FALSE(outputs.Online());
    EXPECT_EQ(outputs.ListeningPorts().external, 0);
    EXPECT_EQ(outputs.ListeningPorts().http, 0);
    pollfd ready{icecastFd, POLLIN, 0};
    // A zero from a 300 ms poll means no connection ever reached the Icecast listener.
    EXPECT_EQ(poll(&ready, 1, 300), 0) << "the Icecast output did not start";
}

TEST_F(OutputSetTest, ChangedSettingsReachTheRunningOutputsOnly) {
    ASSERT_TRUE(outputs.Start(StreamOnly(), EncodedStream{kParams, 417}));
    EXPECT_EQ(outputs.ListeningPorts().http, 0);
    EXPECT_EQ(outputs.ListeningPorts().external, 0);

    TSetting changed = Everything();
    changed.MaxConnections = 7;
    // The flags name the parts that changed; only those parts are applied.
    outputs.ApplySettings(changed, scMaxConnections | scHttp | scExternal | scIcecast);
    EXPECT_EQ(registry.SlotCount(), 7);
    const OutputSet::Ports ports = outputs.ListeningPorts();
    EXPECT_NE(ports.stream, 0);
    EXPECT_EQ(ports.http, changed.Http.Port);
    EXPECT_EQ(ports.external, changed.ExtPort);
    EXPECT_TRUE(Accepts(ports.http));
    EXPECT_TRUE(IcecastConnects());

    // Unchanged parts are left as they are: the LAN input keeps listening.
    TSetting lanOff = changed;
    lanOff.ExtMode = 0;
    // With only scHttp flagged, ExtMode 0 is not applied, so the external port stays open.
    outputs.ApplySettings(lanOff, scHttp);
    EXPECT_EQ(outputs.ListeningPorts().external, changed.ExtPort);
    outputs.ApplySettings(lanOff, scExternal);
    EXPECT_EQ(outputs.ListeningPorts().external, 0);

    // Stopped, the set starts nothing for a change.
    outputs.Stop();
    // After Stop, flagged changes start nothing, so every port stays at zero.
    outputs.ApplySettings(changed, scHttp | scExternal | scIcecast);
    EXPECT_FALSE(outputs.Online());
    EXPECT_EQ(outputs.ListeningPorts().external, 0);
    EXPECT_EQ(outputs.ListeningPorts().http, 0);
}

}  // namespace
}  // namespace brivanta::server
