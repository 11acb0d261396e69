#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "audio/PlugIns.h"
#include "audio/WaveDevice.h"
#include "client/BreakWatch.h"
#include "client/ClientLink.h"
#include "client/ClientLog.h"
#include "client/ClientSetting.h"
#include "client/ClientStatus.h"
#include "client/ControlLink.h"
#include "client/ExternalForwarder.h"
#include "client/PlaybackPath.h"
#include "client/RetryDelay.h"
#include "client/StreamSession.h"
#include "client/VolumeFades.h"
#include "common/Clock.h"
#include "common/EventLoop.h"
#include "common/StatePublisher.h"

namespace brivanta::client {

// What the client engine works with; everything outlives the engine.
struct ClientEnvironment {
    common::IClock& clock;
    audio::IWaveBackend& devices;
    IClientLink& link;
    TClientLog& log;
    std::shared_ptr<audio::msacm::IAcm> codecs = audio::msacm::CreateCodecLayer();
    std::string settingsPath;
    // Sets the computer's UTC clock (setting SynhroTime); failures are silent.
    std::function<void(common::DayCount)> setSystemTime;
    // How a step that lacks bytes from the server may wait for them (socket,
    // poll events): not at all in the programs, where the loop's watch on the
    // socket brings them. Tests that drive the engine on a virtual clock let
    // the real network catch up here.
    std::function<void(int, short)> awaitNetwork;
    // The folder of the local control link's socket; empty: no link.
    std::string linkFolder;
};

// The streaming client, a conductor of small parts: it finds the output
// device, has its stream session connect, log in and read blocks, routes each
// block to the playback path (music) or the external forwarder (define
// blocks), reconnects after every failure with a growing back-off and resumes
// the stream while its player still holds audio. It keeps the policy (the
// state, the retry delay, where to resume, which server, the low-buffer
// reconnect); the parts keep the work: TStreamSession (one connection),
// TPlaybackPath (decoder -> silence watch -> feed -> player), TBreakWatch
// (breaks, silences, the show bar), TExternalForwarder, TVolumeFades and
// TControlLink.
//
// Threads: everything here belongs to the thread that drives the loop (what
// the client calls its main thread): the 10 ms main cycle, the session's
// socket watch, the decoder's events and the player poll run there, and none
// of them waits for the network. The Request members post into the loop;
// Status and Published read the published snapshot; both from any thread.
// Every other public member runs on the loop thread. The log may be read
// from any thread.
class TBrivantaClient {
  public:
    static constexpr int64_t kCyclePauseMs = 10;
    // While the player still holds audio of a stream that was online, a
    // failed attempt is retried after at most this long.
    static constexpr int64_t kResumeRetryMs = TRetryDelay::kResumeRetryMs;
    static constexpr int64_t kDeviceStallMs = TPlaybackPath::kDeviceStallMs;
    // The most external data kept waiting for its audio.
    static constexpr size_t kMaxExternalBytes = TExternalScheduler::kMaxBytes;

    TBrivantaClient(common::EventLoop& loop, ClientEnvironment environment);
    ~TBrivantaClient();
    TBrivantaClient(const TBrivantaClient&) = delete;
    TBrivantaClient& operator=(const TBrivantaClient&) = delete;

    // Start-up: reads the settings file (a missing file gives the defaults),
    // creates the decoder, loads the plug-ins and starts pacing the main
    // cycle. A failed read is returned and nothing starts.
    common::SettingsReadStatus FormCreate();
    // The same with settings already read.
    void FormCreate(const TSetting& settings);
    // Shutdown in order: stops the cycle, the connection, the decoder and the
    // player. Calling it again does nothing.
    void FormClose();

    // A saved settings change: new levels at once, playback moved to a new
    // Device, an immediate reconnect when IP or Port changed.
    void ApplySettings(const TSetting& saved);
    // Reads the settings file again and applies it; a file that does not read
    // as this program's settings is logged and changes nothing.
    void ReloadSettings();

