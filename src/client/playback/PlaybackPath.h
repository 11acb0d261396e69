#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "audio/ACM.h"
#include "audio/PlugIns.h"
#include "audio/Silence.h"
#include "audio/WaveDevice.h"
#include "client/playback/ClientFeed.h"
#include "client/playback/FallbackPlayout.h"
#include "client/playback/WPlayer.h"
#include "client/report/ClientLink.h"
#include "client/report/ClientStatus.h"
#include "common/Clock.h"
#include "protocol/AudioProtocol.h"

namespace brivanta::client {

// The client's audio path behind the stream session: decoder -> silence
// detector -> feed (plug-ins, rate control) -> player. A whole music block goes
// in (Take); the decoder hands its PCM to the detector and straight on to the
// feed, which writes it to the player (opened on the chosen device when it is
// not), and every played block goes back to the feed for the meter and the
// audio tap. The path owns all four; the engine asks it to search the device,
// to start a stream, to watch for silence, and reads its state for the status.
// It hears back only through Events. While the fallback file plays (the
// engine's TFallbackPlay says when), the file goes straight to the player and
// the decoded stream is held back in the feed until its buffer is rebuilt.
//
// Threads: the client's loop thread only; the decoder delivers synchronously
// inside Take, and played blocks are reported inside Poll.
class TPlaybackPath {
  public:
    struct Events {
        std::function<void()> decoderStarted;
        std::function<void(const std::string&)> decoderError;
        // The silence watch found what it waited for (the mode it watched).
        std::function<void(audio::TSilenceWatch)> silenceDetected;
        std::function<void(const std::string&)> log;
        // The alarm's silence watch found what it waited for.
        std::function<void(audio::TSilenceWatch)> outputSilence;
    };
    // What StartStream opened, and the codec and format texts to show.
    struct Opened {
        bool decoderFound = false;
        std::string codec;
        std::string bitrate;
    };
    // How far the silence watch has come.
    struct SilenceProgress {
        audio::TSilenceWatch mode = audio::swOff;
        double timeLimit = 0;
        double accumulated = 0;
    };
    // Queued blocks that play for this long without one finishing mean the
    // output device has stopped.
    static constexpr int64_t kDeviceStallMs = 2000;
    // How long after the stream's last block the fallback file stands in for
    // the stream's target (see Buffered).
    static constexpr int64_t kFallbackStandInMs = 60000;

    TPlaybackPath(common::IClock& clock, audio::TPluginHost& plugins, IClientLink& link,
                  Events events);
    ~TPlaybackPath();
    TPlaybackPath(const TPlaybackPath&) = delete;
    TPlaybackPath& operator=(const TPlaybackPath&) = delete;

    void CreateDecoder(std::shared_ptr<audio::msacm::IAcm> codecs);

    // The output device the settings name, and whether played blocks are
    // measured before the volume (the meter shows the original level).
    void SetDevice(const std::string& name) { device_ = name; }
    const std::string& Device() const { return device_; }
    void SetShowOriginalLevel(bool original) { showOriginal_ = original; }
    // Looks for the device: the player is made on the first search, its
    // device list refreshed on later ones. True when the device is there; it
    // is then selected.
    bool SearchDevice(audio::IWaveBackend& devices, int volume);
    // Opens the player on the chosen device unless it is open; false when it
    // cannot be.
    bool OpenPlayer();
    void ClosePlayer();
    // Moves playback to the chosen device when the player plays elsewhere.
    void FollowDevice();
    // The player is open on another device than the chosen one.
    bool PlaysElsewhere() const;
    void SetVolume(int volume);
    // The seconds of the stream the client holds, as the stream policy
    // reckons with them: what the player holds. While the fallback file
    // plays, the audio held back, plus the target for kFallbackStandInMs
    // after the stream's last block: the file stands in for the target as the
    // silence of a fresh start's padding would. The player does not run dry,
    // so the policy retries and resumes as for a client that still plays
    // (and a fresh stream never trips the low-buffer reconnect while it is
    // rebuilt); after that it backs off as usual, so that a long outage does
    // not fill the log with attempts.
    double Buffered() const;
    // The stream's audio the client holds: in the player, or held back while
    // the fallback file plays.
    double StreamSeconds() const;
    // Serves the player (played blocks go back to the feed) and gives the
    // meter's levels: -100 dB while it holds no audio, then false.
    bool ShowLevels(double& leftDb, double& rightDb);
    // True once queued blocks have waited kDeviceStallMs without one
    // finishing (the device stopped taking audio); called once per cycle.
    bool Stalled(int64_t now);

