#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "audio/ACM.h"
#include "audio/PlugIns.h"
#include "audio/WaveDevice.h"
#include "common/EngineHost.h"
#include "common/StatePublisher.h"
#include "link/WinMSG.h"
#include "server/capture/ProcessThread.h"
#include "server/capture/SendPipeline.h"
#include "server/capture/WCapture.h"
#include "server/engine/RepeatedLog.h"
#include "server/engine/ServerLog.h"
#include "server/engine/ServerSetting.h"
#include "server/engine/ServerState.h"
#include "server/icecast/IcecastSource.h"
#include "server/net/ExternalReceiver.h"
#include "server/net/ListenerRegistry.h"
#include "server/net/NetPorts.h"
#include "server/net/StreamQueue.h"

namespace brivanta::server {

// The streaming server: brings the audio path up (settings, start-up delay,
// capture device, plug-ins, encoder, listener), starts and stops it, reacts
// to changed settings and closes it down in order.
//
// Threads: the engine's state belongs to the thread that drives its host's
// loop (the server's main thread). Start and Close run there; the Request
// commands, State, Subscribe, Unsubscribe and OutLog may be called from any
// thread: commands are posted into the loop, state comes out as snapshots
// published after every work tick and every command. The processing thread
// runs the send pipeline (capture, plug-ins, encoder, queue appends); peer and
// external-input threads belong to the listeners. The engine must be destroyed on the loop
// thread or after the loop has stopped.
class TBrivantaServer {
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
    };

    using Snapshot = std::shared_ptr<const TServerState>;
    using Publisher = common::StatePublisher<TServerState>;

    // Sets the loop's error handler: a task that throws is logged.
    TBrivantaServer(common::EngineHost& host, audio::IWaveBackend& backend, Options options);
    ~TBrivantaServer();
    TBrivantaServer(const TBrivantaServer&) = delete;
    TBrivantaServer& operator=(const TBrivantaServer&) = delete;

    // Loop thread. FormCreate: starts the work timer; the settings are read
    // on its first tick.
    void Start();
    // Loop thread. FormClose: stops streaming and frees the audio path in
    // order. The engine does nothing more afterwards.
    void Close();

    // Commands from any thread, carried out on the loop in the order posted.
    void RequestRun();   // the Run button
    void RequestStop();  // the Stop button
    // Newly saved settings, applied as the settings button does; what changed
    // is measured against the settings in use when the command runs.
    void RequestApplySettings(const TSetting& saved);
    // Re-reads the settings file and applies what changed (SIGHUP).
    void RequestReload();
    // A click on the status label: ends the start-up delay at the next tick.
    void RequestStatusClick();
    // The settings dialog's plug-in page, at once: loads a plug-in into the
    // chain (unless it holds that file already), unloads it, or opens its
    // configuration; plug-ins are found by file name.
    void RequestLoadPlugin(const std::string& folder, const std::string& fileName);
    void RequestUnloadPlugin(const std::string& fileName);
    void RequestConfigPlugin(const std::string& fileName);

    // Any thread: the latest published state.
    Snapshot State() const { return publisher_.Current(); }
    // Any thread: listener runs on the loop thread after every publish and
    // must not block.
    Publisher::SubscriptionId Subscribe(Publisher::Listener listener) {
        return publisher_.Subscribe(std::move(listener));
    }
    void Unsubscribe(Publisher::SubscriptionId id) { publisher_.Unsubscribe(id); }

    // Any thread: a line for the event log.
    void OutLog(const std::string& text) { log_->OutLog(text); }

  private:
    enum class WorkPhase { Idle, ReadSettings, Delay, Init, Work };

    // Posts a command that runs on the loop, then publishes what it changed;
    // it does nothing once the engine is closed or gone.
    template <typename Fn>
    void PostCommand(Fn fn) {
        host_.Post([weak = std::weak_ptr(alive_), fn] {
            if (auto self = weak.lock(); self && !(*self)->closed_) {
                fn(**self);
                (*self)->Commit();
            }
        });
    }

    void Run();
    void Stop();
    void LStatusClick();
    void ApplySettings(const TSetting& saved, uint32_t changes);
    void ReloadSettings();

