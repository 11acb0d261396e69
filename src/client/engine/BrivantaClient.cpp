/*
 * Implements the client's conductor. The constructor wires the parts to each other through
 * callbacks: decoder events to the stream policy, silence detections to the break watch and the
 * alarm watch, log lines to the environment's log. Start applies the settings, prepares the parts
 * and starts the pacer, which calls Cycle every kCyclePauseMs on the loop thread; each cycle
 * stamps the time, runs the main cycle, the alarms and the status. The Request members post
 * lambdas into the loop through PostClientCommand, which publishes the status after each. All of
 * them share settings_, run_ and the Draft status.
 */
#include "client/engine/BrivantaClient.h"

#include <algorithm>

#include "client/stream/ServerList.h"
#include "common/Priority.h"

namespace brivanta::client {

namespace {

// Something besides the fallback file carries on when the server is lost:
// a backup server, or a second path.
bool OutageCovered(const TSetting& settings) {
    std::vector<std::string> rejected;
    // Two paths, or more than one usable server, count as covered; one path with one server leaves
    // the fallback file alone and allows the fallback file missing alarm.
    return settings.Paths >= 2 || TServerList::FromSettings(settings, rejected).Size() > 1;
}

}  // namespace

// Members are built in declaration order, and the callbacks here capture this and name parts built
// later (policy_, breaks_, alarmWatch_); calling one during construction would reach unbuilt
// members.
TBrivantaClient::TBrivantaClient(common::TEngineHost& host, TClientEnvironment environment)
    : THostedEngine(host),
      loop_(host.Loop()),
      env_(std::move(environment)),
      avLog_([this](const std::string& text) {
          // libav may speak on a fallback loader's thread; the log is the loop's.
          PostCommand([text](TBrivantaClient& self) { self.OutLog(text); });
      }),
      links_(env_.link),
      playback_(env_.clock, plugins_, links_,
                {[this] { policy_.DecoderStarted(); },
                 [this](const std::string& text) { policy_.DecoderError(text); },
                 [this](audio::TSilenceWatch mode) { breaks_.SilenceDetected(mode); },
                 [this](const std::string& text) { OutLog(text); },
                 [this](audio::TSilenceWatch mode) { alarmWatch_.SilenceDetected(mode); }}),
      breaks_(settings_, links_, playback_),
      fallback_(settings_, links_, playback_, [this](const std::string& text) { OutLog(text); }),
      external_(
          loop_, env_.clock, settings_, links_, [this] { return run_.now; },
          [this](const std::string& text) { OutLog(text); }),
      policy_(loop_, env_.clock, settings_, run_, playback_, external_, breaks_,
              {[this](const std::string& text) { OutLog(text); }, env_.setSystemTime,
               [this] { ShowSetting(); }, [this] { Draft().leftDb = Draft().rightDb = -100; },
               [this] { PublishStatus(); }},
              env_.awaitNetwork),
      fades_(loop_, env_.clock, settings_,
             {[this](int32_t volume) { SetVolume(volume); }, [this] { StopPlay(false); }}),
      control_(loop_, links_, *this, [this](const std::string& text) { OutLog(text); }),
      pacer_(loop_, kCyclePauseMs, [this](const std::string& text) { OutLog(text); }),
      device_(env_.devices, playback_, links_, [this](const std::string& text) { OutLog(text); }),
      alarms_(
          kClientAlarms, [this](const std::string& text) { OutLog(text); },
          [this](const common::TAlarmChange& change) { alarmCommand_.Announce(change); }),
      alarmWatch_(alarms_,
                  [this](audio::TSilenceWatch mode, double seconds, double levelDb) {
                      // This is the playback path's output-silence watch, kept apart from
                      // WatchSilence, which serves the break watch.
                      playback_.WatchOutputSilence(mode, seconds, levelDb);
                  }),
      // The runner's thread hands its reports to the loop, which logs them.
      alarmCommand_([this](const std::string& text) {
          PostCommand([text](TBrivantaClient& self) { self.OutLog(text); });
      }),
      statusPort_(*this, [this](const std::string& text) { OutLog(text); }) {}

TBrivantaClient::~TBrivantaClient() {
    // The handler set in Start captures this, so it is cleared before the client goes.
    loop_.SetErrorHandler({});
}

common::TSettingsReadStatus TBrivantaClient::Start() {
    TSetting settings;
    // The settings go into a local; only a successful read starts the client, a failed status is
    // returned with nothing started.
    const auto status = ReadSettings(env_.settingsPath, settings);
    if (status.ok) {
        Start(settings, status.unknownKeys);
    }
    return status;
}

void TBrivantaClient::LogUnknownKeys(const std::vector<common::TSettingsProblem>& unknownKeys) {
    for (const common::TSettingsProblem& unknown : unknownKeys) {
        OutLog(common::SettingsLogLine(unknown));
    }
}

void TBrivantaClient::Start(const TSetting& settings,
                            const std::vector<common::TSettingsProblem>& unknownKeys) {
    // Start runs once; later changes go through ApplySettings.
    if (FCreated) {
        return;
    }
    FCreated = true;
    policy_.RestartRetry(env_.clock.NowMs());
    OutLog("Start program");
    plugins_.InitPlugins();
    OutLog("Read settings");
    LogUnknownKeys(unknownKeys);
    settings_ = settings;
    // Ranges are enforced before any part reads the settings.
    ClampToRanges(settings_);
    alarmCommand_.SetProgram(settings_.AlarmCommand);
    alarmWatch_.FollowSilence(settings_.SilenceAlarmTime, settings_.SilenceAlarmLevel);
    alarmWatch_.FollowCover(OutageCovered(settings_));
    policy_.FollowServer();
    // Interactive mode (2) starts silent for the control program to raise; other modes start at
    // full volume. The fader starts from the same value.
    Draft().volume = settings_.Mode == 2 ? 0 : 100;
    fades_.SetValue(Draft().volume);
    playback_.WatchSilence(audio::swOff, 0, 0);
    if (settings_.Mode == 2) {
        OutLog("Interactive mode: waiting for the commands of a control program");
    }
    ShowSetting();
    control_.SetInteractive(settings_.Mode == 2, settings_.PID);
    control_.Open(env_.linkFolder, env_.settingsPath);
    plugins_.InitPlugins();
    // A command before the first cycle (a control program's RunPlay) counts
    // from now, not from the clock's zero.
    run_.now = run_.stateSince = env_.clock.NowMs();
    // The device search may wait Wait seconds, e.g. Wait 5 gives 5000 ms.
    device_.Restart(run_.stateSince, static_cast<int64_t>(settings_.Wait) * 1000);
    playback_.CreateDecoder(env_.codecs);
    fallback_.Follow(settings_.FallbackFile);
    audio::LoadPluginsInUse(plugins_, settings_.PluginPath, settings_.PluginsInUse,
                            [this](const std::string& text) { OutLog(text); });
    // Cleared by the destructor, which runs on the loop thread or after it.
    loop_.SetErrorHandler([this](const std::string& text) { OutLog(text); });
    // The thread that runs the main cycle paces playback: one step above the rest.
    loop_.Post([] { common::RaiseThreadPriorityOneStep(); });
    pacer_.Start([this] { Cycle(); });
    // A first snapshot is published before any cycle runs.
    PublishStatus();
    statusPort_.Follow(settings_.Http);
}

void TBrivantaClient::Close() {
    // Does nothing before Start or after a first Close.
    if (!FCreated || Closed()) {
        return;
    }
    MarkClosed();
    OutLog("Stop client");
    // The status port goes first, since its thread reads the snapshot; the pacer stops before the
    // parts so no cycle runs during teardown.
    statusPort_.Close();
    // The state is stopped before the policy and the fallback see it, so both act on a stopped
    // client.
    run_.state = csStop;
    policy_.CheckManualStop();
    fallback_.Cycle(run_.state, env_.clock.NowMs());
    pacer_.Stop();
    fades_.Stop();
    control_.Close();
    playback_.Close();
    try {
        // A failure here is swallowed so the plug-ins are still freed and the last status
        // published.
        policy_.PlayerFinish();
    } catch (...) {  // shutdown goes on
    }
    plugins_.FreePlugins();
    OutLog("Finish");
    PublishStatus();
}

void TBrivantaClient::ApplySettings(const TSetting& saved) {
    // Ignored before Start and after Close.
    if (!FCreated || Closed()) {
        return;
    }
    settings_ = saved;
    ClampToRanges(settings_);
    alarmCommand_.SetProgram(settings_.AlarmCommand);
    alarmWatch_.FollowSilence(settings_.SilenceAlarmTime, settings_.SilenceAlarmLevel);
    alarmWatch_.FollowCover(OutageCovered(settings_));
    ShowSetting();
    control_.SetInteractive(settings_.Mode == 2, settings_.PID);
    playback_.SetBufferTenths(BufferTenths(settings_.Buffer));
    playback_.FollowDevice();
    policy_.FollowServer();
    fallback_.Follow(settings_.FallbackFile);
    statusPort_.Follow(settings_.Http);
    PublishStatus();
}

void TBrivantaClient::ReloadSettings() {
    TSetting saved;
    // The Reload purpose is passed on; a failed read keeps the running settings and only logs why.
    const auto status = ReadSettings(env_.settingsPath, saved, common::TSettingsPurpose::Reload);
    OutLog(status.ok ? "Read settings"
                     : "Settings not reloaded, the running ones stay: " + status.error);
    LogUnknownKeys(status.unknownKeys);
    if (status.ok) {
        ApplySettings(saved);
    }
}

void TBrivantaClient::RequestPlay() {
    PostClientCommand([](TBrivantaClient& self) {
        // Before the device is found, the press is remembered for TryOpenDevice; a running client
        // ignores it.
        if (!self.device_.Open()) {
            self.FPlayRequested = true;
        } else if (self.run_.state == csStop) {
            self.StartPlay();
        }
    });
}

void TBrivantaClient::RequestStop() {
    PostClientCommand([](TBrivantaClient& self) {
        if (self.run_.state != csStop) {
            self.ManualStop();
        }
    });
}

void TBrivantaClient::RequestRunPlay(bool fade) {
    PostClientCommand([fade](TBrivantaClient& self) { self.RunPlay(fade); });
}

void TBrivantaClient::RequestStopPlay(bool fade) {
    PostClientCommand([fade](TBrivantaClient& self) { self.StopPlay(fade); });
}

void TBrivantaClient::RequestFade(bool in) {
    PostClientCommand([in](TBrivantaClient& self) { self.fades_.Fade(in); });
}

void TBrivantaClient::RequestVolume(int32_t volume) {
    PostClientCommand([volume](TBrivantaClient& self) { self.SetVolume(volume); });
}

void TBrivantaClient::RequestShowWindow() {
    PostClientCommand([](TBrivantaClient& self) { ++self.Draft().showWindowRequests; });
}

void TBrivantaClient::RequestApplySettings(const TSetting& saved) {
    PostClientCommand([saved](TBrivantaClient& self) { self.ApplySettings(saved); });
}

void TBrivantaClient::RequestReload() {
    PostClientCommand([](TBrivantaClient& self) { self.ReloadSettings(); });
}

void TBrivantaClient::RequestLoadPlugin(const std::string& folder, const std::string& fileName) {
    PostClientCommand([folder, fileName](TBrivantaClient& self) {
        audio::LoadPluginByName(self.plugins_, folder, fileName,
                                [&](const std::string& text) { self.OutLog(text); });
    });
}

void TBrivantaClient::RequestUnloadPlugin(const std::string& fileName) {
    PostClientCommand(
        [fileName](TBrivantaClient& self) { audio::UnloadPluginByName(self.plugins_, fileName); });
}

void TBrivantaClient::RequestConfigPlugin(const std::string& fileName) {
    PostClientCommand(
        [fileName](TBrivantaClient& self) { audio::ConfigPluginByName(self.plugins_, fileName); });
}

void TBrivantaClient::Cycle() {
    // One timestamp per cycle, so every part sees the same now; alarms follow the main cycle so
    // they see its outcome.
    run_.now = env_.clock.NowMs();
    MainCycle();
    WatchAlarms();
    PublishStatus();
}

void TBrivantaClient::MainCycle() {
    // While the device is missing, each cycle only searches and tells the break watch how long it
    // has waited.
    if (!device_.Open()) {
        TryOpenDevice();
        if (!device_.Open()) {
            breaks_.DeviceAwaited(device_.Waited(run_.now));
            return;
        }
    }
    policy_.Tick();
    // The meter; a stopped client lets go of the player once it has played out.
    if (!playback_.ShowLevels(Draft().leftDb, Draft().rightDb) && run_.state == csStop) {
        policy_.PlayerFinish();
    }
    fallback_.Cycle(run_.state, run_.now);
    // Seconds in the current state, e.g. 2500 ms gives 2.5.
    breaks_.Cycle(run_.state, static_cast<double>(run_.now - run_.stateSince) / 1000.0);
    // A device that stops taking audio is given up, reported like a missing
    // device and searched for again; the connection starts afresh when it is back.
    if (device_.StoppedPlaying(run_.now)) {
        policy_.PlayerFinish();
        Draft().leftDb = Draft().rightDb = -100;
    }
}

void TBrivantaClient::WatchAlarms() {
    // Aggregate order must match TAlarmView's fields, from now to fallbackReady.
    alarmWatch_.Cycle({run_.now, run_.state, Working().server, playback_.Buffered(),
                       playback_.TargetSeconds(), fallback_.Playing(), device_.State(),
                       settings_.Device, settings_.FallbackFile, fallback_.OpenFailure(),
                       fallback_.Ready()});
}

void TBrivantaClient::TryOpenDevice() {
    switch (device_.Search(run_.now, Draft().volume)) {
        // Waiting keeps searching next cycle; Missing forces a stop; Found continues below.
        case TDeviceSearch::Outcome::Waiting:
            return;
        case TDeviceSearch::Outcome::Missing:
            run_.state = csStop;
            return;
        case TDeviceSearch::Outcome::Found:
            break;
    }
    // Mode 1 goes straight to connecting, without "Client ready" or a pending press.
    if (settings_.Mode == 1) {
        run_.state = csConnect;
        return;
    }
    OutLog("Client ready");
    // A Play press made before the device was found is used once, only from a stop.
    if (FPlayRequested && run_.state == csStop) {
        FPlayRequested = false;
        StartPlay();
    }
}

void TBrivantaClient::ShowSetting() {
    Draft().caption = ProgramCaption(settings_.Name);
    Draft().device = settings_.Device;
    playback_.SetDevice(settings_.Device);
    // The original level is shown only in interactive mode with OriginalLevel set.
    playback_.SetShowOriginalLevel(settings_.Mode >= 2 && settings_.OriginalLevel);
    Draft().interactive = settings_.Mode >= 2;
}

void TBrivantaClient::PublishStatus() {
    Draft().state = run_.state;
    playback_.Describe(Draft());
    policy_.Describe(Draft());
    Draft().deviceState = device_.State();
    Draft().externalQueued = external_.Blocks().size();
    Draft().breakState = breaks_.State();
    Draft().fallback = fallback_.Playing();
    Draft().alarms = alarms_.List();
    Draft().showBar = breaks_.Bar();
    // The buttons are hidden in interactive mode, where a control program drives the client.
    Draft().playVisible = run_.state == csStop && settings_.Mode < 2;
    Draft().stopVisible = run_.state != csStop && settings_.Mode < 2;
    CommitIfDifferent();
}

void TBrivantaClient::RunPlay(bool fade) {
    // The fade starts even when the client already runs; Run only acts from a stop.
    fades_.Start(fade);
    if (run_.state == csStop) {
        Run();
    }
}

void TBrivantaClient::StopPlay(bool fade) {
    if (fade) {
        // The fader's constructor callback calls StopPlay(false) when the fade out ends.
        fades_.FadeOutToStop();
        return;
    }
    run_.state = csStop;
    policy_.CheckManualStop();
}

void TBrivantaClient::SetVolume(int32_t volume) {
    // E.g. 150 becomes 100; an unchanged volume leaves the playback path alone.
    volume = std::clamp(volume, 0, 100);
    if (volume != Draft().volume) {
        Draft().volume = volume;
        playback_.SetVolume(volume);
    }
}

void TBrivantaClient::Run() {
    if (run_.state == csStop) {
        // Breaks are counted from this start, and the break watch starts afresh.
        run_.stateSince = run_.now;
        breaks_.Reset();
        policy_.Start();
    }
}

void TBrivantaClient::StartPlay() {
    // NextSeq -1 means no block to resume from, so a fresh start is logged; otherwise a resume.
    OutLog(policy_.NextSeq() == -1 ? "Start player" : "Restore connection");
    Run();
}

void TBrivantaClient::ManualStop() {
    OutLog("Manual stop");
    StopPlay(false);
}

}  // namespace brivanta::client
