#include "server/engine/ServerEngine.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>

#include "Version.h"
#include "common/Priority.h"
#include "common/ProfileSettings.h"
#include "common/ResourceLimits.h"
#include "common/TcpSocket.h"
#include "common/Utils.h"
#include "server/containers/StreamContainer.h"
#include "server/engine/SettingChanges.h"

namespace brivanta::server {

namespace {

constexpr int64_t kWorkIntervalMs = 40;
static_assert(TNetSender::kMaxSlotCount == kMaxConnectionsLimit);

std::string TitleText() {
    char text[64];
    std::snprintf(text, sizeof text, "Brivanta (ver.%d.%d.%d.%d)", kVersionMajor, kVersionMinor,
                  kVersionPatch, kVersionBuild);
    return text;
}

}  // namespace

TBrivantaServer::TBrivantaServer(common::EngineHost& host, audio::IWaveBackend& backend,
                                 Options options)
    : host_(host),
      loop_(host.Loop()),
      backend_(backend),
      options_(std::move(options)),
      titleText_(TitleText()),
      pipeline_(plugins_,
                [this](const uint8_t* data, uint32_t size) {
                    netSender_->AddBlock(data, size, protocol::btMusic);
                }),
      linkOwner_(loop_) {
    log_ = std::make_unique<TServerLog>(
        loop_.Clock(), common::SettingsFolder(options_.settingsPath), options_.onLogShown);
    loop_.SetErrorHandler([this](const std::string& text) { log_->OutLog(text); });
    publisher_.SetErrorHandler([this](const std::string& text) { log_->OutLog(text); });
    plugins_.InitPlugins();
    netSender_ = std::make_unique<TNetSender>(
        loop_.Clock(), [this](const std::string& text) { log_->OutLog(text); },
        [this](const std::string& line) { log_->AddHello(line); });
    streamServer_ =
        std::make_unique<StreamServer>(*netSender_, [this] { connectionsChanged_ = true; });
    external_ = std::make_unique<TExternalReceiver>(
        [this](const uint8_t* data, size_t size, uint8_t type) {
            netSender_->AddBlock(data, size, type);
        },
        [this](const std::string& text) { log_->OutLog(text); });
    Publish([&](TServerState& s) {
        s.Caption = titleText_;
        s.LogRows.assign(log_->Rows().begin(), log_->Rows().end());
        s.LogRowsAdded = log_->RowsAdded();
    });
    Commit();
}

TBrivantaServer::~TBrivantaServer() {
    Close();
    loop_.SetErrorHandler({});
}

void TBrivantaServer::Start() {
    netSender_->UpdateNow();
    common::RaiseProcessPriority();
    if (!options_.linkFolder.empty()) {
        link::TWinMSGOptions link;
        link.Folder = options_.linkFolder;
        link.ProgramName = "BrivantaServer";
        link.Description = {link::ProgramKind::Server, false, 0, static_cast<uint32_t>(getpid()),
                            common::AbsoluteSettingsPath(options_.settingsPath)};
        link.OnCommand = [this](const link::TLinkMessage& message) { return ReceiveCMD(message); };
        link.OnData = [this](const link::TCopyDataStruct& record) { return ReceiveData(record); };
        link.Log = [this](const std::string& text) { log_->OutLog(text); };
        link_ = std::make_unique<link::TWinMSG>(linkOwner_, std::move(link));
    }
    phase_ = WorkPhase::ReadSettings;
    workTimer_ = loop_.AddTimer(kWorkIntervalMs, [this] {
        TimerWork();
        Commit();
    });
}

void TBrivantaServer::RequestRun() {
    PostCommand([](TBrivantaServer& engine) { engine.Run(); });
}

void TBrivantaServer::RequestStop() {
    PostCommand([](TBrivantaServer& engine) { engine.Stop(); });
}

void TBrivantaServer::RequestApplySettings(const TSetting& saved) {
    PostCommand([saved](TBrivantaServer& engine) {
        engine.ApplySettings(saved, SettingChanges(engine.settings_, saved));
    });
}

void TBrivantaServer::RequestReload() {
    PostCommand([](TBrivantaServer& engine) { engine.ReloadSettings(); });
}

void TBrivantaServer::RequestStatusClick() {
    PostCommand([](TBrivantaServer& engine) { engine.LStatusClick(); });
}

void TBrivantaServer::RequestLoadPlugin(const std::string& folder, const std::string& fileName) {
    PostCommand([folder, fileName](TBrivantaServer& engine) {
        if (audio::LoadPluginByName(engine.plugins_, folder, fileName,
                                    [&](const std::string& text) { engine.log_->OutLog(text); })) {
            engine.PublishPlugins();
        }
    });
}

void TBrivantaServer::RequestUnloadPlugin(const std::string& fileName) {
    PostCommand([fileName](TBrivantaServer& engine) {
        if (audio::UnloadPluginByName(engine.plugins_, fileName)) {
            engine.PublishPlugins();
        }
    });
}

void TBrivantaServer::RequestConfigPlugin(const std::string& fileName) {
    PostCommand([fileName](TBrivantaServer& engine) {
        audio::ConfigPluginByName(engine.plugins_, fileName);
    });
}

void TBrivantaServer::PublishPlugins() {
    std::vector<std::string> loaded;
    for (const audio::TPluginItem& item : plugins_.Plugins()) {
        if (item.Loaded) {
            loaded.push_back(item.Name);
        }
    }
    if (loaded != state_.PluginsLoaded) {
        Publish([&](TServerState& s) { s.PluginsLoaded = std::move(loaded); });
    }
}

void TBrivantaServer::Commit() {
    if (stateChanged_) {
        stateChanged_ = false;
        publisher_.Publish(state_);
    }
}

void TBrivantaServer::TimerWork() {
    switch (phase_) {
        case WorkPhase::ReadSettings:
            ReadSettingTimer();
            break;
        case WorkPhase::Delay:
            TimerDelayTimer();
            break;
        case WorkPhase::Init:
            TimerWork_Init();
            break;
        case WorkPhase::Work:
            TimerWorkTimer();
            break;
        case WorkPhase::Idle:
            break;
    }
    ShowLogAndViews();
}

void TBrivantaServer::ReadSettingTimer() {
    phase_ = WorkPhase::Idle;
    log_->OutLog("Read settings");
    const common::SettingsReadStatus status =
        server::ReadSettings(options_.settingsPath, settings_, author_);
    // Until the first view refresh the log is the only thing that moves.
    PublishViews();
    Publish([&](TServerState& s) { s.Settings = settings_; });
    if (!status.ok) {
        // The start-up goes no further; the log says why.
        log_->OutLog(status.error);
        if (options_.onErrorMessage) {
            options_.onErrorMessage(status.error);
        }
        phase_ = WorkPhase::Work;
        return;
    }
    // The caption names the station from the start, whether or not the
    // device and codec are ready yet.
    Prepare_Server();
    plugins_.ScanPlugins(settings_.PluginPath);
    Publish([&](TServerState& s) { s.ShowLogConnect = author_; });
    if (settings_.Auto && settings_.Delay > 0) {
        Publish([](TServerState& s) {
            s.RunVisible = s.StopVisible = s.SettingVisible = false;
            s.StatusClickable = true;
        });
        delayUntil_ = loop_.Clock().NowMs() + int64_t{settings_.Delay} * 1000;
        phase_ = WorkPhase::Delay;
    } else {
        phase_ = WorkPhase::Init;
    }
}

void TBrivantaServer::TimerDelayTimer() {
    netSender_->UpdateNow();
    const int64_t now = netSender_->FNow();
    if (now < delayUntil_) {
        char text[48];
        std::snprintf(text, sizeof text, "Delay %3.1f s", (delayUntil_ - now) / 1000.0);
        Publish([&](TServerState& s) { s.StatusText = text; });
        return;
    }
    Publish([](TServerState& s) {
        s.StatusText.clear();
        s.RunVisible = s.SettingVisible = true;
        s.StopVisible = false;
        s.StatusClickable = false;
    });
    phase_ = WorkPhase::Init;
}

void TBrivantaServer::LStatusClick() {
    if (phase_ == WorkPhase::Delay) {
        delayUntil_ = loop_.Clock().NowMs();
    }
}

void TBrivantaServer::TimerWork_Init() {
    Publish([](TServerState& s) { s.RunEnabled = false; });
    Prepare_Plugins();
    if (!Try_Start_InputDevice() || !Prepare_ACM()) {
        return;  // the next tick tries again
    }
    Prepare_Server();
    Publish([](TServerState& s) { s.RunEnabled = true; });
    SetInteractive(settings_.ExtMode == 2);
    phase_ = WorkPhase::Work;
    retryLog_.Reset();
    if (settings_.Auto) {
        Run();
    }
}

void TBrivantaServer::TimerWorkTimer() {
    netSender_->UpdateNow();
    netSender_->Sweep();
    const TWaveCapture* capture = pipeline_.Capture();
    const bool capturing = capture && capture->Active();
    const double left = capturing ? capture->LevelLeftDb() : -100;
    const double right = capturing ? capture->LevelRightDb() : -100;
    Publish([&](TServerState& s) {
        s.Capturing = capturing;
        s.LevelLeft = left;
        s.LevelRight = right;
    });
    PublishCounters();
}

void TBrivantaServer::PublishCounters() {
    const size_t queue = netSender_->QueueSize();
    const uint16_t seq = netSender_->LastSeq();
    const bool online = streamServer_->Active();
    Publish([&](TServerState& s) {
        s.Queue = queue;
        s.Seq = seq;
        s.Online = online;
    });
}

// Runs on every work tick, in every phase: the failures of a start-up that
// keeps retrying reach the file and stdout while the server waits.
void TBrivantaServer::ShowLogAndViews() {
    if (connectionsChanged_.exchange(false)) {
        workTicks_ = 0;
    }
    workTicks_ %= 5;
    if (log_->ShowLog()) {
        PublishLog();
    }
    if (workTicks_ == 0) {
        PublishViews();
        log_->OutLogToFile();
    }
    ++workTicks_;
}

void TBrivantaServer::LogRetryFailure(const std::string& text) {
    if (auto line = retryLog_.Filter(text, loop_.Clock().NowMs())) {
        log_->OutLog(*line);
    }
}

void TBrivantaServer::PublishLog() {
    Publish([&](TServerState& s) {
        s.LogRows.assign(log_->Rows().begin(), log_->Rows().end());
        s.LogRowsAdded = log_->RowsAdded();
    });
}

void TBrivantaServer::PublishViews() {
    std::vector<TClientSlot> slots = netSender_->Slots();
    int listeners = 0;
    for (const TClientSlot& slot : slots) {
        listeners += slot.state == ssOnline ? 1 : 0;
    }
    const std::vector<TClientSlot> bans = netSender_->Bans();
    slots.insert(slots.end(), bans.begin(), bans.end());
    auto rows = ConnectionRows(slots, netSender_->FNow());
    Publish([&](TServerState& s) {
        s.Connections = std::move(rows);
        s.Listeners = listeners;
    });
    if (const uint64_t added = log_->HelloAdded(); added != helloShown_) {
        helloShown_ = added;
        auto lines = std::make_shared<const std::vector<std::string>>(log_->HelloLines());
        Publish([&](TServerState& s) { s.HelloLines = std::move(lines); });
    }
}

void TBrivantaServer::Prepare_Plugins() {
    const auto log = [this](const std::string& text) { LogRetryFailure(text); };
    // Plug-ins an earlier attempt loaded are already in the chain; asking for
    // them again would only report false errors.
    std::vector<std::string> notLoaded;
    for (const std::string& name : settings_.PluginsInUse) {
        if (plugins_.PositionOf(name) < 0) {
            notLoaded.push_back(name);
        }
    }
    audio::LoadPluginsInUse(plugins_, settings_.PluginPath, notLoaded, log);
    PublishPlugins();
}

bool TBrivantaServer::Try_Start_InputDevice() {
    const auto log = [this](const std::string& text) { log_->OutLog(text); };
    if (!processThread_) {
        log_->OutLog("Prepare device and stream");
        processThread_ =
            std::make_unique<TProcessThread>([this] { pipeline_.Pass(); }, log, &pipeline_);
    }
    // A new capture lists the devices as they are now; it is started and
    // swapped in only when the running one does not fit the settings.
    auto candidate = std::make_unique<TWaveCapture>(backend_, log);
    int32_t position = -1;
    for (int32_t i = 0; i < candidate->DeviceCount() && position < 0; ++i) {
        if (candidate->DeviceName(i) == settings_.Device) {
            position = i;
        }
    }
    if (position < 0) {
        const std::string text =
            settings_.Device.empty() ? "Define wave device" : "Wait for " + settings_.Device;
        Publish([&](TServerState& s) {
            s.DeviceOk = false;
            s.LabDevice = text;
        });
        return false;
    }
    Publish([](TServerState& s) { s.DeviceOk = true; });
    if (const TWaveCapture* running = pipeline_.Capture(); running && running->Active()) {
        const int channels = running->Mono ? 1 : 2;
        if (running->DeviceName(running->DeviceIndex()) == settings_.Device &&
            running->SamplesPerSec == settings_.Bitrate && channels == settings_.Channles) {
            return true;
        }
        WCS_Stop();
    }
    if (WCS_Start(std::move(candidate), position) != 0) {
        Publish([](TServerState& s) { s.DeviceOk = false; });
        LogRetryFailure("Error! Error start wave stream!");
        return false;
    }
    return true;
}

int TBrivantaServer::WCS_Start(std::unique_ptr<TWaveCapture> capture, int32_t position) {
    capture->SelectDevice(position);
    capture->SamplesPerSec = settings_.Bitrate;
    capture->Mono = settings_.Channles == 1 ? 1 : 0;
    capture->BitsPerSample = 16;
    capture->BlockSize = (settings_.BlockSize + 1) * 1024 * settings_.Channles;
    capture->SetQueueLength(settings_.Bitrate * 4 * settings_.Channles);
    const std::string name = capture->DeviceName(position);
    const std::string freq = std::to_string(settings_.Bitrate) + " Hz";
    const std::string channel = settings_.Channles == 1 ? "Mono" : "Stereo";
    Publish([&](TServerState& s) {
        s.LabDevice = name;
        s.LabFreq = freq;
        s.LabChannel = channel;
    });
    const int result = capture->Start();
    if (result == 0) {
        pipeline_.InstallCapture(std::move(capture));
    }
    return result;
}

void TBrivantaServer::WCS_SetBlockSize() {
    pipeline_.SetCaptureBlockSize((settings_.BlockSize + 1) * 1024 * settings_.Channles);
}

void TBrivantaServer::WCS_Stop() {
    if (auto capture = pipeline_.InstallCapture(nullptr); capture && capture->Active()) {
        capture->Stop();
    }
}

bool TBrivantaServer::Prepare_ACM() {
    const TWaveCapture* capture = pipeline_.Capture();
    if (!capture) {
        return false;  // no device yet: the encoder follows the capture's format
    }
    const int rate = capture->SamplesPerSec;
    const int channels = capture->Mono ? 1 : 2;
    if (!catalogue_) {
        catalogue_ = std::make_unique<audio::TACM>(audio::TACM::kEncode, rate, channels, 0, true);
    }
    if (const audio::TACM* encoder = pipeline_.Encoder();
        encoder && (encoder->SamplesPerSec() != rate || encoder->Channels() != channels)) {
        CloseEncoder();
    }
    if (settings_.Driver.empty()) {
        Publish([](TServerState& s) { s.DriverOk = false; });
        LogRetryFailure("Settings: ...Please select driver...");
        return false;
    }
    Publish([&](TServerState& s) { s.LabDriver = settings_.Driver; });
    catalogue_->SetSamplesPerSec(rate);
    catalogue_->SetChannels(channels);
    catalogue_->Enumerate();
    if (!catalogue_->SelectDriver(settings_.Driver)) {
        Publish([](TServerState& s) { s.DriverOk = false; });
        LogRetryFailure("Error: Error apply driver");
        return false;
    }
    Publish([](TServerState& s) { s.DriverOk = true; });
    const int position = catalogue_->FindFormat(static_cast<uint16_t>(settings_.Tag),
                                                static_cast<uint32_t>(settings_.FormatIndex));
    if (position < 0) {
        Publish([](TServerState& s) {
            s.CodecOk = false;
            s.LabCodec.clear();
        });
        LogRetryFailure("Error: Error apply codec");
        return false;
    }
    const std::string name = catalogue_->FormatName(position);
    Publish([&](TServerState& s) {
        s.CodecOk = true;
        s.LabCodec = name;
    });
    return true;
}

void TBrivantaServer::Prepare_Server() {
    const std::string caption =
        settings_.Name.empty() ? titleText_ : settings_.Name + " : " + titleText_;
    Publish([&](TServerState& s) { s.Caption = caption; });
}

void TBrivantaServer::Run() {
    const TWaveCapture* capture = pipeline_.Capture();
    if (!capture || !capture->Active() || !catalogue_) {
        return;
    }
    netSender_->ClearQueue();
    const int position = catalogue_->FindFormat(static_cast<uint16_t>(settings_.Tag),
                                                static_cast<uint32_t>(settings_.FormatIndex));
    if (position < 0) {
        return;
    }
    // The encoder opens beside the running capture and is swapped in; the
    // network starts after it, by its result. One stream at a time: a running
    // encoder is not opened again.
    auto encoder = pipeline_.Encoder() ? nullptr : OpenEncoder(position);
    if (!encoder) {
        log_->OutLog("Error: Error start encoder!");
        return;
    }
    pipeline_.InstallEncoder(std::move(encoder));
    ACMStart();
    if (!streamServer_->Active()) {
        // The listener could not start: close the encoder again, so the server
        // is plainly down and Run can be tried again.
        Stop();
    }
}

std::unique_ptr<audio::TACM> TBrivantaServer::OpenEncoder(int position) {
    const TWaveCapture& capture = *pipeline_.Capture();
    const int rate = capture.SamplesPerSec;
    auto encoder =
        std::make_unique<audio::TACM>(audio::TACM::kEncode, rate, capture.Mono ? 1 : 2, 0, false);
    encoder->SetBufferSize(rate / 2);
    encoder->SetThreshold(256);
    if (encoder->Open(*catalogue_->FormatAt(position)) != 0) {
        return nullptr;
    }
    return encoder;
}

void TBrivantaServer::CloseEncoder() {
    if (auto encoder = pipeline_.InstallEncoder(nullptr)) {
        encoder->Close();
    }
    ACMStop();
}

void TBrivantaServer::ACMStart() {
    netSender_->SetSlotCount(settings_.MaxConnections);
    netSender_->SetPassword(settings_.Password);
    const audio::TACMFormatItem& current = *pipeline_.Encoder()->Current();
    const std::string driver = catalogue_->DriverName(catalogue_->DriverIndex);
    streamParams_ = protocol::TStreamParams{current.Description(), driver, current.Name};
    netSender_->SetStreamParams(streamParams_);
    streamServer_->SetSendInterval(settings_.SendInterval);
    if (!Start_Listener()) {
        return;
    }
    const uint16_t port = streamServer_->LocalPort();
    Publish([&](TServerState& s) {
        s.CodecOk = true;
        s.StopVisible = true;
        s.RunVisible = false;
        s.LabDriver = driver;
        s.LabCodec = current.Name;
        s.Online = true;
        s.StreamPort = port;
    });
    Run_External_Server();
    Run_Icecast_Source();
    SetStatus("Server online", TLabelColour::Navy);
    log_->OutLog("Server online");
    if (settings_.ToTray) {
        Publish([](TServerState& s) {
            s.MinimiseRequested = true;
            ++s.MinimiseRequests;
        });
    }
}

bool TBrivantaServer::Start_Listener() {
    std::optional<HttpPortConfig> http;
    if (settings_.Http.Port != 0) {
        http = HttpPortConfig{
            settings_.Http.Port,      settings_.Http.Mount, settings_.Http.MaxListeners,
            settings_.Http.TitleType, settings_.Name,       &StreamContainer::Create};
        // The program's start raised the limit for a full table of stream
        // listeners; HTTP listeners come on top.
        common::RaiseDescriptorLimit(2 * kMaxConnectionsLimit + 1024 +
                                     static_cast<uint64_t>(settings_.Http.MaxListeners) +
                                     HttpPort::kMaxPendingHeads);
    }
    // The listener admits exactly as many connections as the table has slots.
    const int result = streamServer_->Start(options_.bindAddress, settings_.Port,
                                            netSender_->SlotCount(), http ? &*http : nullptr);
    if (result != 0) {
        log_->OutLog(common::SocketErrorText(result));
        return false;
    }
    if (http) {
        const std::string port = "HTTP port " + std::to_string(settings_.Http.Port) + ": ";
        if (const int rc = streamServer_->HttpResult(); rc != 0) {
            log_->OutLog(port + common::SocketErrorText(rc));
        } else {
            log_->OutLog(port + "GET " + settings_.Http.Mount);
        }
    }
    const uint16_t httpPort = streamServer_->HttpLocalPort();
    Publish([&](TServerState& s) { s.HttpPort = httpPort; });
    return true;
}

void TBrivantaServer::ACMStop() {
    netSender_->SetSlotCount(0);
    Publish([](TServerState& s) {
        s.StopVisible = false;
        s.RunVisible = true;
    });
    log_->OutLog("Server down");
}

void TBrivantaServer::Stop() {
    icecast_.reset();
    if (catalogue_) {
        CloseEncoder();
    }
    netSender_->ClearQueue();
    StopServer();
    external_->Stop();
    Publish([](TServerState& s) {
        s.StreamPort = 0;
        s.HttpPort = 0;
        s.ExternalPort = 0;
    });
    PublishCounters();
    SetStatus("Server down", TLabelColour::Red);
}

void TBrivantaServer::StopServer() {
    if (streamServer_->Active()) {
        streamServer_->Stop();
    }
}

void TBrivantaServer::Run_External_Server() {
    external_->Stop();
    if (settings_.ExtMode == 1) {
        TExternalReceiver::Config config;
        config.port = settings_.ExtPort;
        config.password = settings_.ExtPass;
        config.ipOnly = settings_.ExtIPOnly;
        config.ip = settings_.ExtIP;
        config.bindAddress = options_.bindAddress;
        if (const audio::TACM* encoder = pipeline_.Encoder(); encoder && encoder->Current()) {
            config.musicBlockAlign = common::WholeBlockBytes(encoder->Current()->Description());
        }
        external_->Start(config);
    }
    const uint16_t port = external_->Listening() ? external_->LocalPort() : 0;
    Publish([&](TServerState& s) { s.ExternalPort = port; });
    SetInteractive(settings_.ExtMode == 2);
}

void TBrivantaServer::Run_Icecast_Source() {
    icecast_.reset();
    if (settings_.Icecast.Host.empty()) {
        return;
    }
    IcecastSource::Config config;
    config.target = settings_.Icecast;
    config.streamName = settings_.Name;
    config.titleType = settings_.Http.TitleType;
    icecast_ = std::make_unique<IcecastSource>(
        *netSender_, config,
        [params = streamParams_](std::string& error) {
            return StreamContainer::Create(params, error);
        },
        [this](const std::string& text) { log_->OutLog(text); });
    icecast_->Start();
}

// FInteractive; control programs that connect from now on are told.
void TBrivantaServer::SetInteractive(bool interactive) {
    interactive_ = interactive;
    if (link_) {
        link_->SetDescription({link::ProgramKind::Server, interactive_, settings_.ExtPID,
                               static_cast<uint32_t>(getpid()),
                               common::AbsoluteSettingsPath(options_.settingsPath)});
    }
}

int32_t TBrivantaServer::ReceiveCMD(const link::TLinkMessage& message) {
    if (!link_ || !interactive_) {
        return 0;
    }
    int32_t code = 0;
    int32_t value = 0;
    if (link_->HandleCommand(message, code, value)) {
        return code == link::LINK_CONTROL && value == link::LINK_PROBE ? settings_.ExtPID : 0;
    }
    if (code == 0) {
        Run();
    } else if (code == 1) {
        Stop();
    }
    Commit();
    return 0;
}

int32_t TBrivantaServer::ReceiveData(const link::TCopyDataStruct& record) {
    if (!link_ || !interactive_) {
        return 0;
    }
    int32_t code = 0;
    int32_t value = 0;
    size_t size = 0;
    const uint8_t* data = nullptr;
    link::TWinMSG::DecodeData(record, code, value, size, data);
    const auto type = static_cast<uint8_t>(code & 0xFF);
    // Queued, such a block would reach the listeners cut or be dropped by the clients.
    if (const std::string problem = link::StreamBlockProblem(type, size); !problem.empty()) {
        log_->OutLog("Local link: refused a block of type " + std::to_string(type) + " (" +
                     std::to_string(size) + " bytes) from peer " + std::to_string(record.Sender) +
                     ": " + problem);
        return 0;
    }
    if (!streamServer_->Active()) {
        return 0;
    }
    netSender_->AddBlock(data, size, type);
    return 1;
}

void TBrivantaServer::CloseLink() {
    if (!link_) {
        return;
    }
    for (const link::TWinMSGPeer& peer : std::vector(link_->Peers())) {
        link_->SendCommand(peer.Window, link::LINK_CONTROL, link::kLinkLeaveClosing, true);
    }
    link_.reset();
}

void TBrivantaServer::ApplySettings(const TSetting& saved, uint32_t changes) {
    settings_ = saved;
    streamServer_->SetSendInterval(settings_.SendInterval);
    Publish([&](TServerState& s) { s.Settings = settings_; });
    Prepare_Server();
    retryLog_.Reset();  // failures of the new settings are news
    if (changes & scDevice) {
        if (!Try_Start_InputDevice()) {
            log_->OutLog("Error start input device!");
            if (options_.onErrorMessage) {
                options_.onErrorMessage("Error start input device!");
            }
        }
    }
    if (!streamServer_->Active()) {
        if (changes & scStream) {
            Prepare_ACM();
        }
        return;
    }
    if (changes & scMaxConnections) {
        netSender_->SetSlotCount(settings_.MaxConnections);
        streamServer_->SetMaxConnections(netSender_->SlotCount());
    }
    if (changes & scStream) {
        Stop();
        if (Try_Start_InputDevice() && Prepare_ACM()) {
            Prepare_Server();
            Run();
        }
        return;
    }
    if (changes & scHttp) {
        // Both ports share one loop: it restarts, and the stream's clients
        // come back and resume where they were.
        StopServer();
        Start_Listener();
    }
    if (changes & scExternal) {
        Run_External_Server();
    }
    if (changes & scIcecast) {
        Run_Icecast_Source();
    }
    if (changes & scBlockSize) {
        WCS_SetBlockSize();
    }
}

void TBrivantaServer::ReloadSettings() {
    TSetting saved;
    bool author = false;
    const common::SettingsReadStatus status =
        server::ReadSettings(options_.settingsPath, saved, author, common::SettingsPurpose::Reload);
    if (!status.ok) {
        // A broken file must not take a running server off the air.
        log_->OutLog("Settings not reloaded, the running ones stay: " + status.error);
        return;
    }
    log_->OutLog("Settings changed");
    saved.Position = settings_.Position;
    plugins_.ScanPlugins(saved.PluginPath);
    ApplySettings(saved, SettingChanges(settings_, saved));
}

void TBrivantaServer::Close() {
    if (closed_) {
        return;
    }
    closed_ = true;
    if (workTimer_ != 0) {
        loop_.RemoveTimer(workTimer_);
        workTimer_ = 0;
    }
    phase_ = WorkPhase::Idle;
    if (streamServer_->Active()) {
        Stop();
    }
    icecast_.reset();
    external_->Stop();
    SetInteractive(false);
    CloseLink();
    if (pipeline_.Encoder()) {
        CloseEncoder();
    }
    WCS_Stop();
    processThread_.reset();  // terminates and joins the processing thread
    catalogue_.reset();
    // The last lines before closing are the ones an operator looks for.
    log_->Flush();
    plugins_.FreePlugins();
    PublishLog();
    PublishViews();
    Commit();
}

void TBrivantaServer::SetStatus(const std::string& text, TLabelColour colour) {
    Publish([&](TServerState& s) {
        s.StatusText = text;
        s.StatusColour = colour;
    });
}

}  // namespace brivanta::server
