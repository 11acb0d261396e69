#pragma once

#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "ClientTestKit.h"
#include "client/engine/BrivantaClient.h"
#include "common/EngineHost.h"
#include "common/EventLoop.h"
#include "server/engine/BrivantaServer.h"

// The real engines as the programs run them, each on a loop thread of its
// own, for tests over loopback in real time.
namespace brivanta::client::testkit {

// A server engine started from a settings text, bound to 127.0.0.1 unless
// told otherwise.
class ServerOnThread {
  public:
    ServerOnThread(common::IClock& clock, audio::IWaveBackend& devices)
        : devices_(devices), host_(clock) {}
    ~ServerOnThread() { Stop(); }

    // Where the next Start listens: an address as the server's options take it.
    void BindTo(std::string address) { bindAddress_ = std::move(address); }

    // Writes the settings to `path` and starts the engine; onLog gets the
    // shown log lines.
    void Start(const std::string& path, const std::string& settings,
               std::function<void(const std::string&)> onLog = {},
               const std::string& linkFolder = "") {
        std::ofstream(path) << settings;
        server::TBrivantaServer::Options options;
        options.settingsPath = path;
        options.bindAddress = bindAddress_;
        options.linkFolder = linkFolder;
        if (onLog) {
            options.onLogShown = [onLog](const server::TLogEntry& entry) { onLog(entry.Text); };
        }
        engine_ = std::make_unique<server::TBrivantaServer>(host_, devices_, options);
        host_.Post([this] { engine_->Start(); });
        host_.StartThread();
    }

    bool Online() const { return engine_ && engine_->State()->online; }
    bool Running() const { return engine_ != nullptr; }
    uint16_t StreamPort() const { return engine_->State()->streamPort; }

    void Stop() {
        host_.StopThread([this] { engine_->Close(); });
    }

  private:
    audio::IWaveBackend& devices_;
    std::string bindAddress_ = "127.0.0.1";
    common::TEngineHost host_;
    std::unique_ptr<server::TBrivantaServer> engine_;
};

// A client engine started with given settings.
class ClientOnThread {
  public:
    explicit ClientOnThread(common::IClock& clock) : host_(clock) {}
    ~ClientOnThread() { Stop(); }

    void Start(TClientEnvironment environment, const TSetting& settings) {
        engine_ = std::make_unique<TBrivantaClient>(host_, std::move(environment));
        engine_->Start(settings);
        host_.StartThread();
    }

    bool Started() const { return engine_ != nullptr; }
    TBrivantaClient* operator->() const { return engine_.get(); }
    // Runs fn on the engine's loop and waits for its result.
    template <typename Fn>
    auto Call(Fn fn) {
        return host_.Call(fn);
    }

    void Stop() {
        host_.StopThread([this] {
            if (engine_) {
                engine_->Close();
            }
        });
    }

  private:
    common::TEngineHost host_;
    std::unique_ptr<TBrivantaClient> engine_;
};

}  // namespace brivanta::client::testkit