    // The buffer setting in tenths of a second.
    void SetBufferTenths(int tenths) { feed_.SetBufferLevels(tenths); }
    double TargetSeconds() const { return feed_.Levels().Target; }
    // Fills the player with silence up to the target level (a fresh start);
    // nothing while the fallback file plays, which stands in for it.
    void PadToTarget();
    // Makes decoder and player ready for an announced stream and opens its
    // decoder (kept when it already decodes the format); a decoder left from
    // another stream is dropped unless this one continues it.
    Opened StartStream(const protocol::TStreamParams& params, bool resuming, int bufferTenths);
    // One music block through the decoder to the player; a fresh stream (no
    // block played yet) is padded to the target level first.
    void Take(const protocol::TBlockHeader& header, const protocol::Bytes& payload, bool fresh);

    // The stream goes on from another server (another numbering): the
    // drift against its clock is estimated afresh.
    void ServerChanged() { feed_.RestartDriftEstimate(); }

    // Watches the decoded audio for `mode` lasting `seconds` at `level` dB;
    // audio::swOff or 0 seconds: no watch.
    void WatchSilence(audio::TSilenceWatch mode, double seconds, double level);
    SilenceProgress Silence() const;
    // The alarm's own watch of the decoded audio, beside the one above:
    // `mode` lasting `seconds` at `level` dB; 0 seconds: no watch.
    void WatchOutputSilence(audio::TSilenceWatch mode, double seconds, double level);

    // When the stream's last music block came; -1 never.
    int64_t LastStreamBlock() const { return lastStreamBlock_; }

    // The fallback file: the open file to play while the stream is down;
    // null lets go of it (one that plays is stopped first, see StopFallback).
    void SetFallbackSource(std::unique_ptr<audio::TFallbackSource> source);
    bool HasFallbackSource() const { return fallback_.HasSource(); }
    bool FallbackPlaying() const { return fallback_.Playing(); }
    // The file plays from the end of what the player holds, fading in, and
    // decoded stream audio is held back. False with the reason when the file
    // cannot play in the player's format (the file is let go then).
    bool StartFallback(std::string& error);
    // Once per cycle while the file plays: keeps it ahead of the device.
    // False with the reason when the file failed: it is let go, the fallback
    // has ended and the held audio has gone on, faded in.
    bool KeepFallback(std::string& error);
    // Back to the stream: the held audio goes on, its first frames
    // cross-faded from the file. False with the reason when the file failed
    // at the last (let go; the stream fades in from silence).
    bool ReturnToStream(std::string& error);
    // The file fades out and the held audio goes on, faded in. False with
    // the reason when the file failed at the last (let go).
    bool StopFallback(std::string& error);
    // The stream audio held back has reached the target.
    bool StreamRebuilt() const { return feed_.HoldFull(); }

    // The path's part of the status: buffer, rate control, the state's text.
    void Describe(TClientStatus& status) const;

    // Closes decoder and player and lets go of both (shutdown).
    void Close();

  private:
    // The decoder's output.
    void Play(const uint8_t* data, uint32_t size);
    bool OnDevice() const;
    double PlayerSeconds() const;

    common::IClock& clock_;
    const Events events_;
    audio::TSilence silence_;        // interactive mode's (TBreakWatch)
    audio::TSilence outputSilence_;  // the alarm's (TAlarmWatch)
    TClientFeed feed_;
    std::unique_ptr<audio::TACM> decoder_;
    std::unique_ptr<TWavePlayer> player_;
    std::string device_;
    bool showOriginal_ = false;
    uint64_t playedSeen_ = 0;  // the player's played-block count at the last stall check
    int64_t stallSince_ = -1;  // first check with blocks queued and none finished; -1 none
    int64_t lastStreamBlock_ = -1;
    TFallbackPlayout fallback_;
};

}  // namespace brivanta::client
