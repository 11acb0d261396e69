#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "audio/PlugIns.h"
#include "audio/WaveDevice.h"
#include "client/ClientLink.h"
#include "client/ClientLog.h"
#include "client/ClientSetting.h"
#include "client/ClientStatus.h"
#include "client/ExternalPortSender.h"
#include "client/ExternalScheduler.h"
#include "client/Fader.h"
#include "client/PlaybackPath.h"
#include "client/RetryDelay.h"
#include "client/StreamLogin.h"
#include "client/StreamReader.h"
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
    // poll events): not at all in the programs, where the loop comes back a
    // cycle later. Tests that drive the engine on a virtual clock let the real
    // network catch up here.
    std::function<void(int, short)> awaitNetwork;
    // The folder of the local control link's socket; empty: no link.
    std::string linkFolder;
};

// The streaming client: finds the output device, connects to the server,
// logs in, reads one stream block per main cycle, decodes it into the feed,
// reconnects after every failure with a growing back-off and resumes the
// stream while its player still holds audio. The engine is the connection's
// state machine over its units: the stream reader (connect, login, blocks,
// each with its deadline), the playback path (decoder -> feed -> player), the
// retry delay and the scheduler of external data.
//
// Threads: the engine's state belongs to the thread that drives its loop
// (what the client calls its main thread): the main cycle, the connection's
// steps, the decoder's events and the player poll run there. No step waits
// for the network: the connect, the login and the block reader take what has
// arrived and keep their time-outs as deadlines, so a command posted into
// the loop runs within a cycle. Every public member but the Request ones,
// Status and Published runs on that thread; those post into the loop or read
// the published status snapshot. The log may be read from any
// thread.
class TBrivantaClient {
  public:
    static constexpr int64_t kCyclePauseMs = 10;
    // While the player still holds audio of a stream that was online, a
    // failed attempt is retried after at most this long.
    static constexpr int64_t kResumeRetryMs = TRetryDelay::kResumeRetryMs;
    // Queued blocks that play for this long without one finishing mean the
    // output device has stopped.
    static constexpr int64_t kDeviceStallMs = 2000;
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
    // player. The engine does nothing more afterwards; calling it again does
    // nothing.
    void FormClose();

    // A saved settings change: new levels at once, playback moved to a new
    // Device, an immediate reconnect when IP or Port changed.
    void ApplySettings(const TSetting& saved);
    // Reads the settings file again and applies it. A file that does not read
    // as this program's settings (section missing, a value out of range or not
    // a number) is logged and changes nothing.
    void ReloadSettings();

    // Commands from any thread, run on the loop.
    void RequestPlay();  // a press of Play, at once or once the device is found
    void RequestStop();  // a press of Stop
    // A control program's start and stop, with or without a fade.
    void RequestRunPlay(bool fade);
    void RequestStopPlay(bool fade);
    // A fade in to 100 or out to 0 that neither starts nor stops the client.
    void RequestFade(bool in);
    // The volume, 0..100 (clamped).
    void RequestVolume(int32_t volume);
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

    // The main cycle and the operations the window and the local link call
    // (loop thread).
    void TimerTick();
    void SBRunClick();
    void SBStopClick();
    void Run();
    void PlayerFinish();
    void CheckManualStop();
    // refusal: the server refused the client; its wait is kept in full.
    void Set_Delayer(int steps, bool refusal = false);
    // A control program's command through the local link, answered with the
    // result it waits for; obeyed only in interactive mode.
    int32_t ReceiveCMD(const link::TLinkMessage& message);
    // Starts the client (from a stop) and fades in when asked to.
    void RunPlay(bool fade);
    // Stops the client at once, or at the end of a fade out.
    void StopPlay(bool fade);
    const TSetting& Settings() const { return settings_; }
    const std::deque<TExternalBlock>& ExternalQueue() const { return external_.Blocks(); }

  private:
    // Start-up and the cycle (ClientEngine.cpp).
    void MainInit();
    void ScheduleCycle();
    void GuardedTimerTick();
    void TryOpenDevice();
    void CheckDeviceProgress();
    void WaitTick();
    void ShowCLientStatus();
    void ShowSetting();
    void PublishStatus();
    void OutLog(const std::string& text);

