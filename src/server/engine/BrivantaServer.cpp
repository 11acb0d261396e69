/*
 * Runs one streaming server on a host event loop. It owns the capture chain, the encoded queue,
 * the output ports, the relay, alarms, log and settings, and it publishes what views show into
 * shared state through Publish and Commit. Start begins the startup sequence, whose steps read
 * settings, wait out the configured delay, prepare the input and then do periodic work, all ticked
 * by a 40 ms timer. Requests from outside arrive as posted commands that later run against the
 * engine. Run and Stop bring the stream up and down, a relay takes its stream from an origin
 * instead of the local encoder, and settings changes decide which of these to redo.
 */
#include "server/engine/BrivantaServer.h"

#include "common/Priority.h"
#include "common/ProfileSettings.h"
#include "server/engine/ServerAlarms.h"
#include "server/engine/StateLabels.h"
#include "server/settings/SettingChanges.h"

namespace brivanta::server {

namespace {
constexpr int64_t kWorkIntervalMs = 40;
// The registry holds exactly one slot for each allowed connection.
static_assert(TListenerRegistry::kMaxSlotCount == kMaxConnectionsLimit);
}  // namespace

TBrivantaServer::TBrivantaServer(common::TEngineHost& host, audio::IWaveBackend& backend,
                                 Options options)
    : THostedEngine(host),
      loop_(host.Loop()),
      options_(std::move(options)),
      log_(std::make_unique<TServerLog>(loop_.Clock(),
                                        common::SettingsFolder(options_.settingsPath),
                                        options_.onLogShown, options_.instance)),
      avLog_(Logger()),
      settingsFile_(options_.settingsPath, Logger()),
      registry_(loop_.Clock()),
      views_(*log_, registry_),
      startup_(loop_.Clock(), Logger(), StartupSteps()),
      chain_(
          backend, loop_.Clock(), queue_, Logger(),
          [this](const std::string& text) { startup_.LogRetryFailure(text); },
          [this] { InputClosed(); },
          [this](const TInputChange& change) {
              // Input changes are posted as a command instead of being handled inside the chain's
              // callback, so capture_ sees them when engine commands run.
              PostCommand([change](TBrivantaServer& engine) {
                  engine.capture_.InputChanged(engine.settings_, change);
              });
          }),
      outputs_(
          queue_, registry_, options_.bindAddress,
          TPortLogs{Logger(), [this](const std::string& line) { log_->AddHello(line); }},
          [this] { views_.ConnectionsChanged(); }, [this] { return State()->alarms; }),
      alarms_(kServerAlarms, Logger(),
              [this](const common::TAlarmChange& change) {
                  // An alarm change refreshes the published alarm list and is also announced
                  // through the alarm command.
                  Publish([this](TServerState& s) { s.alarms = alarms_.List(); });
                  alarmCommand_.Announce(change);
              }),
      capture_(loop_.Clock(), chain_, alarms_, Logger()),
      certificates_(loop_.Clock(), outputs_, alarms_, options_.certificateLookMs,
                    [this] { OutputsFailed(); }),
      relay_(loop_, queue_, settings_, Logger(),
             [this](const std::string& text) { startup_.LogRetryFailure(text); },
             {[this] { return outputs_.Online(); },
              [this](const TEncodedStream& stream) { OriginStreams(stream); },
              [this] { outputs_.Stop(); }, [this] { outputs_.EndListeners(); }}),
      link_(loop_, *this, queue_, {options_.linkFolder, options_.settingsPath}, Logger()),
      alarmCommand_(Logger()) {
    loop_.SetErrorHandler(Logger());
    StatePublisherOf().SetErrorHandler(Logger());
    // The caption, log rows and alarms are committed at construction, so views have a state before
    // Start.
    Publish([&](TServerState& s) {
        labels::Caption(s, {});
        views_.LogRows(s);
        s.alarms = alarms_.List();
    });
    Commit();
}

TBrivantaServer::~TBrivantaServer() {
    // Close runs while the loop's error handler is still set, so errors during teardown still
    // reach the log.
    Close();
    loop_.SetErrorHandler({});
}

TStartupSequence::Steps TBrivantaServer::StartupSteps() {
    return {
        [this] { return ReadSettingsStep(); },
        [this](int64_t leftMs) { Publish([&](TServerState& s) { labels::DelayLeft(s, leftMs); }); },
        [this] { Publish(labels::DelayOver); }, [this] { return InitStep(); },
        [this] { WorkStep(); }};
}

void TBrivantaServer::Start() {
    registry_.UpdateNow();
    common::RaiseProcessPriority();
    link_.Open();
    startup_.Begin();
    // Each tick advances the startup, watches the fallback file and refreshes the views, then
    // commits once for all of them.
    workTimer_ = loop_.AddTimer(kWorkIntervalMs, [this] {
        startup_.Tick();
        capture_.WatchFallbackFile(settings_);
        Publish([this](TServerState& s) { views_.Tick(s); });
        Commit();
    });
}

void TBrivantaServer::RequestApplySettings(const TSetting& saved) {
    PostCommand([saved](TBrivantaServer& engine) {
        // Changes are worked out against the settings in force when the command runs, not when it
        // was posted.
        engine.ApplySettings(saved, SettingChanges(engine.settings_, saved));
    });
}

// The plug-in commands publish the chain's plug-ins when they changed.
void TBrivantaServer::RequestLoadPlugin(const std::string& folder, const std::string& fileName) {
    PostCommand([folder, fileName](TBrivantaServer& engine) {
        engine.chain_.LoadPlugin(folder, fileName);
        engine.PublishPlugins();
    });
}

void TBrivantaServer::RequestUnloadPlugin(const std::string& fileName) {
    PostCommand([fileName](TBrivantaServer& engine) {
        engine.chain_.UnloadPlugin(fileName);
        engine.PublishPlugins();
    });
}

void TBrivantaServer::RequestConfigPlugin(const std::string& fileName) {
    PostCommand([fileName](TBrivantaServer& engine) { engine.chain_.ConfigPlugin(fileName); });
}

// Returns -1 after showing the error when the file does not read, and 0 when there is no start
// delay (Auto off or Delay not positive). Otherwise it returns the delay in milliseconds: Delay=5
// gives 5000.
int64_t TBrivantaServer::ReadSettingsStep() {
    log_->OutLog("Read settings");
    const common::TSettingsReadStatus status = settingsFile_.Read(settings_, author_);
    // Until the first view refresh the log is the only thing that moves.
    Publish([&](TServerState& s) {
        views_.Connections(s);
        s.settings = settings_;
    });
    if (!status.ok) {
        ShowError(status.error);
        return -1;
    }
    // Log retention, the alarm program and the outputs' standby take the settings as soon as they
    // are read, before any input is prepared.
    log_->SetKeepDays(settings_.LogDays);
    alarmCommand_.SetProgram(settings_.AlarmCommand);
    outputs_.Standby(settings_);
    // The caption names the station from the start, whether or not the
    // device and codec are ready yet.
    Publish([&](TServerState& s) {
        labels::Caption(s, settings_.Name);
        s.showLogConnect = author_;
    });
    chain_.ScanPlugins(settings_.PluginPath);
    if (!settings_.Auto || settings_.Delay <= 0) {
        return 0;
    }
    Publish(labels::DelayStarted);
    return int64_t{settings_.Delay} * 1000;
}

bool TBrivantaServer::InitStep() {
    // Run is disabled while the input is prepared and is enabled again only when it is ready.
    Publish([](TServerState& s) { s.runEnabled = false; });
    if (settings_.IsRelay()) {
        return InitRelay();
    }
    chain_.PreparePlugins(settings_);
    PublishPlugins();
    const bool ready = capture_.PrepareInput(settings_);
    // The chain labels are published whether or not the input is ready, so a failure shows in
    // them.
    Publish([&](TServerState& s) { labels::Chain(s, chain_.Labels()); });
    if (ready) {
        Publish([&](TServerState& s) {
            labels::Caption(s, settings_.Name);
            s.runEnabled = true;
        });
        link_.SetInteractive(settings_.ExtMode == 2, settings_.ExtPID);
        if (settings_.Auto) {
            Run();
        } else {
            log_->OutLog(
                "Ready, not streaming until started (Auto=0): the Run button, "
                "\"brivanta-ctl server ID run\", or Auto=1 in [setting]");
        }
    }
    // A false result leaves the startup sequence to try this step again.
    return ready;
}

void TBrivantaServer::WorkStep() {
    // The registry's clock is updated before the sweep, so the sweep judges entries against the
    // current time.
    registry_.UpdateNow();
    registry_.Sweep();
    if (!settings_.IsRelay()) {
        chain_.PrepareFallback(settings_);
        if (capture_.RetryDevice(settings_)) {
            Publish([&](TServerState& s) { labels::Chain(s, chain_.Labels()); });
        }
    }
    // A stream port that failed to start is retried here once its time is due, by running the
    // whole stream again.
    if (outputRetry_.Due(loop_.Clock().NowMs())) {
        Run();
    }
    certificates_.Look(settings_);
    Publish([&](TServerState& s) { TViewRefresh::Meters(s, chain_.CaptureLevels()); });
    PublishOutputs();
}

// The encoder opens beside the running capture and is swapped in; the
// outputs start after it, by its result. One stream at a time.
void TBrivantaServer::Run() {
    if (settings_.IsRelay()) {
        RunRelay();
        return;
    }
    if (!chain_.CanRun()) {
        return;
    }
    // Each new stream starts on an empty queue.
    queue_.Clear();
    TEncodedStream stream;
    const TSendChainBuilder::EncoderStart start = chain_.OpenEncoder(settings_, stream);
    if (start != TSendChainBuilder::EncoderStart::Opened) {
        // Any outcome other than Opened or Failed returns without a log line.
        if (start == TSendChainBuilder::EncoderStart::Failed) {
            log_->OutLog("Error: Error start encoder!");
        }
        return;
    }
    if (!outputs_.Start(settings_, stream)) {
        // The stream port could not start: close the encoder again, so the
        // server is plainly down and Run can be tried again.
        OutputsFailed();
        return;
    }
    WentOnline(chain_.Labels());
}

void TBrivantaServer::WentOnline(const TChainLabels& chain) {
    Publish([&](TServerState& s) { labels::ServerOnline(s, chain, settings_.ToTray); });
    PublishOutputs();
    link_.SetInteractive(settings_.ExtMode == 2, settings_.ExtPID);
    log_->OutLog("Server online");
    const TOutputSet::Ports ports = outputs_.ListeningPorts();
    log_->OutLog(labels::OnlineLine(chain, ports.stream, ports.http));
    // Going online ends any pending output retry and clears the output-down alarm.
    outputRetry_.Clear();
    alarms_.Clear(alStreamOutputDown, "streaming on port " + std::to_string(ports.stream));
    certificates_.CheckEnd(settings_);
}

// The Source is read once for each set of settings; one that does not read
// keeps the server down, said once (the start-up retries every tick).
bool TBrivantaServer::InitRelay() {
    if (!PrepareRelay()) {
        return false;
    }
    if (settings_.Auto) {
        Run();
    } else {
        log_->OutLog(
            "Ready, not relaying until started (Auto=0): the Run button, "
            "\"brivanta-ctl server ID run\", or Auto=1 in [setting]");
    }
    return true;
}

bool TBrivantaServer::PrepareRelay() {
    if (!relay_.ReadSource()) {
        return false;
    }
    // Origin() is read only after ReadSource has succeeded.
    const std::string origin = relay_.Origin()->Text();
    // A relay's input is the origin: the capture and the encoder stay idle.
    chain_.Close();
    alarms_.Clear(alInputDeviceLost, "the server relays " + origin);
    Publish([&](TServerState& s) {
        labels::Chain(s, labels::RelayChain(origin, nullptr));
        labels::Caption(s, settings_.Name);
        s.runEnabled = true;
    });
    link_.SetInteractive(settings_.ExtMode == 2, settings_.ExtPID);
    return true;
}

void TBrivantaServer::RunRelay() {
    if (relay_.Follow()) {
        Publish(labels::RelayWaiting);
    }
}

// The relay calls this once its origin's stream is known. The outputs then start with that
// stream's parameters instead of a local encoder's.
void TBrivantaServer::OriginStreams(const TEncodedStream& stream) {
    if (!outputs_.Start(settings_, stream)) {
        // The stream port could not start: the relay stops, so the server is
        // plainly down and Run can be tried again.
        OutputsFailed();
        return;
    }
    WentOnline(labels::RelayChain(relay_.Origin()->Text(), &stream.params));
}

void TBrivantaServer::InputClosed() {
    outputs_.DropListeners();
    Publish(labels::EncoderClosed);
    log_->OutLog("Server down");
}

void TBrivantaServer::Stop() {
    // Stopping a relay also drops listeners and marks the server down through InputClosed. The
    // local encoder is closed only when the chain has a catalogue.
    if (relay_.Running()) {
        relay_.Stop();
        InputClosed();
    }
    if (chain_.HasCatalogue()) {
        chain_.CloseEncoder();
    }
    outputs_.Stop();
    queue_.Clear();
    PublishOutputs();
    Publish(labels::ServerDown);
}

void TBrivantaServer::StopRequested() {
    Stop();
    // Unlike OutputsFailed, a requested stop ends the retry, so WorkStep does not start the stream
    // again.
    outputRetry_.Clear();
    alarms_.Clear(alStreamOutputDown, "the stream was stopped");
}

void TBrivantaServer::OutputsFailed() {
    Stop();
    alarms_.Raise(alStreamOutputDown,
                  "the stream port " + std::to_string(settings_.Port) + " did not start");
    // The retry is timed from now, and WorkStep calls Run once it is due.
    outputRetry_.Failed(loop_.Clock().NowMs());
}

void TBrivantaServer::AppliedOnline(uint32_t changes) {
    if (changes & scExternal) {
        link_.SetInteractive(settings_.ExtMode == 2, settings_.ExtPID);
    }
    // A new block size reaches the chain while streaming, without a restart.
    if (changes & scBlockSize) {
        chain_.SetBlockSize(settings_);
    }
    PublishOutputs();
}

void TBrivantaServer::ApplySettings(const TSetting& saved, uint32_t changes) {
    const bool wasRelay = settings_.IsRelay();
    // settings_ is replaced before any part is told of the change, so callers must compute changes
    // from the old settings first.
    settings_ = saved;
    log_->SetKeepDays(settings_.LogDays);
    alarmCommand_.SetProgram(settings_.AlarmCommand);
    Publish([&](TServerState& s) {
        s.settings = settings_;
        labels::Caption(s, settings_.Name);
    });
    startup_.ResetRetries();  // failures of the new settings are news
    outputRetry_.Soon();      // a stream port that did not start is tried with them at once
    // Any change that involves a relay, in either direction, goes through ApplyRelaySettings.
    if (wasRelay || settings_.IsRelay()) {
        ApplyRelaySettings(changes, wasRelay);
        return;
    }
    if ((changes & scDevice) && !capture_.PrepareDevice(settings_)) {
        ShowError("Error start input device!");
    }
    if (!outputs_.Online() || (changes & scStream)) {
        // Offline only the send interval applies; a new stream restarts
        // every output with it.
        outputs_.ApplySettings(settings_, changes & scMaxConnections);
        if (outputs_.Online()) {
            Stop();
            if (capture_.PrepareInput(settings_)) {
                Run();
            }
        } else if (changes & scStream) {
            chain_.PrepareEncoder(settings_);
        }
    } else {
        outputs_.ApplySettings(settings_, changes);
        if (!outputs_.Online()) {
            OutputsFailed();  // the ports closed for the change and did not open again
        } else {
            AppliedOnline(changes);
        }
    }
    certificates_.CheckEnd(settings_);
    Publish([&](TServerState& s) { labels::Chain(s, chain_.Labels()); });
}

// The stream restarts on its new input when the relay's section or the
// stream port's login changed, or the server turns into a relay or back;
// otherwise the outputs take the change as an origin's would.
void TBrivantaServer::ApplyRelaySettings(uint32_t changes, bool wasRelay) {
    // Whether the server was streaming or relaying is captured before anything stops. It decides
    // whether to start again afterwards, so a stopped server stays stopped.
    const bool running = relay_.Running() || outputs_.Online();
    if (wasRelay && settings_.IsRelay() && !(changes & (scRelay | scStream))) {
        const bool wasOnline = outputs_.Online();
        outputs_.ApplySettings(settings_, changes);
        if (wasOnline && !outputs_.Online()) {
            OutputsFailed();
        } else {
            // The mask leaves out scBlockSize, so AppliedOnline does not touch the idle chain's
            // block size.
            AppliedOnline(changes & scExternal);  // a relay's blocks are its origin's
        }
        certificates_.CheckEnd(settings_);
        return;
    }
    if (running) {
        Stop();
    }
    // The outputs take the new settings with no change bits, since the stream restarts from
    // scratch below.
    outputs_.ApplySettings(settings_, 0);
    if (settings_.IsRelay()) {
        if (PrepareRelay() && running) {
            RunRelay();
        }
        return;
    }
    // Leaving relay mode forgets the origin before the local input is prepared.
    relay_.Forget();
    const bool ready = capture_.PrepareInput(settings_);
    Publish([&](TServerState& s) { labels::Chain(s, chain_.Labels()); });
    if (ready && running) {
        Run();
    }
}

void TBrivantaServer::ReloadSettings() {
    // Plug-ins are rescanned from the reloaded path first, and the changes are computed while
    // settings_ still holds the old values.
    if (const std::optional<TSetting> saved = settingsFile_.Reload(settings_)) {
        chain_.ScanPlugins(saved->PluginPath);
        ApplySettings(*saved, SettingChanges(settings_, *saved));
    }
}

void TBrivantaServer::Close() {
    // A second call, such as the destructor's after an earlier Close, returns at once.
    if (Closed()) {
        return;
    }
    MarkClosed();
    loop_.RemoveTimer(workTimer_);  // an unknown id (0: never started) does nothing
    // With the timer removed and the startup halted, no tick can start anything during teardown.
    startup_.Halt();
    if (outputs_.Online() || relay_.Running()) {
        Stop();
    }
    outputs_.Close();
    link_.Close();
    chain_.Close();
    // The last lines before closing are the ones an operator looks for.
    log_->Flush();
    // Plug-ins are freed only after the chain that uses them is closed.
    chain_.FreePlugins();
    Publish([&](TServerState& s) { views_.Refresh(s); });
    Commit();
}

void TBrivantaServer::PublishPlugins() {
    // The list is published only when it differs from the working state, so an unchanged list
    // publishes nothing.
    if (std::vector<std::string> loaded = chain_.LoadedPlugins();
        loaded != Working().pluginsLoaded) {
        Publish([&](TServerState& s) { s.pluginsLoaded = std::move(loaded); });
    }
}

void TBrivantaServer::PublishOutputs() {
    const TOutputSet::Ports ports = outputs_.ListeningPorts();
    Publish([&](TServerState& s) {
        labels::Ports(s, ports.stream, ports.http, ports.external);
        s.queue = queue_.Size();
        s.seq = queue_.LastSeq();
        s.online = outputs_.Online();
    });
}

void TBrivantaServer::ShowError(const std::string& text) {
    log_->OutLog(text);
    // The error callback is optional, and the log line is written either way.
    if (options_.onErrorMessage) {
        options_.onErrorMessage(text);
    }
}

}  // namespace brivanta::server
