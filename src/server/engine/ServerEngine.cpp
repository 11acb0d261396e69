#include "server/engine/ServerEngine.h"

#include <algorithm>

#include "common/DateTime.h"
#include "common/Priority.h"
#include "common/ProfileSettings.h"
#include "server/engine/ServerAlarms.h"
#include "server/engine/StateLabels.h"
#include "server/settings/SettingChanges.h"

namespace brivanta::server {

namespace {
constexpr int64_t kWorkIntervalMs = 40;
constexpr int64_t kDeviceRetryMs = 1000;
// Stream ports that did not start are tried again, as a Run would, while
// the stream is meant to run: first after kOutputRetryMs, then at doubling
// intervals up to kOutputRetryMaxMs, so that a lasting failure is not
// logged every few seconds for months.
constexpr int64_t kOutputRetryMs = 2000;
constexpr int64_t kOutputRetryMaxMs = 60000;
static_assert(ListenerRegistry::kMaxSlotCount == kMaxConnectionsLimit);
}  // namespace

TBrivantaServer::TBrivantaServer(common::EngineHost& host, audio::IWaveBackend& backend,
                                 Options options)
    : HostedEngine(host),
      loop_(host.Loop()),
      options_(std::move(options)),
      log_(std::make_unique<TServerLog>(loop_.Clock(),
                                        common::SettingsFolder(options_.settingsPath),
                                        options_.onLogShown, options_.instance)),
      avLog_(Logger()),
      registry_(loop_.Clock()),
      views_(*log_, registry_),
      startup_(loop_.Clock(), Logger(), StartupSteps()),
      chain_(
          backend, loop_.Clock(), queue_, Logger(),
          [this](const std::string& text) { startup_.LogRetryFailure(text); },
          [this] { InputClosed(); },
          [this](const TInputChange& change) {
              PostCommand([change](TBrivantaServer& engine) { engine.InputChanged(change); });
          }),
      outputs_(
          queue_, registry_, options_.bindAddress,
          PortLogs{Logger(), [this](const std::string& line) { log_->AddHello(line); }},
          [this] { views_.ConnectionsChanged(); }, [this] { return State()->Alarms; }),
      relay_(loop_, queue_, Logger(),
             [this](const protocol::TStreamParams& params) { OriginAnnounced(params); }),
      link_(loop_, *this, queue_, {options_.linkFolder, options_.settingsPath}, Logger()),
      alarms_(kServerAlarms, Logger(),
              [this](const common::TAlarmChange& change) {
                  Publish([this](TServerState& s) { s.Alarms = alarms_.List(); });
                  alarmCommand_.Announce(change);
              }),
      alarmCommand_(Logger()) {
    loop_.SetErrorHandler(Logger());
    StatePublisherOf().SetErrorHandler(Logger());
    relay_.SetRenumberedHook([this] { OriginRenumbered(); });
    Publish([&](TServerState& s) {
        labels::Caption(s, {});
        views_.LogRows(s);
        s.Alarms = alarms_.List();
    });
    Commit();
}

TBrivantaServer::~TBrivantaServer() {
    Close();
    loop_.SetErrorHandler({});
}

StartupSequence::Steps TBrivantaServer::StartupSteps() {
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
    workTimer_ = loop_.AddTimer(kWorkIntervalMs, [this] {
        startup_.Tick();
        WatchFallbackFile();
        Publish([this](TServerState& s) { views_.Tick(s); });
        Commit();
    });
}

void TBrivantaServer::RequestApplySettings(const TSetting& saved) {
    PostCommand([saved](TBrivantaServer& engine) {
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

int64_t TBrivantaServer::ReadSettingsStep() {
    log_->OutLog("Read settings");
    const common::SettingsReadStatus status =
        server::ReadSettings(options_.settingsPath, settings_, author_);
    LogUnknownKeys(status);
    // Until the first view refresh the log is the only thing that moves.
    Publish([&](TServerState& s) {
        views_.Connections(s);
        s.Settings = settings_;
    });
    if (!status.ok) {
        ShowError(status.error);
        return -1;
    }
    log_->SetKeepDays(settings_.LogDays);
    alarmCommand_.SetProgram(settings_.AlarmCommand);
    outputs_.Standby(settings_);
    // The caption names the station from the start, whether or not the
    // device and codec are ready yet.
    Publish([&](TServerState& s) {
        labels::Caption(s, settings_.Name);
        s.ShowLogConnect = author_;
    });
    chain_.ScanPlugins(settings_.PluginPath);
    if (!settings_.Auto || settings_.Delay <= 0) {
        return 0;
    }
    Publish(labels::DelayStarted);
    return int64_t{settings_.Delay} * 1000;
}

bool TBrivantaServer::InitStep() {
    Publish([](TServerState& s) { s.RunEnabled = false; });
    if (settings_.IsRelay()) {
        return InitRelay();
    }
    chain_.PreparePlugins(settings_);
    PublishPlugins();
    const bool ready = PrepareInput();
    Publish([&](TServerState& s) { labels::Chain(s, chain_.Labels()); });
    if (ready) {
        Publish([&](TServerState& s) {
            labels::Caption(s, settings_.Name);
            s.RunEnabled = true;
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
    return ready;
}

void TBrivantaServer::WorkStep() {
    registry_.UpdateNow();
    registry_.Sweep();
    if (!settings_.IsRelay()) {
        chain_.PrepareFallback(settings_);
        RetryDevice();
    }
    RetryOutputs();
    WatchCertificate();
    Publish([&](TServerState& s) { ViewRefresh::Meters(s, chain_.CaptureLevels()); });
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
    queue_.Clear();
    EncodedStream stream;
    const SendChainBuilder::EncoderStart start = chain_.OpenEncoder(settings_, stream);
    if (start != SendChainBuilder::EncoderStart::Opened) {
        if (start == SendChainBuilder::EncoderStart::Failed) {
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

void TBrivantaServer::WentOnline(const ChainLabels& chain) {
    Publish([&](TServerState& s) { labels::ServerOnline(s, chain, settings_.ToTray); });
    PublishOutputs();
    link_.SetInteractive(settings_.ExtMode == 2, settings_.ExtPID);
    log_->OutLog("Server online");
    const OutputSet::Ports ports = outputs_.ListeningPorts();
    log_->OutLog(labels::OnlineLine(chain, ports.stream, ports.http));
    outputsFailed_ = false;
    alarms_.Clear(alStreamOutputDown, "streaming on port " + std::to_string(ports.stream));
    CheckCertificateEnd();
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
    std::string error;
    origin_ = common::ParseHostPort(settings_.Relay.Source, error);
    if (!origin_) {
        startup_.LogRetryFailure("Relay: [Relay] Source=" + settings_.Relay.Source +
                                 " does not read as host:port: " + error);
        return false;
    }
    // A relay's input is the origin: the capture and the encoder stay idle.
    chain_.Close();
    alarms_.Clear(alInputDeviceLost, "the server relays " + origin_->Text());
    Publish([&](TServerState& s) {
        labels::Chain(s, labels::RelayChain(origin_->Text(), nullptr));
        labels::Caption(s, settings_.Name);
        s.RunEnabled = true;
    });
    link_.SetInteractive(settings_.ExtMode == 2, settings_.ExtPID);
    return true;
}

// The outputs wait for the origin's first block: until then there is no
// stream to announce to listeners.
void TBrivantaServer::RunRelay() {
    if (!origin_ || relay_.Running()) {
        return;
    }
    queue_.Clear();
    const TRelaySetting& relay = settings_.Relay;
    relay_.Start(
        {*origin_, relay.Password, relay.Buffer, relay.Tls, relay.TlsCa, relay.ServerFingerprint});
    Publish(labels::RelayWaiting);
}

void TBrivantaServer::OriginAnnounced(const protocol::TStreamParams& params) {
    if (outputs_.Online()) {
        if (params == queue_.StreamParams()) {
            return;  // the same stream goes on
        }
        // The listeners log in again for the new stream, and none is sent a
        // block of the old one under the new parameters.
        log_->OutLog("Relay: the origin's stream is now " + params.driverName + ", " +
                     params.formatName);
        outputs_.Stop();
        queue_.Clear();
    }
    const EncodedStream stream{params, common::WholeBlockBytes(params.format)};
    if (!outputs_.Start(settings_, stream)) {
        // The stream port could not start: the relay stops, so the server is
        // plainly down and Run can be tried again.
        OutputsFailed();
        return;
    }
    WentOnline(labels::RelayChain(origin_->Text(), &params));
}

// The origin's numbers start anew (it restarted, or an outage outlasted its
// queue): a listener's next number is of the old numbering, and one sent the
// new numbers on the same connection could take them for copies or a gap.
// Each logs in again instead and resumes at the new numbers, as after a
// restart of the server it listens to.
void TBrivantaServer::OriginRenumbered() {
    if (!outputs_.Online()) {
        return;
    }
    log_->OutLog("Relay: the origin numbers its stream anew: the listeners log in again");
    outputs_.EndListeners();
}

void TBrivantaServer::InputClosed() {
    outputs_.DropListeners();
    Publish(labels::EncoderClosed);
    log_->OutLog("Server down");
}

void TBrivantaServer::Stop() {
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
    outputsFailed_ = false;
    alarms_.Clear(alStreamOutputDown, "the stream was stopped");
}

void TBrivantaServer::OutputsFailed() {
    Stop();
    alarms_.Raise(alStreamOutputDown,
                  "the stream port " + std::to_string(settings_.Port) + " did not start");
    outputsRetryMs_ =
        outputsFailed_ ? std::min(2 * outputsRetryMs_, kOutputRetryMaxMs) : kOutputRetryMs;
    outputsFailed_ = true;
    nextOutputTryMs_ = loop_.Clock().NowMs() + outputsRetryMs_;
}

void TBrivantaServer::RetryOutputs() {
    if (!outputsFailed_ || loop_.Clock().NowMs() < nextOutputTryMs_) {
        return;
    }
    nextOutputTryMs_ = loop_.Clock().NowMs() + outputsRetryMs_;
    Run();
}

void TBrivantaServer::WatchCertificate() {
    const int64_t now = loop_.Clock().NowMs();
    if (now < nextCertificateLookMs_) {
        return;
    }
    nextCertificateLookMs_ = now + options_.certificateLookMs;
    const bool wasOnline = outputs_.Online();
    outputs_.FollowCertificate(settings_);
    if (wasOnline && !outputs_.Online()) {
        OutputsFailed();  // a restart left undone closed the ports and did not open them
    }
    CheckCertificateEnd();
}

void TBrivantaServer::CheckCertificateEnd() {
    if (const ServedCertificate* served = outputs_.Served()) {
        const auto nowSeconds =
            static_cast<int64_t>((loop_.Clock().NowUtcDays() - common::kUnixEpochDays) * 86400.0);
        const TCertificateEnd end =
            CertificateEnd(served->CertificateFile(), served->EndSeconds(), nowSeconds);
        if (end.expiring) {
            alarms_.Raise(alTlsCertificateExpiring, end.text);
        } else {
            alarms_.Clear(alTlsCertificateExpiring, end.text);
        }
    } else if (!settings_.Tls && !(settings_.Http.Port != 0 && settings_.Http.Tls)) {
        alarms_.Clear(alTlsCertificateExpiring, "no port uses TLS");
    }
}

bool TBrivantaServer::PrepareDevice() {
    const bool ready = chain_.PrepareDevice(settings_);
    const std::string device = "\"" + settings_.Device + "\"";
    if (ready) {
        alarms_.Clear(alInputDeviceLost, device + " captures");
    } else if (!alarms_.Raised(alInputDeviceLost)) {
        alarms_.Raise(alInputDeviceLost, settings_.Device.empty()
                                             ? "no input device is set"
                                             : device + " is not there or does not start");
    }
    return ready;
}

bool TBrivantaServer::PrepareInput() {
    const bool fallbackSettled = chain_.PrepareFallback(settings_);
    const bool capturing = PrepareDevice();
    return fallbackSettled && (capturing || chain_.HasFallback()) &&
           chain_.PrepareEncoder(settings_);
}

void TBrivantaServer::WatchFallbackFile() {
    if (const std::string& failure = chain_.FallbackFileFailure(); !failure.empty()) {
        alarms_.Raise(alFallbackFileMissing, failure);
    } else if (alarms_.Raised(alFallbackFileMissing)) {
        const std::string& file = settings_.Fallback.File;
        alarms_.Clear(alFallbackFileMissing, settings_.IsRelay()    ? "the server relays"
                                             : file.empty()         ? "no fallback file is set"
                                             : chain_.HasFallback() ? file + " is ready"
                                                                    : file + " is being opened");
    }
}

void TBrivantaServer::RetryDevice() {
    const int64_t now = loop_.Clock().NowMs();
    if (chain_.Capturing() || !chain_.HasCatalogue() || now < nextDeviceTryMs_) {
        return;
    }
    nextDeviceTryMs_ = now + kDeviceRetryMs;
    if (PrepareDevice()) {
        Publish([&](TServerState& s) { labels::Chain(s, chain_.Labels()); });
    }
}

void TBrivantaServer::InputChanged(const TInputChange& change) {
    switch (change.kind) {
        case TInputChange::Silent:
            alarms_.Raise(alInputSilent, change.text);
            break;
        case TInputChange::Sound:
            alarms_.Clear(alInputSilent, change.text);
            break;
        case TInputChange::FallbackOn:
            log_->OutLog("Fallback on: " + change.text);
            alarms_.Raise(alFallback, change.text);
            break;
        case TInputChange::FallbackOff:
            log_->OutLog("Fallback off: " + change.text);
            alarms_.Clear(alFallback, change.text);
            break;
        case TInputChange::CaptureStopped:
            // Told by the processing thread; the capture may have been
            // replaced or the server turned relay since.
            if (!settings_.IsRelay() && chain_.Capturing()) {
                chain_.DropCapture();
                alarms_.Raise(alInputDeviceLost, "\"" + settings_.Device + "\" " + change.text);
                nextDeviceTryMs_ = loop_.Clock().NowMs() + kDeviceRetryMs;
            }
            break;
    }
}

void TBrivantaServer::AppliedOnline(uint32_t changes) {
    if (changes & scExternal) {
        link_.SetInteractive(settings_.ExtMode == 2, settings_.ExtPID);
    }
    if (changes & scBlockSize) {
        chain_.SetBlockSize(settings_);
    }
    PublishOutputs();
}

void TBrivantaServer::ApplySettings(const TSetting& saved, uint32_t changes) {
    const bool wasRelay = settings_.IsRelay();
    settings_ = saved;
    log_->SetKeepDays(settings_.LogDays);
    alarmCommand_.SetProgram(settings_.AlarmCommand);
    Publish([&](TServerState& s) {
        s.Settings = settings_;
        labels::Caption(s, settings_.Name);
    });
    startup_.ResetRetries();  // failures of the new settings are news
    nextOutputTryMs_ = 0;     // a stream port that did not start is tried with them at once
    if (wasRelay || settings_.IsRelay()) {
        ApplyRelaySettings(changes, wasRelay);
        return;
    }
    if ((changes & scDevice) && !PrepareDevice()) {
        ShowError("Error start input device!");
    }
    if (!outputs_.Online() || (changes & scStream)) {
        // Offline only the send interval applies; a new stream restarts
        // every output with it.
        outputs_.ApplySettings(settings_, changes & scMaxConnections);
        if (outputs_.Online()) {
            Stop();
            if (PrepareInput()) {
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
    CheckCertificateEnd();
    Publish([&](TServerState& s) { labels::Chain(s, chain_.Labels()); });
}

// The stream restarts on its new input when the relay's section or the
// stream port's login changed, or the server turns into a relay or back;
// otherwise the outputs take the change as an origin's would.
void TBrivantaServer::ApplyRelaySettings(uint32_t changes, bool wasRelay) {
    const bool running = relay_.Running() || outputs_.Online();
    if (wasRelay && settings_.IsRelay() && !(changes & (scRelay | scStream))) {
        const bool wasOnline = outputs_.Online();
        outputs_.ApplySettings(settings_, changes);
        if (wasOnline && !outputs_.Online()) {
            OutputsFailed();
        } else {
            AppliedOnline(changes & scExternal);  // a relay's blocks are its origin's
        }
        CheckCertificateEnd();
        return;
    }
    if (running) {
        Stop();
    }
    outputs_.ApplySettings(settings_, 0);
    if (settings_.IsRelay()) {
        if (PrepareRelay() && running) {
            RunRelay();
        }
        return;
    }
    origin_.reset();
    const bool ready = PrepareInput();
    Publish([&](TServerState& s) { labels::Chain(s, chain_.Labels()); });
    if (ready && running) {
        Run();
    }
}

void TBrivantaServer::ReloadSettings() {
    TSetting saved;
    bool author = false;
    const common::SettingsReadStatus status =
        server::ReadSettings(options_.settingsPath, saved, author, common::SettingsPurpose::Reload);
    LogUnknownKeys(status);
    if (!status.ok) {
        // A broken file must not take a running server off the air.
        log_->OutLog("Settings not reloaded, the running ones stay: " + status.error);
        return;
    }
    log_->OutLog("Settings changed");
    saved.Position = settings_.Position;
    chain_.ScanPlugins(saved.PluginPath);
    ApplySettings(saved, SettingChanges(settings_, saved));
}

void TBrivantaServer::LogUnknownKeys(const common::SettingsReadStatus& status) {
    for (const common::SettingsProblem& unknown : status.unknownKeys) {
        log_->OutLog(common::SettingsLogLine(unknown));
    }
}

void TBrivantaServer::Close() {
    if (Closed()) {
        return;
    }
    MarkClosed();
    loop_.RemoveTimer(workTimer_);  // an unknown id (0: never started) does nothing
    startup_.Halt();
    if (outputs_.Online() || relay_.Running()) {
        Stop();
    }
    outputs_.Close();
    link_.Close();
    chain_.Close();
    // The last lines before closing are the ones an operator looks for.
    log_->Flush();
    chain_.FreePlugins();
    Publish([&](TServerState& s) { views_.Refresh(s); });
    Commit();
}

void TBrivantaServer::PublishPlugins() {
    if (std::vector<std::string> loaded = chain_.LoadedPlugins();
        loaded != Working().PluginsLoaded) {
        Publish([&](TServerState& s) { s.PluginsLoaded = std::move(loaded); });
    }
}

void TBrivantaServer::PublishOutputs() {
    const OutputSet::Ports ports = outputs_.ListeningPorts();
    Publish([&](TServerState& s) {
        labels::Ports(s, ports.stream, ports.http, ports.external);
        s.Queue = queue_.Size();
        s.Seq = queue_.LastSeq();
        s.Online = outputs_.Online();
    });
}

void TBrivantaServer::ShowError(const std::string& text) {
    log_->OutLog(text);
    if (options_.onErrorMessage) {
        options_.onErrorMessage(text);
    }
}

}  // namespace brivanta::server
