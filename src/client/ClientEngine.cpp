/*
 * Runs the client's state machine on one event loop. FormCreate takes the settings, loads plugins,
 * opens the control link and creates the decoder, then starts a self-rescheduling cycle whose
 * TimerTick opens the output device and moves FState through offline, connect, login and online.
 * Request methods post commands to the loop, where they are dropped once the client is closed or
 * destroyed. Posted work and the loop's error handler hold only a weak pointer to alive_. Changes
 * gather in status_ and are published only when they differ from the last copy. FormCreate and
 * FormClose each take effect once.
 */
#include "client/ClientEngine.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "Version.h"
#include "common/Priority.h"

namespace brivanta::client {

// Helpers report back through lambdas that capture this, so every callback lands on this object's
// methods.
TBrivantaClient::TBrivantaClient(common::EventLoop& loop, ClientEnvironment environment)
    : loop_(loop),
      env_(std::move(environment)),
      links_(env_.link),
      playback_(env_.clock, plugins_, links_,
                {[this] { DecoderStarted(); }, [this](const std::string& t) { DecoderError(t); },
                 [this](TSilenceWatch mode) { breaks_.SilenceDetected(mode); },
                 [this](const std::string& text) { OutLog(text); }}),
      session_(loop, env_.awaitNetwork),
      breaks_(settings_, links_, playback_),
      external_(
          loop, env_.clock, settings_, links_, [this] { return FNow; },
          [this](const std::string& text) { OutLog(text); }),
      fades_(loop, env_.clock, settings_,
             {[this](int32_t volume) { SetVolume(volume); },
              [this] {
                  // Sets the stop state and runs CheckManualStop, which closes the connection and
                  // stops external data.
                  FState = csStop;
                  CheckManualStop();
              }}),
      control_(loop, links_) {}

TBrivantaClient::~TBrivantaClient() = default;

common::SettingsReadStatus TBrivantaClient::FormCreate() {
    TSetting settings;
    // On a read failure nothing is created, and the returned status carries the error for the
    // caller.
    const auto status = ReadSettings(env_.settingsPath, settings);
    if (status.ok) {
        FormCreate(settings);
    }
    return status;
}

void TBrivantaClient::FormCreate(const TSetting& settings) {
    // FCreated makes a second call do nothing, so plugins and the control link are not opened
    // twice.
    if (FCreated) {
        return;
    }
    FCreated = true;
    retry_.Restart(env_.clock.NowMs());
    char caption[96];
    std::snprintf(caption, sizeof caption, "Brivanta Client (ver.%d.%d.%d.%d)", kVersionMajor,
                  kVersionMinor, kVersionPatch, kVersionBuild);
    FCaptionText = caption;
    OutLog("Start program");
    plugins_.InitPlugins();
    OutLog("Read settings");
    settings_ = settings;
    // Interactive mode (2) starts at volume 0 and waits for the control program's commands; the
    // other modes start at 100.
    FVolume = settings_.Mode == 2 ? 0 : 100;
    fades_.SetValue(FVolume);
    playback_.WatchSilence(swOff, 0, 0);
    if (settings_.Mode == 2) {
        OutLog("Interactive mode: waiting for the commands of a control program");
    }
    ShowSetting();
    control_.Open(
        env_.linkFolder, settings_, env_.settingsPath,
        {[this](const link::TLinkMessage& message) { return ReceiveCMD(message); },
         [this](bool fade) { RunPlay(fade); }, [this](bool fade) { StopPlay(fade); },
         [this](bool in) { fades_.Fade(in); }, [this](int32_t volume) { SetVolume(volume); },
         [this] {
             OutLog("Asked to show the window");
             // Counting the request changes status_, so the PublishStatus call that follows
             // publishes it.
             ++FShowWindowRequests;
             PublishStatus();
         },
         [this](const std::string& text) { OutLog(text); }});
    plugins_.InitPlugins();
    // Device deadline = now + Wait seconds: Wait 5 at now 1000 ms gives 6000 ms. TryOpenDevice
    // reports a missing device only after it.
    FDeviceDeadline = FStateSince = env_.clock.NowMs();
    FDeviceDeadline += static_cast<int64_t>(settings_.Wait) * 1000;
    playback_.CreateDecoder(env_.codecs);
    audio::LoadPluginsInUse(plugins_, settings_.PluginPath, settings_.PluginsInUse,
                            [this](const std::string& text) { OutLog(text); });
    // The handler holds only a weak pointer, so errors reported after the engine is gone are
    // dropped.
    loop_.SetErrorHandler([weak = std::weak_ptr(alive_)](const std::string& text) {
        if (auto self = weak.lock()) {
            (*self)->OutLog(text);
        }
    });
    // FPacing is set before the first cycle is scheduled; each cycle checks it and stops
    // rescheduling once FormClose clears it.
    FPacing = true;
    // The thread that runs the main cycle paces playback: one step above the rest.
    loop_.Post([] { common::RaiseThreadPriorityOneStep(); });
    ScheduleCycle();
    PublishStatus();
}

// The next cycle starts 10 ms after this one has ended, so cycles never
// overlap however long one takes. A failure inside one cycle is logged; the
// next cycle runs all the same.
void TBrivantaClient::ScheduleCycle() {
    // A new cycle is scheduled only after TimerTick returns or throws; clearing FPacing or
    // releasing alive_ ends the chain.
    loop_.PostAfter(kCyclePauseMs, [weak = std::weak_ptr(alive_)] {
        auto self = weak.lock();
        if (!self || !(*self)->FPacing) {
            return;
        }
        try {
            (*self)->TimerTick();
        } catch (const std::exception& error) {
            (*self)->OutLog(std::string("Error in the main cycle: ") + error.what());
        } catch (...) {
            (*self)->OutLog("Error in the main cycle");
        }
        (*self)->ScheduleCycle();
    });
}

void TBrivantaClient::FormClose() {
    // Only a created, not yet closed client shuts down, and only once.
    if (!FCreated || FClosed) {
        return;
    }
    FClosed = true;
    OutLog("Stop client");
    // The stop state comes first, so CheckManualStop closes the connection and stops external data
    // before pacing ends.
    FState = csStop;
    CheckManualStop();
    FPacing = false;
    fades_.Stop();
    control_.Close();
    playback_.Close();
    // A failure while finishing the player is swallowed, so plugins are still freed and the final
    // status is still published.
    try {
        PlayerFinish();
    } catch (...) {  // shutdown goes on
    }
    plugins_.FreePlugins();
    OutLog("Finish");
    PublishStatus();
}

void TBrivantaClient::ApplySettings(const TSetting& saved) {
    // Ignored before FormCreate and after FormClose.
    if (!FCreated || FClosed) {
        return;
    }
    settings_ = saved;
    ShowSetting();
    control_.Describe(settings_, env_.settingsPath);
    playback_.SetBufferTenths(BufferTenths(settings_.Buffer));
    playback_.FollowDevice();
    // Buffer and device changes apply in place. Only a changed host or port, while a session is
    // connected or attempting, closes it; csConnect then opens the new one on the next cycle.
    const bool serverMoved = settings_.IP != session_.Host() || settings_.Port != session_.Port();
    if ((session_.Connected() || session_.Attempting()) && serverMoved) {
        CloseConnection();
        FState = csConnect;
    }
    PublishStatus();
}

void TBrivantaClient::ReloadSettings() {
    TSetting saved;
    // A reload that cannot read the file leaves the running settings unchanged.
    const auto status = ReadSettings(env_.settingsPath, saved, common::SettingsPurpose::Reload);
    if (!status.ok) {
        OutLog("Settings not reloaded, the running ones stay: " + status.error);
        return;
    }
    OutLog("Read settings");
    ApplySettings(saved);
}

// Every Request method funnels through here: the work runs later on the loop and is skipped if the
// engine was destroyed or closed in the meantime.
void TBrivantaClient::PostCommand(std::function<void(TBrivantaClient&)> fn) {
    loop_.Post([weak = std::weak_ptr(alive_), fn = std::move(fn)] {
        if (auto self = weak.lock(); self && !(*self)->FClosed) {
            fn(**self);
        }
    });
}

void TBrivantaClient::RequestPlay() {
    PostCommand([](TBrivantaClient& self) {
        // A play request before the device opens is remembered, and TryOpenDevice starts play once
        // the device opens while still stopped.
        if (self.FDeviceState != dsOpen) {
            self.FPlayRequested = true;
        } else if (self.FState == csStop) {
            self.SBRunClick();
        }
    });
}

void TBrivantaClient::RequestStop() {
    PostCommand([](TBrivantaClient& self) {
        // An already stopped client ignores the request, so "Manual stop" is not logged twice.
        if (self.FState != csStop) {
            self.SBStopClick();
        }
    });
}

void TBrivantaClient::RequestRunPlay(bool fade) {
    PostCommand([fade](TBrivantaClient& self) { self.RunPlay(fade); });
}

void TBrivantaClient::RequestStopPlay(bool fade) {
    PostCommand([fade](TBrivantaClient& self) { self.StopPlay(fade); });
}

void TBrivantaClient::RequestFade(bool in) {
    PostCommand([in](TBrivantaClient& self) { self.fades_.Fade(in); });
}

void TBrivantaClient::RequestVolume(int32_t volume) {
    PostCommand([volume](TBrivantaClient& self) { self.SetVolume(volume); });
}

void TBrivantaClient::RequestApplySettings(const TSetting& saved) {
    // The settings are copied into the lambda, so the caller may change its object right after the
    // call.
    PostCommand([saved](TBrivantaClient& self) { self.ApplySettings(saved); });
}

void TBrivantaClient::RequestReload() {
    PostCommand([](TBrivantaClient& self) { self.ReloadSettings(); });
}

void TBrivantaClient::RequestLoadPlugin(const std::string& folder, const std::string& fileName) {
    // Folder and name are captured by value because the lambda runs after the call returns.
    PostCommand([folder, fileName](TBrivantaClient& self) {
        audio::LoadPluginByName(self.plugins_, folder, fileName,
                                [&](const std::string& text) { self.OutLog(text); });
    });
}

void TBrivantaClient::RequestUnloadPlugin(const std::string& fileName) {
    PostCommand(
        [fileName](TBrivantaClient& self) { audio::UnloadPluginByName(self.plugins_, fileName); });
}

void TBrivantaClient::RequestConfigPlugin(const std::string& fileName) {
    PostCommand(
        [fileName](TBrivantaClient& self) { audio::ConfigPluginByName(self.plugins_, fileName); });
}

void TBrivantaClient::TimerTick() {
    // FBusy guards against re-entry: a tick that arrives while another runs returns at once.
    // BusyFlag's destructor clears the flag even when the tick throws.
    if (FBusy) {
        return;
    }
    struct BusyFlag {
        bool& flag;
        explicit BusyFlag(bool& f) : flag(f) { flag = true; }
        ~BusyFlag() { flag = false; }
    } busy(FBusy);
    // FNow is read once per tick so every step sees the same time; external_'s clock callback
    // returns it too.
    FNow = env_.clock.NowMs();
    if (FDeviceState != dsOpen) {
        TryOpenDevice();
        if (FDeviceState != dsOpen) {
            // Progress of the device wait: with Wait 10 s and 4000 ms left, 1 - 4000/10000 = 0.6.
            // A Wait of 0 reports 1.0 and avoids dividing by zero.
            const auto wait = static_cast<double>(settings_.Wait) * 1000.0;
            const auto left = static_cast<double>(FDeviceDeadline - FNow);
            breaks_.DeviceAwaited(wait <= 0 ? 1.0 : 1.0 - left / wait);
            PublishStatus();
            return;
        }
    }
    // The connection state advances only while the device is open.
    switch (FState) {
        case csOffline:
            if (retry_.Due(FNow)) {
                FState = csConnect;
            }
            break;
        case csConnect:
            ConnectTick();
            break;
        case csLogin:
            LoginTick();
            break;
        case csOnline:
            CheckManualStop();
            ReadBlocks(true);
            break;
        case csStop:
            break;
    }
    ShowPlayerLevels();
    // Seconds in the current state: 2500 ms since FStateSince gives 2.5.
    breaks_.Cycle(FState, static_cast<double>(FNow - FStateSince) / 1000.0);
    // A device that stops taking audio is given up, reported like a missing
    // device and searched for again; the connection starts afresh when it is back.
    if (playback_.Stalled(FNow)) {
        OutLog("Error! Output device stopped playing");
        links_.Broadcast(kNotifyDeviceMissing, 0, false);
        // dsMissing makes the next tick search again. PlayerFinish closes the player and
        // connection and clears FNextSeq, and the levels drop to -100.
        FDeviceState = dsMissing;
        PlayerFinish();
        FLeftDb = FRightDb = -100;
    }
    PublishStatus();
}

void TBrivantaClient::TryOpenDevice() {
    if (!playback_.SearchDevice(env_.devices, FVolume)) {
        // The missing device is reported once, only after the deadline and only from dsNone; later
        // failed searches stay quiet.
        if (FNow >= FDeviceDeadline && FDeviceState == dsNone) {
            links_.Broadcast(kNotifyDeviceMissing, 0, false);
            OutLog("Error! Output devices don't found");
            FDeviceState = dsMissing;
            FState = csStop;
        }
        return;
    }
    // "Found" is broadcast only after a "missing" report.
    if (FDeviceState == dsMissing) {
        links_.Broadcast(kNotifyDeviceFound, 0, false);
    }
    FDeviceState = dsOpen;
    // Mode 1 connects as soon as the device opens; other modes wait for a play command or start
    // one that was remembered.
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

void TBrivantaClient::ShowPlayerLevels() {
    if (!playback_.HasPlayer()) {
        return;
    }
    playback_.Poll();
    FLeftDb = FRightDb = -100;
    // Levels are read only while audio is buffered; an empty buffer in the stop state closes the
    // player.
    if (playback_.Buffered() > 0) {
        FLeftDb = playback_.LeftLevel();
        FRightDb = playback_.RightLevel();
    } else if (FState == csStop) {
        PlayerFinish();
    }
}

void TBrivantaClient::ShowSetting() {
    // "Name : caption" when a name is set, else the bare caption.
    status_.caption = settings_.Name.empty() ? FCaptionText : settings_.Name + " : " + FCaptionText;
    status_.device = settings_.Device;
    playback_.SetDevice(settings_.Device);
    playback_.SetShowOriginalLevel(settings_.Mode >= 2 && settings_.OriginalLevel);
    status_.server = settings_.IP + ":" + std::to_string(settings_.Port);
    status_.interactive = settings_.Mode >= 2;
}

void TBrivantaClient::PublishStatus() {
    status_.state = FState;
    playback_.Describe(status_);
    status_.deviceState = FDeviceState;
    status_.nextSeq = FNextSeq;
    status_.connects = FConnects;
    status_.retryAt = retry_.At();
    status_.retrySteps = retry_.Steps();
    status_.leftDb = FLeftDb;
    status_.rightDb = FRightDb;
    status_.codec = FCodecText;
    status_.bitrate = FBitrateText;
    status_.externalQueued = external_.Blocks().size();
    status_.volume = FVolume;
    status_.showWindowRequests = FShowWindowRequests;
    status_.breakState = breaks_.State();
    status_.showBar = breaks_.Bar();
    // Buttons are shown only in the non-interactive modes: play while stopped, stop otherwise.
    status_.playVisible = FState == csStop && settings_.Mode < 2;
    status_.stopVisible = FState != csStop && settings_.Mode < 2;
    // Compares against the last published copy, so an unchanged status is not published again.
    if (!(status_ == *published_.Current())) {
        published_.Publish(status_);
    }
}

int32_t TBrivantaClient::ReceiveCMD(const link::TLinkMessage& message) {
    // After close, messages get 0 without reaching the control link.
    if (FClosed) {
        return 0;
    }
    const int32_t answer = control_.Receive(message, settings_);
    PublishStatus();
    return answer;
}

void TBrivantaClient::RunPlay(bool fade) {
    // The fade starts even while playing; Run acts only from the stop state.
    fades_.Start(fade);
    if (FState == csStop) {
        Run();
    }
}

void TBrivantaClient::StopPlay(bool fade) {
    // A faded stop leaves the state unchanged until the fade's callback sets csStop.
    if (fade) {
        fades_.FadeOutToStop();
        return;
    }
    FState = csStop;
    CheckManualStop();
}

void TBrivantaClient::SetVolume(int32_t volume) {
    // Clamps to 0..100: 150 becomes 100 and -5 becomes 0. Playback is told only when the value
    // changed.
    volume = std::clamp(volume, 0, 100);
    if (volume != FVolume) {
        FVolume = volume;
        playback_.SetVolume(FVolume);
    }
}

void TBrivantaClient::Run() {
    if (FState != csStop) {
        return;
    }
    // Retries, the state timer and breaks all count from this start.
    retry_.Restart(0);
    FStateSince = FNow;
    breaks_.Reset();
    FState = csConnect;
    FLowBufferLatch = true;  // the first low-buffer check after a start cannot fire
}

void TBrivantaClient::SBRunClick() {
    // FNextSeq of -1 means no stream position is kept, so the log tells a fresh start from a
    // resumed one.
    OutLog(FNextSeq == -1 ? "Start player" : "Restore connection");
    Run();
}

void TBrivantaClient::SBStopClick() {
    OutLog("Manual stop");
    FState = csStop;
    CheckManualStop();
}

void TBrivantaClient::CheckManualStop() {
    if (FState == csStop) {
        CloseConnection();
        external_.Stop();
    }
}

void TBrivantaClient::PlayerFinish() {
    playback_.ClosePlayer();
    // Clearing the position makes the next start log "Start player" again.
    FNextSeq = -1;
    CloseConnection();
}

}  // namespace brivanta::client
