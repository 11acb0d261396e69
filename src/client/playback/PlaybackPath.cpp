/*
 * Wires the decoder, two silence watches, the client feed, the wave player and the fallback
 * playout into one path, and forwards their callbacks to the Events given at construction.
 * CreateDecoder must come before StartStream and Take, which use decoder_ without a check, and
 * SearchDevice makes the player and hands it to the feed. Decoded PCM arrives in Play, passes both
 * silence watches, and goes to the feed only when the player can be opened. While the fallback
 * file plays, the feed holds stream audio back. The hold is released with the file's outgoing
 * frames or with none. Close lets go of the decoder first, then the file, the player and the
 * feed's pointer to it.
 */
#include "client/playback/PlaybackPath.h"

#include <algorithm>

namespace brivanta::client {

TPlaybackPath::TPlaybackPath(common::IClock& clock, audio::TPluginHost& plugins, IClientLink& link,
                             Events events)
    : clock_(clock), events_(std::move(events)), feed_(clock, plugins, link) {
    // Both watches report through events_, which is fixed at construction.
    silence_.OnDetect = [this](audio::TSilence&, audio::TSilenceWatch mode) {
        events_.silenceDetected(mode);
    };
    outputSilence_.OnDetect = [this](audio::TSilence&, audio::TSilenceWatch mode) {
        events_.outputSilence(mode);
    };
    feed_.OnFailure = [this](const std::string& text) { events_.log(text); };
}

TPlaybackPath::~TPlaybackPath() = default;

void TPlaybackPath::CreateDecoder(std::shared_ptr<audio::msacm::IAcm> codecs) {
    decoder_ =
        std::make_unique<audio::TACM>(audio::TACM::kDecode, 44100, 2, 0, true, std::move(codecs));
    decoder_->SetBufferSize(44100);
    decoder_->SetThreshold(512);
    // The decoder hands its PCM back inside Convert, so Play runs within Take.
    decoder_->OnHaveData = [this](audio::TACM&, const uint8_t* data, uint32_t size) {
        Play(data, size);
    };
    decoder_->OnStart = [this](audio::TACM&) {
        events_.decoderStarted();
        // A started decoder resets rate control, so corrections made for an earlier stream do not
        // carry over.
        feed_.ResetRateControl();
    };
    decoder_->OnError = [this](audio::TACM&, const std::string& text) {
        events_.decoderError(text);
    };
}

bool TPlaybackPath::SearchDevice(audio::IWaveBackend& devices, int volume) {
    if (player_) {
        player_->RefreshDevices();
    } else {
        events_.log("Prepare output devices");
        player_ = std::make_unique<TWavePlayer>(devices);
        player_->OnBlockPlayed = [this](TWavePlayer& player, const uint8_t* data, int32_t size,
                                        const uint8_t* scaled) {
            // showOriginal_ is read for each block, so a change applies from the next played block
            // on.
            feed_.BlockPlayed(player, data, size, scaled, showOriginal_);
        };
        player_->SetVolume(volume);
        feed_.SetPlayer(player_.get());
    }
    // When the device is not found, the player keeps whatever it had selected before.
    const int32_t index = player_->IndexOfDevice(device_);
    if (index < 0) {
        return false;
    }
    player_->SelectDevice(index);
    return true;
}

bool TPlaybackPath::OpenPlayer() {
    if (!player_) {
        return false;
    }
    // An open player is left as it is; Open returns 0 on success.
    return player_->Active() || (player_->SelectByName(device_) && player_->Open() == 0);
}

void TPlaybackPath::ClosePlayer() {
    if (player_) {
        player_->Close();
    }
}

void TPlaybackPath::FollowDevice() {
    // The player is reopened on the chosen device, and the reopened player, being empty, is padded
    // to the target level.
    if (PlaysElsewhere()) {
        player_->Close();
        OpenPlayer();
        PadToTarget();
    }
}

bool TPlaybackPath::PlaysElsewhere() const {
    return player_ && player_->Active() && !OnDevice();
}

void TPlaybackPath::SetVolume(int volume) {
    if (player_) {
        player_->SetVolume(volume);
    }
}

double TPlaybackPath::PlayerSeconds() const {
    return player_ ? player_->Buffered() : 0.0;
}

double TPlaybackPath::Buffered() const {
    if (!fallback_.Playing()) {
        return PlayerSeconds();
    }
    // Example: target 2.6 s, 0.5 s held, last block 10 s ago: 3.1 s. Once 60 s have passed: 0.5 s.
    const bool standsIn =
        lastStreamBlock_ >= 0 && clock_.NowMs() - lastStreamBlock_ < kFallbackStandInMs;
    return feed_.HeldSeconds() + (standsIn ? feed_.Levels().Target : 0.0);
}

double TPlaybackPath::StreamSeconds() const {
    return fallback_.Playing() ? feed_.HeldSeconds() : PlayerSeconds();
}

bool TPlaybackPath::ShowLevels(double& leftDb, double& rightDb) {
    if (!player_) {
        return true;  // nothing to show or to let go of yet
    }
    if (player_->Active()) {
        player_->Poll();
    }
    leftDb = rightDb = -100;
    // Both levels read -100 while the player holds nothing, and the result is false then.
    if (PlayerSeconds() <= 0) {
        return false;
    }
    leftDb = player_->LeftLevel();
    rightDb = player_->RightLevel();
    return true;
}

bool TPlaybackPath::Stalled(int64_t now) {
    // Waiting means blocks are queued and none has finished since the previous call; playedSeen_
    // is refreshed on every call, stall or not.
    const bool waiting = player_ && player_->Active() && player_->QueuedBlocks() > 0 &&
                         player_->PlayedBlocks() == playedSeen_;
    playedSeen_ = player_ ? player_->PlayedBlocks() : 0;
    if (!waiting) {
        stallSince_ = -1;
        return false;
    }
    if (stallSince_ < 0) {
        stallSince_ = now;
    }
    if (now - stallSince_ < kDeviceStallMs) {
        return false;
    }
    // Reported once, then timed afresh, so a lasting stall is reported again only after another
    // kDeviceStallMs.
    stallSince_ = -1;
    return true;
}

bool TPlaybackPath::OnDevice() const {
    // A CurrentDevice below 0 means no device is selected, which counts as not on the chosen one.
    return player_ && player_->CurrentDevice() >= 0 &&
           player_->IndexOfDevice(device_) == player_->CurrentDevice();
}

void TPlaybackPath::PadToTarget() {
    if (!fallback_.Playing()) {
        feed_.PutInList(feed_.Levels().Target);
    }
}

TPlaybackPath::Opened TPlaybackPath::StartStream(const protocol::TStreamParams& params,
                                                 bool resuming, int bufferTenths) {
    feed_.DropDecoderUnlessContinued(*decoder_, params.format, resuming);
    feed_.ApplyBitrate(*decoder_, static_cast<int>(params.format.nSamplesPerSec),
                       params.format.nChannels, params.format.wBitsPerSample);
    const audio::TACMFormatItem* opened =
        feed_.TryToStartDecoder(*decoder_, params.format, params.driverName);
    // The buffer levels are set even when no decoder was found.
    feed_.SetBufferLevels(bufferTenths);
    if (opened == nullptr) {
        return {false, params.driverName, params.formatName};
    }
    // Current() is read only after a decoder opened.
    return {true, decoder_->DriverNameById(decoder_->Current()->DriverId),
            decoder_->Current()->Name};
}

void TPlaybackPath::Take(const protocol::TBlockHeader&, const protocol::Bytes& payload,
                         bool fresh) {
    lastStreamBlock_ = clock_.NowMs();
    if (fresh) {
        PadToTarget();
    }
    decoder_->Convert(payload.data(), payload.size());
}

void TPlaybackPath::WatchSilence(audio::TSilenceWatch mode, double seconds, double level) {
    silence_.Setup(mode, seconds, level);
}

void TPlaybackPath::WatchOutputSilence(audio::TSilenceWatch mode, double seconds, double level) {
    outputSilence_.Setup(mode, seconds, level);
}

TPlaybackPath::SilenceProgress TPlaybackPath::Silence() const {
    return {silence_.WatchMode(), silence_.TimeLimit(), silence_.Accumulated()};
}

void TPlaybackPath::Describe(TClientStatus& status) const {
    status.stateText =
        StatusText(status.state, feed_.Steering(), silence_.WatchMode() == audio::swSound);
    // The pre-fill silence still queued is no audio of the stream: the status
    // shows it apart.
    status.prefill = player_ ? player_->PrefillBuffered() : 0.0;
    // The pre-fill is taken off only when the player's seconds are the stream's; during the
    // fallback, StreamSeconds is the held audio. The result is clamped at 0.
    status.buffered =
        fallback_.Playing() ? StreamSeconds() : std::max(0.0, StreamSeconds() - status.prefill);
    status.highLevel = feed_.Levels().High;
    status.bufferTarget = feed_.Levels().Target;
    status.correction = feed_.Rate().Correction;
    status.driftPpm = feed_.DriftPpm();
    // Stretch gives 1, Cut -1, anything else 0.
    status.rebuild = feed_.Rebuild() == TRebuild::Stretch ? 1
                     : feed_.Rebuild() == TRebuild::Cut   ? -1
                                                          : 0;
    status.overflow = feed_.Overflow();
    status.correctedChunks = feed_.CorrectedChunks();
    status.droppedBytes = feed_.DroppedBytes();
}

void TPlaybackPath::Play(const uint8_t* data, uint32_t size) {
    const common::TWaveFormatEx& pcm = decoder_->PcmFormat();
    // Both watches see each decoded block, including blocks dropped below for want of a device.
    for (audio::TSilence* watch : {&silence_, &outputSilence_}) {
        watch->Process(data, static_cast<int32_t>(size), pcm.wBitsPerSample, pcm.nChannels,
                       static_cast<int>(pcm.nSamplesPerSec));
    }
    if (OpenPlayer()) {
        feed_.FeedDecoded(data, size);
    }  // else dropped: no device to play it on
}

void TPlaybackPath::SetFallbackSource(std::unique_ptr<audio::TFallbackSource> source) {
    // A playing file fades out before it is dropped; its failure is ignored because the file goes
    // either way.
    if (source == nullptr && fallback_.Playing()) {
        std::string ignored;  // the file is let go either way
        StopFallback(ignored);
    }
    fallback_.SetSource(std::move(source));
}

// The file plays only while there is a player: it needs one to start, and
// Close lets go of the file before the player.
bool TPlaybackPath::StartFallback(std::string& error) {
    if (!OpenPlayer()) {
        return true;  // nothing to play on yet: the next cycle tries again
    }
    fallback_.Start();
    // Hold comes after Start, so decoded audio is held back from the first TopUp on.
    feed_.Hold();
    return KeepFallback(error);
}

bool TPlaybackPath::KeepFallback(std::string& error) {
    // With no player open, the file stays playing and the next cycle tops it up; when TopUp fails,
    // the hold is released with nothing to cross-fade.
    if (!OpenPlayer() || fallback_.TopUp(*player_, error)) {
        return true;
    }
    feed_.ReleaseHold({});
    return false;
}

bool TPlaybackPath::ReturnToStream(std::string& error) {
    std::vector<uint8_t> outgoing;
    // When the file is not playing, nothing is read. The hold is released even when the read
    // failed; the outgoing frames are empty then.
    const bool read = !fallback_.Playing() || fallback_.Finish(*player_, outgoing, error);
    feed_.ReleaseHold(outgoing);
    return read;
}

bool TPlaybackPath::StopFallback(std::string& error) {
    const bool read = !fallback_.Playing() || fallback_.FadeOut(*player_, error);
    feed_.ReleaseHold({});
    return read;
}

void TPlaybackPath::Close() {
    // The two try blocks are separate, so a throw while closing the decoder still lets the file
    // and player go.
    try {
        if (decoder_ && decoder_->Active()) {
            decoder_->Close();
        }
        decoder_.reset();
    } catch (...) {  // shutdown goes on
    }
    try {
        // The file goes before the player, and the feed forgets the player before the player is
        // destroyed.
        fallback_.SetSource(nullptr);
        ClosePlayer();
        feed_.SetPlayer(nullptr);
        player_.reset();
    } catch (...) {  // shutdown goes on
    }
}

}  // namespace brivanta::client
