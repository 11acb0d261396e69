#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio/WaveDevice.h"
#include "audio/codecs/AvLog.h"
#include "common/AlarmCommand.h"
#include "common/Alarms.h"
#include "common/EngineHost.h"
#include "common/HostedEngine.h"
#include "server/chain/SendChainBuilder.h"
#include "server/engine/CaptureWatch.h"
#include "server/engine/CertificateWatch.h"
#include "server/engine/LocalLink.h"
#include "server/engine/OutputRetry.h"
#include "server/engine/ServerControl.h"
#include "server/engine/ServerLog.h"
#include "server/engine/ServerState.h"
#include "server/engine/SettingsFile.h"
#include "server/engine/StartupSequence.h"
#include "server/engine/ViewRefresh.h"
#include "server/inputs/RelayFollower.h"
#include "server/net/ListenerRegistry.h"
#include "server/outputs/OutputSet.h"
#include "server/settings/ServerSetting.h"
#include "server/stream/StreamQueue.h"

namespace brivanta::server {

// The streaming server, as the conductor of its parts: the start-up
// (TStartupSequence: settings, delay, retries), the send chain (TSendChainBuilder:
// device or fallback, plug-ins, encoder), the outputs (TOutputSet: stream port, HTTP port,
// LAN input, Icecast output, each reading the TStreamQueue for itself), the
// listener registry, the local link (TLocalLink) and the views (TViewRefresh,
// labels), and the alarms (common::TAlarms of ServerAlarms, the setting
// AlarmCommand run by common::TAlarmCommand). With a [Relay] Source the
// input is another server's stream (TRelayFollower) instead of the send chain,
// which then stays idle; the outputs start with the origin's first block and
// restart when the origin's stream changes its format. With a [Fallback]
// File the stream may run without a capture; a capture that is missing or
// has stopped is tried again while the fallback plays, and the pipeline's
// input changes come back as log lines and alarms (TCaptureWatch); the
// certificate served is watched (TCertificateWatch). The engine keeps the
// policy (what runs when, what a changed setting restarts) and publishes the
// state; it never forwards a block.
//
// Its users (the window, the local link, a signal handler) hold its control
// face, IServerControl.
//
// Threads: the engine's state belongs to the thread that drives its host's
// loop (the server's main thread). Start and Close run there; the Request
// commands, State, Subscribe, Unsubscribe and OutLog may be called from any
// thread: commands are posted into the loop, state comes out as snapshots
// published after every work tick and every command. The processing thread
// runs the send pipeline (capture, plug-ins, encoder, queue appends); the
// outputs' threads (the ports' reactor, the LAN input's connections, the
// Icecast threads) belong to the outputs; the alarm command's runner has a
// thread of its own, which logs its failures. The engine must be destroyed on the
// loop thread or after the loop has stopped.
//
// Ownership: the engine owns every part; the queue and the registry outlive
// the parts that hold references to them (they are declared first).
class TBrivantaServer final
    : public common::THostedEngine<TBrivantaServer, TServerState, IServerControl> {
  public:
    struct Options {
        std::string settingsPath;
        std::string bindAddress = "0.0.0.0";
        // Each log entry as the loop takes it from the log queue (every work
        // tick, whatever the phase), e.g. for stdout.
        std::function<void(const TLogEntry&)> onLogShown;
        // A failure the user must be told about at once (window: a message box).
        std::function<void(const std::string&)> onErrorMessage;
        // The folder of the local control link's socket; empty: no link.
        std::string linkFolder;
        // How often the certificate files served are looked at for a
        // renewal at the same paths.
        int64_t certificateLookMs = 10000;
        // One of several servers on the machine: the name its daily log
        // files carry (--instance); empty: none. Given a default, so that
        // options listed in order may leave it out.
        std::string instance = {};
    };

    // Sets the loop's error handler: a task that throws is logged.
    TBrivantaServer(common::TEngineHost& host, audio::IWaveBackend& backend, Options options);
    ~TBrivantaServer() override;
    TBrivantaServer(const TBrivantaServer&) = delete;
    TBrivantaServer& operator=(const TBrivantaServer&) = delete;

    // Loop thread. Starts the work timer; the settings are read on its first
    // tick.
    void Start();
    // Loop thread. Stops streaming and frees the audio path in
    // order. The engine does nothing more afterwards.
    void Close();

    // The control face (IServerControl).
    void RequestRun() override { PostCommand(&TBrivantaServer::Run); }
    void RequestStop() override { PostCommand(&TBrivantaServer::StopRequested); }
    void RequestApplySettings(const TSetting& saved) override;
    void RequestReload() override { PostCommand(&TBrivantaServer::ReloadSettings); }
    void RequestStatusClick() override { PostCommand(&TBrivantaServer::StatusClick); }
    void RequestLoadPlugin(const std::string& folder, const std::string& fileName) override;
    void RequestUnloadPlugin(const std::string& fileName) override;
    void RequestConfigPlugin(const std::string& fileName) override;
    void OutLog(const std::string& text) override { log_->OutLog(text); }

  private:
    LogFn Logger() {
        return [this](const std::string& text) { log_->OutLog(text); };
    }
    // The start-up's steps.
    TStartupSequence::Steps StartupSteps();
    int64_t ReadSettingsStep();
    bool InitStep();  // runs the stream when ready, if the settings say Auto
    void WorkStep();

    void Run();
    void Stop();
    // A stop asked for: the stream is not meant to run.
    void StopRequested();
    // The stream port did not start, or closed and did not open again: the
    // stream is down, and is run again (TOutputRetry) until it is on the air
    // or stopped.
    void OutputsFailed();
    void ApplySettings(const TSetting& saved, uint32_t changes);
    // What a change applied to the running outputs asks of the rest.
    void AppliedOnline(uint32_t changes);
    void ReloadSettings();
    void StatusClick() { startup_.EndDelay(); }
    // The chain closed its encoder, or the relay stopped: the listeners go,
    // Run comes back.
    void InputClosed();
    // The relay's side of InitStep and Run.
    bool InitRelay();
    // Reads the Source and sets the relay's labels; false (logged) when the
    // Source does not read.
    bool PrepareRelay();
    void RunRelay();
    void ApplyRelaySettings(uint32_t changes, bool wasRelay);
    // The origin's stream has come, or changed its format: the outputs
    // start on it.
    void OriginStreams(const TEncodedStream& stream);
    // The log lines and labels of a stream that has gone on the air.
    void WentOnline(const TChainLabels& chain);
    void PublishPlugins();
    // The ports, the queue's counters, online.
    void PublishOutputs();
    // Logged, and told at once (window: a message box).
    void ShowError(const std::string& text);

    common::TEventLoop& loop_;
    const Options options_;
    // Owned by the loop thread.
    TSetting settings_;
    bool author_ = false;
    common::TEventLoop::TimerId workTimer_ = 0;
    TOutputRetry outputRetry_;  // the stream is meant to run, its port did not start

    std::unique_ptr<TServerLog> log_;   // any thread logs
    audio::codecs::TAvLogRoute avLog_;  // libav's messages into log_
    TSettingsFile settingsFile_;
    TStreamQueue queue_;          // the stream every output reads
    TListenerRegistry registry_;  // the stream port's listeners
    TViewRefresh views_;
    TStartupSequence startup_;
    TSendChainBuilder chain_;
    TOutputSet outputs_;
    common::TAlarms alarms_;
    TCaptureWatch capture_;
    TCertificateWatch certificates_;
    TRelayFollower relay_;  // runs while a relay streams; the chain is idle then
    TLocalLink link_;
    common::TAlarmCommand alarmCommand_;  // last: its worker thread ends before the rest goes
};

}  // namespace brivanta::server
