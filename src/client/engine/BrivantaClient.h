#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/PlugIns.h"
#include "audio/codecs/AvLog.h"
#include "client/engine/AlarmWatch.h"
#include "client/engine/ClientControl.h"
#include "client/engine/ClientEnvironment.h"
#include "client/engine/ClientStatusPort.h"
#include "client/engine/ControlLink.h"
#include "client/engine/CyclePacer.h"
#include "client/external/ExternalForwarder.h"
#include "client/fallback/FallbackPlay.h"
#include "client/playback/BreakWatch.h"
#include "client/playback/DeviceSearch.h"
#include "client/playback/PlaybackPath.h"
#include "client/playback/VolumeFades.h"
#include "client/stream/StreamPolicy.h"
#include "common/AlarmCommand.h"
#include "common/Alarms.h"
#include "common/HostedEngine.h"

namespace brivanta::client {

// The streaming client, a conductor of small parts: it starts and stops them,
// paces the 10 ms main cycle, finds the output device, applies settings,
// takes commands and publishes the status. The parts do the work:
// TStreamPolicy (the stream over one or two TStreamPath connections, each
// with its servers and retry delay, merged by block number; where to resume,
// the route of every block), TPlaybackPath (decoder -> silence watch -> feed
// -> player), TBreakWatch (breaks, silences, the show bar), TFallbackPlay
// (the fallback file while the stream is down), TExternalForwarder,
// TVolumeFades, TControlLink, the alarms (TAlarmWatch over common::TAlarms,
// the setting AlarmCommand run by common::TAlarmCommand), and the status port
// for monitoring (TClientStatusPort, section [Http]).
// Its users (the window, its own local link, a signal handler) hold its
// control face, IClientControl.
//
// Threads: everything here belongs to the thread that drives the loop (what
// the client calls its main thread): the 10 ms main cycle, the sessions'
// socket watches, the decoder's events and the player poll run there, and none
// of them waits for the network. The Request members post into the loop and
// publish the status after the command; Status, State and Subscribe read the
// published snapshot; both from any thread.
// Every other public member runs on the loop thread. The log may be read
// from any thread. The alarm command runs on its runner's thread, whose
// reports are posted into the loop and logged there. The status port's
// thread reads only the published snapshot.
class TBrivantaClient final
    : public common::THostedEngine<TBrivantaClient, TClientStatus, IClientControl> {
  public:
    static constexpr int64_t kCyclePauseMs = 10;
    // While the player still holds audio of a stream that was online, a
    // failed attempt is retried after at most this long.
    static constexpr int64_t kResumeRetryMs = TRetryDelay::kResumeRetryMs;
    static constexpr int64_t kDeviceStallMs = TPlaybackPath::kDeviceStallMs;
    // The most external data kept waiting for its audio.
    static constexpr size_t kMaxExternalBytes = TExternalScheduler::kMaxBytes;

    TBrivantaClient(common::TEngineHost& host, TClientEnvironment environment);
    ~TBrivantaClient() override;

    // Start-up: reads the settings file (a missing file gives the defaults),
    // creates the decoder, loads the plug-ins and starts pacing the main
    // cycle. A failed read is returned and nothing starts.
    common::TSettingsReadStatus Start();
    // The same with settings already read; the keys of the file the client
    // does not read are logged after "Read settings".
    void Start(const TSetting& settings,
               const std::vector<common::TSettingsProblem>& unknownKeys = {});
    // Shutdown in order: stops the cycle, the connection, the decoder and the
    // player. Calling it again does nothing.
    void Close();

    // A saved settings change: new levels at once, playback moved to a new
    // Device, an immediate reconnect when IP or Port changed.
    void ApplySettings(const TSetting& saved);
    // Reads the settings file again and applies it; a file that does not read
    // as this program's settings is logged and changes nothing.
    void ReloadSettings();

    // The control face (IClientControl).
    void RequestPlay() override;
    void RequestStop() override;
    void RequestRunPlay(bool fade) override;
    void RequestStopPlay(bool fade) override;
    void RequestFade(bool in) override;
    void RequestVolume(int32_t volume) override;
    void RequestShowWindow() override;
    void RequestApplySettings(const TSetting& saved) override;
    void RequestReload() override;
    void RequestLoadPlugin(const std::string& folder, const std::string& fileName) override;
    void RequestUnloadPlugin(const std::string& fileName) override;
    void RequestConfigPlugin(const std::string& fileName) override;

    const TSetting& Settings() const { return settings_; }
    const std::deque<TExternalBlock>& ExternalQueue() const { return external_.Blocks(); }

  private:
    // Posts a command and publishes the status it changed.
    template <typename Command>
    void PostClientCommand(Command command) {
        PostCommand([command = std::move(command)](TBrivantaClient& self) {
            command(self);
            self.PublishStatus();
        });
    }
    // The main cycle and the operations of the buttons and the control link.
    void Cycle();
    void MainCycle();
    void WatchAlarms();
    void StartPlay();
    void ManualStop();
    void Run();
    // Starts the client (from a stop) and fades in when asked to.
    void RunPlay(bool fade);
    // Stops the client at once, or at the end of a fade out.
    void StopPlay(bool fade);
    void TryOpenDevice();
    void ShowSetting();
    void PublishStatus();
    void OutLog(const std::string& text) { env_.log.OutLog(text); }
    void LogUnknownKeys(const std::vector<common::TSettingsProblem>& unknownKeys);
    void SetVolume(int32_t volume);

    common::TEventLoop& loop_;
    TClientEnvironment env_;
    audio::codecs::TAvLogRoute avLog_;  // libav's messages, posted into the log
    bool FCreated = false;
    TSetting settings_;           // this and all below: loop thread only
    TClientRun run_;              // state, cycle time, since when a break is counted
    bool FPlayRequested = false;  // Play pressed before the device was found

    TClientLinks links_;
    audio::TPluginHost plugins_;
    TPlaybackPath playback_;
    TBreakWatch breaks_;
    TFallbackPlay fallback_;
    TExternalForwarder external_;
    TStreamPolicy policy_;
    TVolumeFades fades_;
    TControlLink control_;
    TCyclePacer pacer_;
    TDeviceSearch device_;
    common::TAlarms alarms_;
    TAlarmWatch alarmWatch_;
    common::TAlarmCommand alarmCommand_;  // its worker thread ends before the rest goes
    TClientStatusPort statusPort_;        // last: its thread ends first
};

}  // namespace brivanta::client
