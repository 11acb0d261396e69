#include "client/ClientEngine.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>

#include "Version.h"
#include "common/Priority.h"
#include "common/ProfileSettings.h"

namespace brivanta::client {

TBrivantaClient::TBrivantaClient(common::EventLoop& loop, ClientEnvironment environment)
    : loop_(loop),
      env_(std::move(environment)),
      linkOwner_(loop),
      links_(env_.link),
      reader_(env_.awaitNetwork),
      playback_(env_.clock, plugins_, links_),
      fader_(loop, env_.clock),
      portSender_([this](const std::string& text) { OutLog(text); }) {}

TBrivantaClient::~TBrivantaClient() = default;

void TBrivantaClient::OutLog(const std::string& text) {
    env_.log.OutLog(text);
}

common::SettingsReadStatus TBrivantaClient::FormCreate() {
    TSetting settings;
    const auto status = ReadSettings(env_.settingsPath, settings);
    if (status.ok) {
        FormCreate(settings);
    }
    return status;
}

void TBrivantaClient::FormCreate(const TSetting& settings) {
    if (FCreated) {
        return;
    }
    FCreated = true;
    external_.Clear();
    retry_.Restart(env_.clock.NowMs());
    FBusy = false;
    char caption[96];
    std::snprintf(caption, sizeof caption, "Brivanta Client (ver.%d.%d.%d.%d)", kVersionMajor,
                  kVersionMinor, kVersionPatch, kVersionBuild);
    FCaptionText = caption;
    OutLog("Start program");
    FState = csStop;
    plugins_.InitPlugins();
    OutLog("Read settings");
    settings_ = settings;
    FVolume = settings_.Mode == 2 ? 0 : 100;
    fader_.SetValue(FVolume);
    fader_.OnChange = fader_.OnFinish = [this](TFader&, double value) { FaderSetVolume(value); };
    playback_.Silence().OnDetect = [this](TSilence&, TSilenceWatch mode) { OnSilence(mode); };
    playback_.Feed().OnFailure = [this](const std::string& text) { OutLog(text); };
    playback_.Silence().Setup(swOff, 0, 0);
    if (settings_.Mode == 2) {
        OutLog("Interactive mode: waiting for the commands of a control program");
    }
    ShowSetting();
    OpenLink();
    MainInit();
    loop_.SetErrorHandler([weak = std::weak_ptr(alive_)](const std::string& text) {
        if (auto self = weak.lock()) {
            (*self)->OutLog(text);
        }
    });
    FPacing = true;
    // The thread that runs the main cycle paces playback: one step above the rest.
    loop_.Post([] { common::RaiseThreadPriorityOneStep(); });
    ScheduleCycle();
    PublishStatus();
}

void TBrivantaClient::MainInit() {
    plugins_.InitPlugins();
    FDeviceState = dsNone;
    const int64_t now = env_.clock.NowMs();
    FDeviceDeadline = now + static_cast<int64_t>(settings_.Wait) * 1000;
    FStateSince = now;
    FBreakState = brNormal;
    FNextSeq = -1;
    playback_.CreateDecoder(env_.codecs, {[this] { ACMHaveStart(); },
                                          [this](const std::string& text) { ACMHaveError(text); }});
    audio::LoadPluginsInUse(plugins_, settings_.PluginPath, settings_.PluginsInUse,
                            [this](const std::string& text) { OutLog(text); });
}

// The next cycle starts 10 ms after this one has ended, so cycles never
// overlap however long one takes.
void TBrivantaClient::ScheduleCycle() {
    loop_.PostAfter(kCyclePauseMs, [weak = std::weak_ptr(alive_)] {
        auto self = weak.lock();
        if (!self || !(*self)->FPacing) {
            return;
        }
        (*self)->GuardedTimerTick();
        (*self)->ScheduleCycle();
    });
}

// A failure inside one cycle is logged; the next cycle runs all the same.
void TBrivantaClient::GuardedTimerTick() {
    try {
        TimerTick();
    } catch (const std::exception& error) {
        OutLog(std::string("Error in the main cycle: ") + error.what());
    } catch (...) {
        OutLog("Error in the main cycle");
    }
}

void TBrivantaClient::FormClose() {
    if (!FCreated || FClosed) {
        return;
    }
    FClosed = true;
    OutLog("Stop client");
    FState = csStop;
    CheckManualStop();
    FPacing = false;
    fader_.Stop();
    links_.SetOwn(nullptr);
    winMsg_.reset();
    EnableTimerExternal(false);
    external_.Clear();
    CheckManualStop();
    playback_.Close();
    try {
        PlayerFinish();
    } catch (...) {  // shutdown goes on
    }
    plugins_.FreePlugins();
    OutLog("Finish");
    PublishStatus();
}

void TBrivantaClient::ApplySettings(const TSetting& saved) {
    if (!FCreated || FClosed) {
        return;
    }
    settings_ = saved;
    ShowSetting();
    DescribeToLink();
    playback_.Feed().BufferToByte(BufferTenths(settings_.Buffer));
    if (TWavePlayer* player = playback_.Player(); player && player->Active() && !PlayerOnDevice()) {
        player->Close();
        playback_.OpenPlayer();
        playback_.Feed().PutInList(playback_.Feed().Levels().Target);
    }
    const bool serverMoved = settings_.IP != FHost || settings_.Port != FHostPort;
    if ((reader_.Connected() || reader_.Attempting()) && serverMoved) {
        CloseConnection();
        FState = csConnect;
    }
    PublishStatus();
}

void TBrivantaClient::ReloadSettings() {
    TSetting saved;
    const auto status = ReadSettings(env_.settingsPath, saved, common::SettingsPurpose::Reload);
    if (!status.ok) {
        OutLog("Settings not reloaded, the running ones stay: " + status.error);
        return;
    }
    OutLog("Read settings");
    ApplySettings(saved);
}

void TBrivantaClient::RequestPlay() {
    PostToLoop([](TBrivantaClient& self) {
        if (self.FClosed) {
            return;
        }
        if (self.FDeviceState != dsOpen) {
            self.FPlayRequested = true;
        } else if (self.FState == csStop) {
            self.SBRunClick();
        }
    });
}

void TBrivantaClient::RequestStop() {
    PostToLoop([](TBrivantaClient& self) {
        if (!self.FClosed && self.FState != csStop) {
            self.SBStopClick();
        }
    });
}

void TBrivantaClient::RequestRunPlay(bool fade) {
    PostToLoop([fade](TBrivantaClient& self) {
        if (!self.FClosed) {
            self.RunPlay(fade);
        }
    });
}

void TBrivantaClient::RequestStopPlay(bool fade) {
    PostToLoop([fade](TBrivantaClient& self) {
        if (!self.FClosed) {
            self.StopPlay(fade);
        }
    });
}

void TBrivantaClient::RequestFade(bool in) {
    PostToLoop([in](TBrivantaClient& self) {
        if (!self.FClosed) {
            self.Fade(in);
        }
    });
}

void TBrivantaClient::RequestVolume(int32_t volume) {
    PostToLoop([volume](TBrivantaClient& self) {
        if (!self.FClosed) {
            self.SetVolume(volume);
        }
    });
}

void TBrivantaClient::RequestApplySettings(const TSetting& saved) {
    PostToLoop([saved](TBrivantaClient& self) { self.ApplySettings(saved); });
}

void TBrivantaClient::RequestReload() {
    PostToLoop([](TBrivantaClient& self) {
        if (!self.FClosed) {
            self.ReloadSettings();
        }
    });
}

void TBrivantaClient::RequestLoadPlugin(const std::string& folder, const std::string& fileName) {
    PostToLoop([folder, fileName](TBrivantaClient& self) {
        if (!self.FClosed) {
            audio::LoadPluginByName(self.plugins_, folder, fileName,
                                    [&](const std::string& text) { self.OutLog(text); });
        }
    });
}

void TBrivantaClient::RequestUnloadPlugin(const std::string& fileName) {
    PostToLoop([fileName](TBrivantaClient& self) {
        if (!self.FClosed) {
            audio::UnloadPluginByName(self.plugins_, fileName);
        }
    });
}

void TBrivantaClient::RequestConfigPlugin(const std::string& fileName) {
    PostToLoop([fileName](TBrivantaClient& self) {
        if (!self.FClosed) {
            audio::ConfigPluginByName(self.plugins_, fileName);
        }
    });
}

void TBrivantaClient::TimerTick() {
    if (FBusy) {
        return;
    }
    struct BusyFlag {
        bool& flag;
        explicit BusyFlag(bool& f) : flag(f) { flag = true; }
        ~BusyFlag() { flag = false; }
    } busy(FBusy);
    FNow = env_.clock.NowMs();
    if (FDeviceState != dsOpen) {
        TryOpenDevice();
        if (FDeviceState != dsOpen) {
            ShowDeviceWait();
            PublishStatus();
            return;
        }
    }
    switch (FState) {
        case csOffline:
            WaitTick();
            break;
        case csConnect:
            ConnectToServer();
            break;
        case csLogin:
            LoginTick();
            break;
        case csOnline:
            OnlineTick();
            break;
        case csStop:
            break;
    }
    ShowCLientStatus();
    if (const TSilence& silence = playback_.Silence();
        !ShowBreak() && silence.WatchMode() != swOff) {
        DrawShow(silence.WatchMode() == swSilence ? kShowOlive : kShowGreen, silence.TimeLimit(),
                 silence.Accumulated());
    }
    CheckDeviceProgress();
    PublishStatus();
}

void TBrivantaClient::TryOpenDevice() {
    TWavePlayer* player = playback_.Player();
    if (player) {
        player->RefreshDevices();
    } else {
        OutLog("Prepare output devices");
        player = &playback_.MakePlayer(env_.devices, FVolume);
    }
    const int32_t index = player->IndexOfDevice(settings_.Device);
    if (index < 0) {
        if (FNow >= FDeviceDeadline && FDeviceState == dsNone) {
            links_.Broadcast(kNotifyDeviceMissing, 0, false);
            OutLog("Error! Output devices don't found");
            FDeviceState = dsMissing;
            FState = csStop;
        }
        return;
    }
    if (FDeviceState == dsMissing) {
        links_.Broadcast(kNotifyDeviceFound, 0, false);
    }
    FDeviceState = dsOpen;
    player->SelectDevice(index);
    if (settings_.Mode == 1) {
        FState = csConnect;
    } else {
        OutLog("Client ready");
        if (FPlayRequested && FState == csStop) {
            FPlayRequested = false;
            SBRunClick();
        }
    }
}

// A device that stops taking audio (unplugged, its sound server gone)
// finishes no more blocks. Once queued blocks have waited kDeviceStallMs it is
// given up, reported like a missing device and searched for again; the
// connection starts afresh when it is back.
void TBrivantaClient::CheckDeviceProgress() {
    const TWavePlayer* player = playback_.Player();
    const bool waiting = player && player->Active() && player->QueuedBlocks() > 0 &&
                         player->PlayedBlocks() == FPlayedSeen;
    FPlayedSeen = player ? player->PlayedBlocks() : 0;
    if (!waiting) {
        FPlayerStallSince = -1;
        return;
    }
    if (FPlayerStallSince < 0) {
        FPlayerStallSince = FNow;
    }
    if (FNow - FPlayerStallSince < kDeviceStallMs) {
        return;
    }
    FPlayerStallSince = -1;
    OutLog("Error! Output device stopped playing");
    links_.Broadcast(kNotifyDeviceMissing, 0, false);
    FDeviceState = dsMissing;
    PlayerFinish();
    FLeftDb = FRightDb = -100;
}

void TBrivantaClient::WaitTick() {
    if (retry_.Due(FNow)) {
        FState = csConnect;
    }
}

void TBrivantaClient::ShowCLientStatus() {
    TWavePlayer* player = playback_.Player();
    if (!player) {
        return;
    }
    if (player->Active()) {
        player->Poll();
    }
    if (PlayerBuffered() <= 0 && FState == csStop) {
        PlayerFinish();
        FLeftDb = FRightDb = -100;
    } else if (PlayerBuffered() > 0) {
        FLeftDb = player->LeftLevel();
        FRightDb = player->RightLevel();
    } else {
        FLeftDb = FRightDb = -100;
    }
}

void TBrivantaClient::ShowSetting() {
    status_.caption = settings_.Name.empty() ? FCaptionText : settings_.Name + " : " + FCaptionText;
    status_.device = settings_.Device;
    playback_.SetDevice(settings_.Device);
    playback_.SetShowOriginalLevel(settings_.Mode >= 2 && settings_.OriginalLevel);
    status_.server = settings_.IP + ":" + std::to_string(settings_.Port);
    status_.interactive = settings_.Mode >= 2;
}

void TBrivantaClient::PublishStatus() {
    status_.state = FState;
    const TClientFeed& feed = playback_.Feed();
    status_.stateText =
        StatusText(FState, feed.Steering(), playback_.Silence().WatchMode() == swSound);
    status_.deviceState = FDeviceState;
    status_.buffered = PlayerBuffered();
    status_.highLevel = feed.Levels().High;
    status_.correction = feed.Rate().Correction;
    status_.rebuild = feed.Rebuild() == TRebuild::Stretch ? 1
                      : feed.Rebuild() == TRebuild::Cut   ? -1
                                                          : 0;
    status_.overflow = feed.Overflow();
    status_.nextSeq = FNextSeq;
    status_.connects = FConnects;
    status_.correctedChunks = feed.CorrectedChunks();
    status_.droppedBytes = feed.DroppedBytes();
    status_.retryAt = retry_.At();
    status_.retrySteps = retry_.Steps();
    status_.leftDb = FLeftDb;
    status_.rightDb = FRightDb;
    status_.codec = FCodecText;
    status_.bitrate = FBitrateText;
    status_.externalQueued = external_.Blocks().size();
    status_.volume = FVolume;
    status_.showWindowRequests = FShowWindowRequests;
    status_.breakState = FBreakState;
    status_.showBar = FShowBar;
    status_.playVisible = FState == csStop && settings_.Mode < 2;
    status_.stopVisible = FState != csStop && settings_.Mode < 2;
    if (!(status_ == *published_.Current())) {
        published_.Publish(status_);
    }
}

void TBrivantaClient::OpenLink() {
    if (env_.linkFolder.empty()) {
        return;
    }
    link::TWinMSGOptions options;
    options.Folder = env_.linkFolder;
    options.ProgramName = "BrivantaClient";
    options.OnCommand = [this](const link::TLinkMessage& message) { return ReceiveCMD(message); };
    options.Log = [this](const std::string& text) { OutLog(text); };
    options.OnRestore = [this] {
        OutLog("Asked to show the window");
        ++FShowWindowRequests;
        PublishStatus();
    };
    winMsg_ = std::make_unique<link::TWinMSG>(linkOwner_, std::move(options));
    links_.SetOwn(winMsg_.get());
    DescribeToLink();
}

// What control programs that connect from now on are told of this client.
void TBrivantaClient::DescribeToLink() {
    if (winMsg_) {
        winMsg_->SetDescription({link::ProgramKind::Client, settings_.Mode == 2, settings_.PID,
                                 static_cast<uint32_t>(getpid()),
                                 common::AbsoluteSettingsPath(env_.settingsPath)});
    }
}

int32_t TBrivantaClient::ReceiveCMD(const link::TLinkMessage& message) {
    if (!winMsg_ || FClosed || settings_.Mode != 2) {
        return 0;
    }
    int32_t code = 0;
    int32_t value = 0;
    if (winMsg_->HandleCommand(message, code, value)) {
        // The probe's answer: the number, sign-extended.
        return code == link::LINK_CONTROL && value == link::LINK_PROBE ? int32_t{settings_.PID} : 0;
    }
    switch (code) {
        case 0:
            RunPlay(value == 2);
            break;
        case 1:
            StopPlay(value == 3);
            break;
        case 2:
        case 3:
            Fade(code == 2);
            break;
        case 16:
            SetVolume(value);
            break;
        default:
            break;
    }
    PublishStatus();
    return 0;
}

// In to 100 over FadeIn seconds, or out to 0 over FadeOut.
void TBrivantaClient::Fade(bool in) {
    if (in) {
        fader_.FadeTo(settings_.FadeIn, 100);
    } else {
        fader_.FadeTo(settings_.FadeOut, 0);
    }
}

void TBrivantaClient::RunPlay(bool fade) {
    fader_.OnFinish = [this](TFader&, double value) { FaderSetVolume(value); };
    if (fade) {
        Fade(true);
    }
    if (FState == csStop) {
        Run();
    }
}

void TBrivantaClient::StopPlay(bool fade) {
    if (!fade) {
        FState = csStop;
        CheckManualStop();
        return;
    }
    fader_.OnFinish = [this](TFader&, double value) { FaderSetSetop(value); };
    Fade(false);
}

void TBrivantaClient::FaderSetVolume(double value) {
    SetVolume(static_cast<int32_t>(value));
}

// The end of a fade-out stop.
void TBrivantaClient::FaderSetSetop(double value) {
    fader_.OnFinish = [this](TFader&, double v) { FaderSetVolume(v); };
    SetVolume(static_cast<int32_t>(value));
    FState = csStop;
    CheckManualStop();
}

void TBrivantaClient::SetVolume(int32_t volume) {
    volume = std::clamp(volume, 0, 100);
    if (volume == FVolume) {
        return;
    }
    FVolume = volume;
    if (TWavePlayer* player = playback_.Player()) {
        player->SetVolume(FVolume);
    }
}

// The silence detector found what it waited for (interactive mode only).
void TBrivantaClient::OnSilence(TSilenceWatch mode) {
    if (settings_.Mode != 2) {
        return;
    }
    if (mode == swSilence) {
        links_.Broadcast(kNotifySilence, 0, false);
        playback_.Silence().Setup(swSound, settings_.Restore, settings_.Silence);
        FBreakState = brSilence;
    } else if (mode == swSound) {
        links_.Broadcast(kNotifySound, 0, false);
        playback_.Silence().Setup(swSilence, settings_.Time, settings_.Silence);
        FBreakState = brNormal;
    }
}

// A connection away for Break seconds is reported as a break, one back for
// Connect seconds as its end; the show bar shows how close each is.
bool TBrivantaClient::ShowBreak() {
    if (settings_.Mode < 2) {
        return false;
    }
    if (FState == csStop) {
        DrawShow(kShowRed, 1, 0);
        return false;
    }
    const double elapsed = static_cast<double>(FNow - FStateSince) / 1000.0;
    switch (FBreakState) {
        case brNormal:
            if (FState == csOnline || settings_.Break < 1) {
                return false;
            }
            if (elapsed >= settings_.Break) {
                FBreakState = brBreak;
                playback_.Silence().Setup(swOff, 0, 0);
                links_.Broadcast(kNotifySilence, 0, false);
            }
            DrawShow(kShowRed, 1, elapsed / settings_.Break);
            return true;
        case brSilence:
            return false;
        case brBreak:
            break;
    }
    if (FState != csOnline) {
        DrawShow(kShowRed, 1, 1);
        return true;
    }
    settings_.Connect = std::max(settings_.Connect, 1);
    bool drawn = true;
    if (elapsed >= settings_.Connect) {
        FBreakState = brNormal;
        links_.Broadcast(kNotifySound, 0, false);
        playback_.Silence().Setup(swSilence, settings_.Time, settings_.Silence);
        drawn = false;
    }
    DrawShow(kShowGreen, 1, elapsed / settings_.Connect);
    return drawn;
}

void TBrivantaClient::DrawShow(uint32_t colour, double total, double done) {
    const double fill = total == 0 ? 0.0 : done > total ? 1.0 : done / total;
    FShowBar = TShowBar{colour, std::max(fill, 0.0)};
}

// While the output device is awaited, the bar fills red towards the moment
// the device is reported missing, and stays full after it.
void TBrivantaClient::ShowDeviceWait() {
    if (settings_.Mode < 2) {
        return;
    }
    const auto wait = static_cast<double>(settings_.Wait) * 1000.0;
    const double left = static_cast<double>(FDeviceDeadline - FNow);
    DrawShow(kShowRed, 1, wait <= 0 ? 1.0 : 1.0 - left / wait);
}

void TBrivantaClient::Run() {
    if (FState != csStop) {
        return;
    }
    retry_.Restart(0);
    FStateSince = FNow;
    FBreakState = brNormal;
    FState = csConnect;
    FLowBufferLatch = true;  // the first low-buffer check after a start cannot fire
}

void TBrivantaClient::SBRunClick() {
    OutLog(FNextSeq == -1 ? "Start player" : "Restore connection");
    Run();
}

void TBrivantaClient::SBStopClick() {
    OutLog("Manual stop");
    FState = csStop;
    CheckManualStop();
}

void TBrivantaClient::CheckManualStop() {
    if (FState != csStop) {
        return;
    }
    CloseConnection();
    EnableTimerExternal(false);
    external_.Clear();
    portSender_.Close();
}

void TBrivantaClient::PlayerFinish() {
    playback_.ClosePlayer();
    FNextSeq = -1;
    CloseConnection();
}

double TBrivantaClient::PlayerBuffered() const {
    return playback_.Buffered();
}

bool TBrivantaClient::Resuming() const {
    return FNextSeq != -1 && PlayerBuffered() > 0;
}

// Normally half the buffer, at least 500 ms. While resuming, an attempt may
// take at most half of what the player still holds (at least 200 ms), so
// that several attempts fit before it runs dry.
int TBrivantaClient::AttemptTimeoutMs() const {
    const int normal = StreamReadTimeoutMs(settings_.Buffer);
    if (!Resuming()) {
        return normal;
    }
    const auto halfHeld = static_cast<int>(PlayerBuffered() * 500.0);
    return std::min(normal, std::max(static_cast<int>(kResumeRetryMs), halfHeld));
}

bool TBrivantaClient::PlayerOnDevice() const {
    return playback_.OnDevice();
}

}  // namespace brivanta::client
