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
#include "client/Silence.h"
#include "client/WPlayer.h"
#include "common/Clock.h"
#include "protocol/AudioProtocol.h"

namespace brivanta::client {

// The client's audio path behind the stream reader: decoder -> silence
// detector -> feed (plug-ins, rate control) -> player. A music payload goes
// in; the decoder hands its PCM to the detector and straight on to the feed,
// which writes it to the player (opened on the chosen device when it is not),
// and every played block goes back to the feed for the meter and the audio
// tap. The engine only hears of the decoder's start
// and errors.
//
// Threads: the client's loop thread only; the decoder delivers synchronously
// inside Decode, and played blocks are reported inside the player's poll.
class TPlaybackPath {
  public:
    struct DecoderEvents {
        std::function<void()> started;
        std::function<void(const std::string&)> error;
    };

    TPlaybackPath(common::IClock& clock, audio::TPluginHost& plugins, IClientLink& link);
    ~TPlaybackPath();
    TPlaybackPath(const TPlaybackPath&) = delete;
    TPlaybackPath& operator=(const TPlaybackPath&) = delete;

    void CreateDecoder(std::shared_ptr<audio::msacm::IAcm> codecs, DecoderEvents events);
    // Made on the first device search; null before.
    TWavePlayer* Player() { return player_.get(); }
    const TWavePlayer* Player() const { return player_.get(); }
    TWavePlayer& MakePlayer(audio::IWaveBackend& devices, int volume);
    // The output device the settings name, and whether played blocks are
    // measured before the volume (the meter shows the original level).
    void SetDevice(const std::string& name) { device_ = name; }
    void SetShowOriginalLevel(bool original) { showOriginal_ = original; }
    // Opens the player on the chosen device unless it is open; false when it
    // cannot be.
    bool OpenPlayer();
    void ClosePlayer();
    // Seconds the player holds; 0 without one.
    double Buffered() const;
    // The player plays on the chosen device.
    bool OnDevice() const;

    // Makes decoder and player ready for an announced stream and opens its
    // decoder (kept when it already decodes the format); a decoder left from
    // another stream is dropped unless this one continues it. The format
    // opened, or null.
    const audio::TACMFormatItem* StartStream(const protocol::TStreamParams& params, bool resuming,
                                             int bufferTenths);
    // One music payload through the decoder to the player.
    void Decode(const protocol::Bytes& payload);

    audio::TACM& Decoder() { return *decoder_; }
    TClientFeed& Feed() { return feed_; }
    TSilence& Silence() { return silence_; }
    const TSilence& Silence() const { return silence_; }
    const TClientFeed& Feed() const { return feed_; }

    // Closes decoder and player and lets go of both (shutdown).
    void Close();

  private:
    // The decoder's output.
    void Play(const uint8_t* data, uint32_t size);

    TSilence silence_;
    TClientFeed feed_;
    std::unique_ptr<audio::TACM> decoder_;
    std::unique_ptr<TWavePlayer> player_;
    std::string device_;
    bool showOriginal_ = false;
};

}  // namespace brivanta::client
