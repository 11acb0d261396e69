#pragma once

// A TBrivantaServer in the test's process, on a loop thread of its own in
// real time: its settings file in a temporary folder, its log lines in a
// sink, its devices the system's (with the virtual ones) unless a test
// brings its own.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "TempDir.h"
#include "audio/SystemDevices.h"
#include "common/EngineHost.h"
#include "protocol/StreamTestKit.h"
#include "server/engine/BrivantaServer.h"

namespace brivanta::test {

struct ServerEngineTest : ::testing::Test {
    TempDir dir;
    const std::string settingsPath = dir.Path("BrivantaServer.ini");
    common::TSystemClock clock;
    common::TEngineHost host{clock};
    std::unique_ptr<audio::IWaveBackend> backend = audio::MakeSystemBackend(clock, {});
    std::unique_ptr<server::TBrivantaServer> engine;
    testkit::LogSink log;
    int64_t certificateLookMs = 10000;  // how often the engine looks at its certificate files

    // Writes the settings and starts the engine; devices: its back end, the
    // fixture's own when null.
    void StartServer(const std::string& settings, audio::IWaveBackend* devices = nullptr) {
        std::ofstream(settingsPath) << settings;
        server::TBrivantaServer::Options options;
        options.settingsPath = settingsPath;
        options.bindAddress = "127.0.0.1";
        options.certificateLookMs = certificateLookMs;
        options.onLogShown = [write = log.Writer()](const common::TLogEntry& entry) {
            write(entry.Text);
        };
        engine =
            std::make_unique<server::TBrivantaServer>(host, devices ? *devices : *backend, options);
        host.Post([this] { engine->Start(); });
        host.StartThread();
    }
    void TearDown() override {
        host.StopThread([this] { engine->Close(); });
    }
};

}  // namespace brivanta::test
