/*
 * Connects the decoder, the wave player and the feed into one playback path. CreateDecoder and
 * MakePlayer must run before StartStream, Decode or Play, because those calls use the decoder and
 * player without checking. Decoded audio reaches Play, goes through silence detection, and enters
 * the feed's list when a device is open or can be opened. Blocks the player finishes go back to
 * the feed. Close takes down the decoder and then the player, and an exception in either part does
 * not stop shutdown.
 */
#include "client/PlaybackPath.h"

namespace brivanta::client {

TPlaybackPath::TPlaybackPath(common::IClock& clock, audio::TPluginHost& plugins, IClientLink& link)
    : feed_(clock, plugins, link) {}

TPlaybackPath::~TPlaybackPath() = default;

void TPlaybackPath::CreateDecoder(std::shared_ptr<audio::msacm::IAcm> codecs,
                                  DecoderEvents events) {
    decoder_ =
        std::make_unique<audio::TACM>(audio::TACM::kDecode, 44100, 2, 0, true, std::move(codecs));
    decoder_->SetBufferSize(44100);
    decoder_->SetThreshold(512);
    // Each decoded chunk goes to Play from inside the decoder's own callback.
    decoder_->OnHaveData = [this](audio::TACM&, const uint8_t* data, uint32_t size) {
        Play(data, size);
    };
    // The event callbacks are moved into the lambdas, which then own them.
    decoder_->OnStart = [started = std::move(events.started)](audio::TACM&) { started(); };
    decoder_->OnError = [error = std::move(events.error)](audio::TACM&, const std::string& text) {
        error(text);
    };
}

TWavePlayer& TPlaybackPath::MakePlayer(audio::IWaveBackend& devices, int volume) {
    player_ = std::make_unique<TWavePlayer>(devices);
    // showOriginal_ is read at every played block, so a change applies from the next block on.
    player_->OnBlockPlayed = [this](TWavePlayer& player, const uint8_t* data, int32_t size,
                                    const uint8_t* scaled) {
        feed_.BlockPlayed(player, data, size, scaled, showOriginal_);
    };
    player_->SetVolume(volume);
    // The feed keeps a raw pointer; Close clears it before the player is destroyed.
    feed_.SetPlayer(player_.get());
    return *player_;
}

bool TPlaybackPath::OpenPlayer() {
    if (!player_) {
        return false;
    }
    // An already active player is kept as it is. Otherwise the path selects device_ by name and
    // opens it, and an Open result of 0 means success.
    return player_->Active() || (player_->SelectByName(device_) && player_->Open() == 0);
}

void TPlaybackPath::ClosePlayer() {
    if (player_) {
        player_->Close();
    }
}

double TPlaybackPath::Buffered() const {
    return player_ ? player_->Buffered() : 0.0;
}

bool TPlaybackPath::OnDevice() const {
    // The match is exact on the current device's name, and the result is false when there is no
    // player.
    return player_ && player_->DeviceName(player_->CurrentDevice()) == device_;
}

const audio::TACMFormatItem* TPlaybackPath::StartStream(const protocol::TStreamParams& params,
                                                        bool resuming, int bufferTenths) {
    // The order matters: the old decoder is dropped unless the stream continues, the bitrate is
    // applied, and then a decoder is tried. The buffer is sized in bytes last. The result is null
    // when no decoder opened.
    feed_.DropDecoderUnlessContinued(*decoder_, params.format, resuming);
    feed_.ApplyBitrate(*decoder_, static_cast<int>(params.format.nSamplesPerSec),
                       params.format.nChannels, params.format.wBitsPerSample);
    const audio::TACMFormatItem* opened =
        feed_.TryToStartDecoder(*decoder_, params.format, params.driverName);
    feed_.BufferToByte(bufferTenths);
    return opened;
}

void TPlaybackPath::Decode(const protocol::Bytes& payload) {
    decoder_->Convert(payload.data(), payload.size());
}

void TPlaybackPath::Play(const uint8_t* data, uint32_t size) {
    const common::WaveFormatEx& pcm = decoder_->PcmFormat();
    // Silence detection sees every decoded chunk, including chunks that are then dropped for lack
    // of a device.
    silence_.Process(data, static_cast<int32_t>(size), pcm.wBitsPerSample, pcm.nChannels,
                     static_cast<int>(pcm.nSamplesPerSec));
    if (OpenPlayer()) {
        feed_.SendDataToList(data, size);
    }  // else dropped: no device to play it on
}

void TPlaybackPath::Close() {
    try {
        if (decoder_ && decoder_->Active()) {
            decoder_->Close();
        }
        decoder_.reset();
    } catch (...) {  // shutdown goes on
    }
    // A separate try block lets the player still close when closing the decoder throws.
    try {
        ClosePlayer();
        feed_.SetPlayer(nullptr);
        player_.reset();
    } catch (...) {  // shutdown goes on
    }
}

}  // namespace brivanta::client