    // Commands from any thread, run on the loop.
    void RequestPlay();  // a press of Play, at once or once the device is found
    void RequestStop();  // a press of Stop
    // A control program's start and stop, with or without a fade.
    void RequestRunPlay(bool fade);
    void RequestStopPlay(bool fade);
    // A fade in to 100 or out to 0 that neither starts nor stops the client.
    void RequestFade(bool in);
    void RequestVolume(int32_t volume);  // 0..100 (clamped)
    // A settings change saved by the window's dialog; a reload of the file.
    void RequestApplySettings(const TSetting& saved);
    void RequestReload();
    // The settings dialog's plug-in page acts at once on the running chain,
    // finding a plug-in by its file name.
    void RequestLoadPlugin(const std::string& folder, const std::string& fileName);
    void RequestUnloadPlugin(const std::string& fileName);
    void RequestConfigPlugin(const std::string& fileName);

    // The latest published status; any thread. Subscribers are told of each
    // change on the loop thread and must not block.
    TClientStatus Status() const { return *published_.Current(); }
    common::StatePublisher<TClientStatus>& Published() { return published_; }

    // The main cycle and the operations the window and the link call.
    void TimerTick();
    void SBRunClick();
    void SBStopClick();
    void Run();
    void PlayerFinish();
    void CheckManualStop();
    // refusal: the server refused the client; its wait is kept in full.
    void Set_Delayer(int steps, bool refusal = false);
    int32_t ReceiveCMD(const link::TLinkMessage& message);
    // Starts the client (from a stop) and fades in when asked to.
    void RunPlay(bool fade);
    // Stops the client at once, or at the end of a fade out.
    void StopPlay(bool fade);
    const TSetting& Settings() const { return settings_; }
    const std::deque<TExternalBlock>& ExternalQueue() const { return external_.Blocks(); }

  private:
    void ScheduleCycle();
    void TryOpenDevice();
    void ShowPlayerLevels();
    void ShowSetting();
    void PublishStatus();
    void OutLog(const std::string& text) { env_.log.OutLog(text); }
    void SetVolume(int32_t volume);
    // Posts fn to run on the loop unless the engine is gone or closed.
    void PostCommand(std::function<void(TBrivantaClient&)> fn);

    // The connection's policy (ClientEngineConnection.cpp).
    void ConnectTick();
    void LoginTick();
    bool CompleteLogin(const ServerAnnouncement& announcement);
    void StartStreaming();
    void ReadBlocks(bool mayAwait);
    bool TakeBlock(const protocol::TBlockHeader& header, const protocol::Bytes& payload);
    void LowBufferCheck();
    void CloseConnection();
    void ErrorInConnection(int delay, const std::string& text, bool refusal = false);
    void ApplyServerTime(common::DayCount serverTime);
    void DecoderStarted();
    void DecoderError(const std::string& text);
    // The player still holds audio of a stream that was online: the next
    // login can continue it.
    bool Resuming() const { return FNextSeq != -1 && playback_.Buffered() > 0; }
    // The time-out of a connect and of each handshake read.
    int AttemptTimeoutMs() const;

    common::EventLoop& loop_;
    ClientEnvironment env_;
    bool FCreated = false;
    bool FClosed = false;
    // Tasks posted into the loop hold it weakly, so that one left in the loop
    // after the engine is gone does nothing.
    std::shared_ptr<TBrivantaClient*> alive_ = std::make_shared<TBrivantaClient*>(this);

    // Loop thread only.
    TSetting settings_;
    bool FBusy = false;
    int64_t FNow = 0;  // the time of the current cycle
    TClientState FState = csStop;
    int64_t FDeviceDeadline = 0;
    TDeviceState FDeviceState = dsNone;
    int64_t FStateSince = 0;
    int32_t FNextSeq = -1;  // where the stream resumes; -1 a fresh start
    TRetryDelay retry_;     // when the next attempt may start
    bool FLowBufferLatch = false;
    int32_t FVolume = 100;
    uint64_t FShowWindowRequests = 0;
    std::string FCaptionText;
    bool FPacing = false;         // the pacing of the main cycle is running
    bool FPlayRequested = false;  // Play pressed before the device was found
    uint64_t FConnects = 0;
    std::string FCodecText;
    std::string FBitrateText;
    double FLeftDb = -100;
    double FRightDb = -100;

    TClientLinks links_;
    audio::TPluginHost plugins_;
    TPlaybackPath playback_;
    TStreamSession session_;
    TBreakWatch breaks_;
    TExternalForwarder external_;
    TVolumeFades fades_;
    TControlLink control_;

    TClientStatus status_;  // the working copy, published when it changes
    common::StatePublisher<TClientStatus> published_;
};

}  // namespace brivanta::client