    void TimerWork();
    void ReadSettingTimer();
    void TimerDelayTimer();
    void TimerWork_Init();
    void TimerWorkTimer();
    void ShowLogAndViews();
    // A failure of a step the start-up retries every tick: logged once, then
    // as a reminder with its count at most once a minute.
    void LogRetryFailure(const std::string& text);

    // The local link: a control program's command or data block (loop
    // thread), answered with the result it waits for. Obeyed only in
    // interactive mode.
    int32_t ReceiveCMD(const link::TLinkMessage& message);
    int32_t ReceiveData(const link::TCopyDataStruct& record);
    void SetInteractive(bool interactive);
    // Tells every joined control program that the server closes, waiting
    // for each (at most the link's bound), and closes the link.
    void CloseLink();

    void Prepare_Plugins();
    bool Try_Start_InputDevice();
    // Starts a capture on the device at position of its list and swaps it in.
    int WCS_Start(std::unique_ptr<TWaveCapture> capture, int32_t position);
    void WCS_SetBlockSize();
    void WCS_Stop();
    bool Prepare_ACM();
    void Prepare_Server();
    // Starts the stream listener, and the HTTP port beside it when set; false
    // when the stream listener could not start.
    bool Start_Listener();
    void Run_External_Server();
    // (Re)starts the Icecast output for the running stream; off while the
    // section's Host is empty.
    void Run_Icecast_Source();
    void StopServer();

    // An encoder opened on the catalogue's format at position, or null.
    std::unique_ptr<audio::TACM> OpenEncoder(int position);
    // Takes the encoder out of the pipeline and closes it: what it still
    // holds goes to the queue. Like closing a converter, this always ends with
    // ACMStop, also when none was open.
    void CloseEncoder();
    // The encoder has opened: the listeners start.
    void ACMStart();
    void ACMStop();

    void PublishPlugins();
    void PublishViews();
    void PublishCounters();
    void PublishLog();
    void SetStatus(const std::string& text, TLabelColour colour);
    // Changes the working copy of the state; Commit publishes it.
    template <typename Change>
    void Publish(Change change) {
        change(state_);
        stateChanged_ = true;
    }
    void Commit();

    common::EngineHost& host_;
    common::EventLoop& loop_;
    audio::IWaveBackend& backend_;
    const Options options_;
    const std::string titleText_;

    // Owned by the main thread unless said otherwise.
    TSetting settings_;
    bool author_ = false;
    WorkPhase phase_ = WorkPhase::Idle;
    common::EventLoop::TimerId workTimer_ = 0;
    int64_t delayUntil_ = 0;
    int workTicks_ = 0;
    TRepeatedLog retryLog_;
    bool interactive_ = false;  // FInteractive: ExtMode is 2
    bool closed_ = false;
    std::atomic<bool> connectionsChanged_{false};  // set by peer threads
    uint64_t helloShown_ = 0;                      // the connection events in the published list

    std::unique_ptr<TServerLog> log_;  // any thread logs
    audio::TPluginHost plugins_;       // chain run by the processing thread
    StreamQueue queue_;
    ListenerRegistry registry_{loop_.Clock()};
    std::unique_ptr<NetPorts> streamServer_;
    std::unique_ptr<TExternalReceiver> external_;
    // The Icecast output while the stream runs; its threads read the queue.
    std::unique_ptr<IcecastSource> icecast_;
    protocol::TStreamParams streamParams_;  // of the running encoder
    // The codec catalogue: drivers and formats at the capture's format, for
    // choosing the stream's format; never opened.
    std::unique_ptr<audio::TACM> catalogue_;
    // capture -> plug-ins -> encoder -> send queue, run by the processing
    // thread; the main thread builds new stages and swaps them in.
    TSendPipeline pipeline_;
    std::unique_ptr<TProcessThread> processThread_;

    // The local control link, made at Start and closed at Close.
    link::LoopLinkOwner<common::EventLoop> linkOwner_;
    std::unique_ptr<link::TWinMSG> link_;

    TServerState state_;  // loop thread: the working copy
    bool stateChanged_ = false;
    Publisher publisher_;
    // Commands posted into the loop hold it weakly, so that one left in the
    // loop after the engine is gone does nothing.
    std::shared_ptr<TBrivantaServer*> alive_ = std::make_shared<TBrivantaServer*>(this);
};

}  // namespace brivanta::server