    void OpenLink();
    void DescribeToLink();

    // Silence, breaks and the volume (ClientEngine.cpp).
    void OnSilence(TSilenceWatch mode);
    // True when it has drawn the show bar.
    bool ShowBreak();
    void DrawShow(uint32_t colour, double total, double done);
    void ShowDeviceWait();
    void Fade(bool in);
    void FaderSetVolume(double value);
    void FaderSetSetop(double value);
    // The volume track bar: clamped to 0..100, applied when it changes.
    void SetVolume(int32_t volume);

    // The connection (ClientEngineNet.cpp).
    void ConnectToServer();
    void TCPClientConnected();
    void LoginTick();
    void FinishLogin(const ServerAnnouncement& announcement);
    bool CompleteLogin(const ServerAnnouncement& announcement);
    void OnlineTick();
    void DispatchBlock(const protocol::TBlockHeader& header, const protocol::Bytes& payload);
    void WRK_Protocol_Music(const protocol::Bytes& payload);
    void WRK_Protocol_Message(const protocol::TBlockHeader& header, const protocol::Bytes& payload);
    void WRK_Protocol_Define(const protocol::TBlockHeader& header, const protocol::Bytes& payload);
    void LowBufferCheck();
    void EnableTimerExternal(bool enabled);
    void TimerExternalTick();
    void SendExternalData(const TExternalBlock& block);
    void TCPClientDisconnected();
    void DisconnectFromServer();
    void CloseConnection();
    void ErrorInConnection(int delay, const std::string& text, bool refusal = false);
    void ApplyServerTime(common::DayCount serverTime);

    // Decoder events (ClientEngineNet.cpp).
    void ACMHaveStart();
    void ACMHaveError(const std::string& text);

    template <typename Fn>
    void PostToLoop(Fn fn) {
        loop_.Post([weak = std::weak_ptr(alive_), fn] {
            if (auto self = weak.lock()) {
                fn(**self);
            }
        });
    }
    double PlayerBuffered() const;
    bool PlayerOnDevice() const;
    // The player still holds audio of a stream that was online: the next
    // login can continue it.
    bool Resuming() const;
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
    int64_t FNow = 0;
    TClientState FState = csStop;
    int64_t FDeviceDeadline = 0;
    TDeviceState FDeviceState = dsNone;
    int64_t FStateSince = 0;
    int32_t FNextSeq = -1;
    TRetryDelay retry_;  // when the next attempt may start
    bool FLowBufferLatch = false;
    int32_t FVolume = 100;
    uint64_t FShowWindowRequests = 0;
    TBreakState FBreakState = brNormal;
    TShowBar FShowBar;
    std::string FCaptionText;
    TExternalScheduler external_;                   // external data waiting for its audio
    common::EventLoop::TimerId FTimerExternal = 0;  // 0 while disabled
    bool FPacing = false;                           // the pacing of the main cycle is running
    bool FPlayRequested = false;                    // Play pressed before the device was found
    uint64_t FConnects = 0;
    std::string FHost;  // where the open connection goes
    uint16_t FHostPort = 0;
    std::string FCodecText;
    std::string FBitrateText;
    double FLeftDb = -100;
    double FRightDb = -100;
    uint64_t FPlayedSeen = 0;        // the player's played-block count last cycle
    int64_t FPlayerStallSince = -1;  // first cycle with blocks queued and none finished; -1 none

    // The local control link, open from FormCreate to FormClose when the
    // environment names its folder; everything sent to control programs goes
    // through links_.
    link::LoopLinkOwner<common::EventLoop> linkOwner_;
    std::unique_ptr<link::TWinMSG> winMsg_;
    TClientLinks links_;

    audio::TPluginHost plugins_;
    // The audio path: stream reader -> decoder -> feed -> player.
    TStreamReader reader_;
    TPlaybackPath playback_;
    TFader fader_;                    // the volume's fades
    TExternalPortSender portSender_;  // external data to a LAN receiver

    TClientStatus status_;  // the working copy, published when it changes
    common::StatePublisher<TClientStatus> published_;
};

}  // namespace brivanta::client
