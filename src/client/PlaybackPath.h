#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "audio/ACM.h"
#include "audio/PlugIns.h"
#include "audio/WaveDevice.h"
#include "client/ClientFeed.h"
#include "client/ClientLink.h"
#include "client/ClientStatus.h"
#include "client/Silence.h"
#include "client/WPlayer.h"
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
// It hears back only through Events.
//
// Threads: the client's loop thread only; the decoder delivers synchronously
// inside Take, and played blocks are reported inside Poll.
class TPlaybackPath {
  public:
    struct Events {
        std::function<void()> decoderStarted;
        std::function<void(const std::string&)> decoderError;
        // The silence watch found what it waited for (the mode it watched).
        std::function<void(TSilenceWatch)> silenceDetected;
        std::function<void(const std::string&)> log;
    };
    // What StartStream opened, and the codec and format texts to show.
    struct Opened {
        bool decoderFound = false;
        std::string codec;
        std::string bitrate;
    };
    // How far the silence watch has come.
    struct SilenceProgress {
        TSilenceWatch mode = swOff;
        double timeLimit = 0;
        double accumulated = 0;
    };
    // Queued blocks that play for this long without one finishing mean the
    // output device has stopped.
    static constexpr int64_t kDeviceStallMs = 2000;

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
    // Seconds the player holds; 0 without one.
    double Buffered() const;
    // Serves the player (played blocks go back to the feed) and gives the
    // meter's levels: -100 dB while it holds no audio, then false.
    bool ShowLevels(double& leftDb, double& rightDb);
    // True once queued blocks have waited kDeviceStallMs without one
    // finishing (the device stopped taking audio); called once per cycle.
    bool Stalled(int64_t now);

    // The buffer setting in tenths of a second.
    void SetBufferTenths(int tenths) { feed_.BufferToByte(tenths); }
    // Fills the player with silence up to the target level (a fresh start).
    void PadToTarget();
    // Makes decoder and player ready for an announced stream and opens its
    // decoder (kept when it already decodes the format); a decoder left from
    // another stream is dropped unless this one continues it.
    Opened StartStream(const protocol::TStreamParams& params, bool resuming, int bufferTenths);
    // One music block through the decoder to the player; a fresh stream (no
    // block played yet) is padded to the target level first.
    void Take(const protocol::TBlockHeader& header, const protocol::Bytes& payload, bool fresh);

    // Watches the decoded audio for `mode` lasting `seconds` at `level` dB;
    // swOff or 0 seconds: no watch.
    void WatchSilence(TSilenceWatch mode, double seconds, double level);
    SilenceProgress Silence() const;

    // The path's part of the status: buffer, rate control, the state's text.
    void Describe(TClientStatus& status) const;

    // Closes decoder and player and lets go of both (shutdown).
    void Close();

  private:
    // The decoder's output.
    void Play(const uint8_t* data, uint32_t size);
    bool OnDevice() const;

    const Events events_;
    TSilence silence_;
    TClientFeed feed_;
    std::unique_ptr<audio::TACM> decoder_;
    std::unique_ptr<TWavePlayer> player_;
    std::string device_;
    bool showOriginal_ = false;
    uint64_t playedSeen_ = 0;  // the player's played-block count at the last stall check
    int64_t stallSince_ = -1;  // first check with blocks queued and none finished; -1 none
};

}  // namespace brivanta::client
