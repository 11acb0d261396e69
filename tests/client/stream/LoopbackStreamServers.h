#pragma once

// Real stream servers on loopback whose queues the test feeds, and a client
// engine on a virtual clock streaming from them, cycle by cycle.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "audio/VirtualDevices.h"
#include "client/ClientTestKit.h"
#include "client/engine/BrivantaClient.h"
#include "protocol/StreamTestKit.h"
#include "server/net/ListenerRegistry.h"
#include "server/outputs/NetPorts.h"
#include "server/stream/StreamQueue.h"

namespace brivanta::client::testkit {

inline const protocol::TStreamParams kPcmStream{common::MakePcmFormat(44100, 2, 16), "PCM",
                                                "1411 kbit/s, 44100 Hz, Stereo, 16 bit"};

inline std::string Loopback(uint16_t port) {
    return "127.0.0.1:" + std::to_string(port);
}

// A stream server whose clock stands still; the test feeds its queue.
struct StreamServer {
    explicit StreamServer(common::IClock& clock) : registry(clock) {}
    ~StreamServer() { ports.Stop(); }

    void Start(uint16_t port = 0) {
        registry.SetSlotCount(4);
        queue.SetStreamParams(kPcmStream);
        registry.UpdateNow();
        ASSERT_EQ(ports.Start("127.0.0.1", port, 4), 0);
        port_ = ports.LocalPort();
    }
    std::string Text() const { return Loopback(port_); }
    bool HasOnlineListener() {
        const auto slots = registry.Slots();
        return std::any_of(slots.begin(), slots.end(),
                           [](const auto& slot) { return slot.state == server::ssOnline; });
    }

    server::TStreamQueue queue;
    server::TListenerRegistry registry;
    server::TNetPorts ports{queue, registry, {}};
    uint16_t port_ = 0;  // the last port it listened on
};

// The client engine on a virtual clock, on "Virtual null output", and the
// stream servers it may connect to.
struct VirtualClientTest : ::testing::Test {
    common::TVirtualClock clock{100000};
    common::TEngineHost host{clock};
    RecordingLink link;
    TimedLines lines{clock};
    TClientLog log{clock, lines.Sink()};
    audio::TVirtualBackend devices{clock, audio::TVirtualDeviceConfig{}};
    common::TVirtualClock serverClock{500000};
    std::unique_ptr<TBrivantaClient> client;

    void TearDown() override {
        if (client) {
            client->Close();
        }
    }
    // The settings of an automatic client with a buffer of 2 s whose primary
    // is at primaryPort.
    static TSetting Settings(uint16_t primaryPort) {
        TSetting settings = DefaultSettings();
        settings.Device = "Virtual null output";
        settings.Mode = 1;
        settings.Buffer = 2;
        settings.Port = primaryPort;
        return settings;
    }
    void Create(const TSetting& settings) {
        auto environment = MakeEnvironment(clock, devices, link, log);
        environment.awaitNetwork = AwaitRealNetwork();
        client = std::make_unique<TBrivantaClient>(host, environment);
        client->Start(settings);
    }
    // Streams `ms` from every server given, 10 ms of audio a cycle.
    void Stream(std::initializer_list<StreamServer*> servers, int64_t ms) {
        const std::vector<uint8_t> audio(1764, 0);
        for (int64_t t = 0; t < ms; t += TBrivantaClient::kCyclePauseMs) {
            for (StreamServer* server : servers) {
                server->queue.Append(audio.data(), audio.size(), protocol::btMusic);
            }
            host.Loop().AdvanceVirtual(clock, TBrivantaClient::kCyclePauseMs);
        }
    }
};

}  // namespace brivanta::client::testkit
