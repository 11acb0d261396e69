/*
 * Carries decoded audio from the ACM decoder to the wave player through a row of stages: plug-ins,
 * hold-back, steering, cutting, stretching and play. FeedDecoded runs whole units through the row
 * and then steps the slow rate correction unless a hold or rebuild is in force. The level is kept
 * near the target by one of three exclusive means: a per-chunk resampling correction, a stretch
 * that adds audio, or a cutter that drops blocks. The overflow gate discards input above Overflow.
 * While holding, audio collects in held_, and ReleaseHold cross-fades it back in.
 */
#include "client/playback/ClientFeed.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <new>
#include <utility>

#include "client/playback/CrossFade.h"

namespace brivanta::client {

namespace {

bool SameStream(const audio::TACMFormatItem& item, const common::TWaveFormatEx& format) {
    const common::TWaveFormatEx current = item.Description();
    return current.wFormatTag == format.wFormatTag && current.nChannels == format.nChannels &&
           current.nSamplesPerSec == format.nSamplesPerSec &&
           current.nAvgBytesPerSec == format.nAvgBytesPerSec;
}

// The first candidate that opens, of those whose driver name equals `driver`
// (sameDriver) or differs from it.
const audio::TACMFormatItem* OpenFirst(audio::TACM& acm,
                                       const std::vector<const audio::TACMFormatItem*>& candidates,
                                       const std::string& driver, bool sameDriver) {
    for (const audio::TACMFormatItem* item : candidates) {
        if ((acm.DriverNameById(item->DriverId) == driver) == sameDriver && acm.Open(*item) == 0) {
            return acm.Current();
        }
    }
    return nullptr;
}

}  // namespace

TClientFeed::TClientFeed(common::IClock& clock, audio::TPluginHost& plugins, IClientLink& link)
    : clock_(clock), plugins_(plugins), link_(link) {
    // Order matters: the cutter sees blocks after steering has decided, and AddStageBeforePlayer
    // inserts just before playStage_.
    for (Stage* stage :
         {&pluginStage_, &holdStage_, &steerStage_, &cutStage_, &stretchStage_, &playStage_}) {
        row_.Append(*stage);
    }
}

void TClientFeed::AddStageBeforePlayer(audio::IAudioStage& stage) {
    row_.InsertBefore(playStage_, stage);
}

void TClientFeed::ApplyBitrate(audio::TACM& acm, int samplesPerSec, int channels,
                               int bitsPerSample) {
    // Anything but mono becomes stereo and anything but 8-bit becomes 16-bit, so a 24-bit request
    // plays as 16-bit.
    channels = channels == 1 ? 1 : 2;
    bitsPerSample = bitsPerSample == 8 ? 8 : 16;
    // The format is set before Enumerate and again after Close, so these are the last values set
    // before the next open.
    if (acm.SamplesPerSec() != samplesPerSec || acm.Channels() != channels ||
        acm.BitsPerSample() != bitsPerSample) {
        acm.SetSamplesPerSec(samplesPerSec);
        acm.SetChannels(channels);
        acm.SetBitsPerSample(bitsPerSample);
        acm.Enumerate();
        if (acm.Active()) {
            acm.Close();
        }
        acm.SetSamplesPerSec(samplesPerSec);
        acm.SetChannels(channels);
        acm.SetBitsPerSample(bitsPerSample);
    }
    if (player_ == nullptr) {
        return;
    }
    if (player_->SamplesPerSec != samplesPerSec || player_->Channels != channels ||
        player_->BitsPerSample != bitsPerSample) {
        frames_.clear();  // a partial frame of the old format
        held_.clear();    // and audio held back in it
        player_->SamplesPerSec = samplesPerSec;
        player_->Channels = static_cast<uint8_t>(channels);
        player_->BitsPerSample = static_cast<uint8_t>(bitsPerSample);
        // An open player is reopened to take the new format; a closed one takes it when next
        // opened.
        if (player_->Active()) {
            player_->Close();
            player_->Open();
        }
    }
}

void TClientFeed::DropDecoderUnlessContinued(audio::TACM& acm, const common::TWaveFormatEx& format,
                                             bool resuming) {
    // The decoder is kept only when resuming the same stream; otherwise it closes and everything
    // queued for the old stream is dropped.
    if (!acm.Active() ||
        (resuming && acm.Current() != nullptr && SameStream(*acm.Current(), format))) {
        return;
    }
    // Both handlers are detached for the Close and restored when the scope ends, even on an
    // exception, so no event raised during Close reaches them.
    struct SilencedEvents {
        audio::TACM& acm;
        audio::TACM::TDataEvent onData = std::exchange(acm.OnHaveData, nullptr);
        audio::TACM::TErrorEvent onError = std::exchange(acm.OnError, nullptr);
        ~SilencedEvents() {
            acm.OnHaveData = std::move(onData);
            acm.OnError = std::move(onError);
        }
    } silenced{acm};
    acm.Close();
    DropPending();
}

const audio::TACMFormatItem* TClientFeed::TryToStartDecoder(audio::TACM& acm,
                                                            const common::TWaveFormatEx& format,
                                                            const std::string& driver) {
    if (acm.Active() && acm.Current() != nullptr && SameStream(*acm.Current(), format)) {
        return acm.Current();  // a reconnect to the same stream keeps decoding undisturbed
    }
    if (acm.Active()) {
        acm.Close();
    }
    const auto candidates = acm.FindFormats(format);
    // There are four attempts, in order: OpenDriver on with the named driver, then with others,
    // then the same two with OpenDriver off. The first candidate that opens wins.
    for (const bool ownDriver : {true, false}) {
        acm.OpenDriver = ownDriver;
        for (const bool sameDriver : {true, false}) {
            if (const auto* opened = OpenFirst(acm, candidates, driver, sameDriver)) {
                return opened;
            }
        }
    }
    return nullptr;
}

void TClientFeed::PutInList(double seconds) {
    if (player_ == nullptr) {
        return;
    }
    if (!player_->Active() && player_->Open() != 0) {
        return;
    }
    drift_.ForgetQueue();  // the silence is no audio of the server's
    // Silence is 128 for unsigned 8-bit and 0 for 16-bit; whole blocks are written, so the level
    // may pass `seconds` by up to one block.
    const std::vector<uint8_t> silence(kSilenceBlock, player_->BitsPerSample == 8 ? 128 : 0);
    while (player_->Buffered() < seconds) {
        if (!player_->WritePrefill(silence.data(), kSilenceBlock)) {
            return;  // a refused block would never raise the level
        }
    }
}

void TClientFeed::ResetRateControl() {
    DropPending();
    // Clearing lastFeed_ to now makes the next correction step's dt start from this reset.
    rate_ = TRateState{};
    overflow_ = false;
    lastFeed_ = clock_.NowMs();
}

void TClientFeed::DropPending() {
    frames_.clear();
    watch_.Reset();
    cutter_.Reset();
    stretch_.Discard();
}

common::TWaveFormatEx TClientFeed::PlayerFormat() const {
    // Needs player_ set; a negative sample rate becomes 0 instead of wrapping in the unsigned
    // field.
    return common::MakePcmFormat(static_cast<uint32_t>(std::max(player_->SamplesPerSec, 0)),
                                 player_->Channels, player_->BitsPerSample);
}

TRebuild TClientFeed::Rebuild() const {
    // A stretch in progress takes precedence over a cut when both report active.
    return stretch_.Active()  ? TRebuild::Stretch
           : cutter_.Active() ? TRebuild::Cut
                              : TRebuild::None;
}

int TClientFeed::Steering() const {
    switch (Rebuild()) {
        case TRebuild::Stretch:
            return 1;
        case TRebuild::Cut:
            return -1;
        case TRebuild::None:
            break;
    }
    // Without a rebuild, only the sign of the slow correction is reported.
    return rate_.Correction > 0 ? 1 : rate_.Correction < 0 ? -1 : 0;
}

void TClientFeed::Fail(const std::string& text) {
    if (OnFailure) {
        OnFailure(text);
    }
}

bool TClientFeed::OverflowGate(double buffered, int64_t now) {
    // Above Overflow, the correction is reset and the latch set; the latch keeps dropping input
    // until the level is at most Target + 0.1 s.
    if (buffered > levels_.Overflow) {
        rate_ = TRateState{};
        overflow_ = true;
        return true;
    }
    if (buffered > levels_.Target + 0.1 && overflow_) {
        return true;
    }
    // The latch clears on the first pass at or below that mark. Only if the level there still
    // reaches High, with no rebuild running, does the cutter take over.
    if (std::exchange(overflow_, false) && buffered >= levels_.High && !Rebuilding()) {
        cutter_.Start(now);  // the rest of the way down, in place of the slow correction
    }
    return false;
}

void TClientFeed::WriteChunk(const uint8_t* chunk, int32_t length) {
    const int channels = player_->Channels;
    const int bits = player_->BitsPerSample;
    // The chunk is resampled to CorrectedLength bytes. With a zero length, a failed resample or no
    // memory, it is written unchanged and noted with equal in and out.
    if (rate_.Correction != 0) {
        const int32_t outLength = CorrectedLength(length, rate_.Correction, channels, bits);
        if (outLength > 0) {
            try {
                resampled_.resize(static_cast<size_t>(outLength));
                const bool done =
                    bits == 16
                        ? ResampleChunk16(resampled_.data(), chunk, length, outLength, channels)
                        : ResampleChunk8(resampled_.data(), chunk, length, outLength, channels);
                if (done) {
                    ++correctedChunks_;
                    player_->Write(resampled_.data(), outLength);
                    NoteChunk(length, outLength);
                    return;
                }
            } catch (const std::bad_alloc&) {  // written unchanged below
            }
        }
    }
    player_->Write(chunk, length);
    NoteChunk(length, length);
}

// The slow correction's chunks tell the drift; a rebuild's do not.
void TClientFeed::NoteChunk(int32_t inBytes, int32_t outBytes) {
    const int frameBytes = player_->Channels * player_->BitsPerSample / 8;
    // The queue in frames is the buffered seconds times the sample rate, truncated.
    const auto queued = static_cast<int64_t>(player_->Buffered() * player_->SamplesPerSec);
    // A zero frame size would divide by zero below, so such chunks are skipped like a rebuild's.
    if (Rebuilding() || frameBytes == 0) {
        drift_.Skip(queued);
    } else {
        drift_.Chunk(inBytes / frameBytes, outBytes / frameBytes, queued, player_->SamplesPerSec);
    }
}

void TClientFeed::FeedDecoded(const uint8_t* data, uint32_t size) {
    if (player_ == nullptr || data == nullptr) {
        return;
    }
    const int64_t now = clock_.NowMs();
    // A lastFeed_ of 0 means nothing was fed yet, so the first dt is 0.
    if (lastFeed_ == 0) {
        lastFeed_ = now;
    }
    // 16-bit audio goes through the plug-ins, which take 4-byte units (a
    // stereo frame, two mono frames).
    const size_t unit = player_->BitsPerSample == 16 ? kPluginUnit : player_->Channels;
    frames_.insert(frames_.end(), data, data + size);
    // Only whole units go down the row; the remainder stays at the front of frames_ for the next
    // call. For example, 10 bytes with a 4-byte unit run 8 and keep 2.
    auto whole = static_cast<uint32_t>(frames_.size() / unit * unit);
    // The stages receive only data and size, so this call's time reaches them through passNow_.
    passNow_ = now;
    row_.Run(frames_.data(), whole);
    frames_.erase(frames_.begin(), frames_.begin() + whole);
    if (holding_) {
        return;  // nothing reached the player: nothing to steer
    }
    const int64_t dt = now - lastFeed_;
    lastFeed_ = now;
    // The correction stays zero during a rebuild, so the two never steer at once.
    if (Rebuilding()) {
        rate_ = TRateState{};  // the rebuild does the steering meanwhile
    } else {
        StepCorrection(rate_, player_->Buffered(), dt, levels_);
    }
}

void TClientFeed::RunPlugins(uint8_t* data, uint32_t& size, const Next& next) {
    if (player_->BitsPerSample == 16) {
        // Only 16-bit audio goes through the plug-ins; 8-bit passes on untouched.
        plugins_.ProcessPlugins(data, size);
    }
    next(data, size);
}

void TClientFeed::HoldBack(uint8_t* data, uint32_t& size, const Next& next) {
    if (holding_) {
        // While holding, audio stops here: no later stage and no player sees it.
        KeepHeld(data, size);
        return;
    }
    next(data, size);
}

void TClientFeed::Steer(uint8_t* data, uint32_t& size, const Next& next) {
    SteerRebuild(player_->Buffered(), passNow_);
    next(data, size);
}

void TClientFeed::SteerRebuild(double buffered, int64_t now) {
    // A stretch ends once the level reaches the target and a cut once it falls to it; only then
    // may the watch pick a new rebuild.
    if (stretch_.Active() && buffered >= levels_.Target) {
        FinishStretch();
    }
    if (cutter_.Active() && buffered <= levels_.Target) {
        cutter_.Stop();
    }
    if (Rebuilding()) {
        return;
    }
    switch (watch_.Observe(now, buffered, levels_)) {
        case TRebuild::Stretch:
            try {
                // The stretch length comes from the missing seconds; a failed start leaves no
                // stretch, and the audio plays on unstretched.
                stretch_.Start(PlayerFormat(), StretchFor(levels_.Target - buffered, levels_));
            } catch (const std::exception& error) {
                stretch_.Discard();
                Fail(std::string("Buffer not rebuilt: ") + error.what());
            }
            break;
        case TRebuild::Cut:
            cutter_.Start(now);
            break;
        case TRebuild::None:
            break;
    }
}

void TClientFeed::Cut(uint8_t* data, uint32_t& size, const Next& next) {
    if (!cutter_.Pass(data, size, PlayerFormat(), passNow_)) {
        // A cut block counts towards droppedBytes_ and goes no further.
        droppedBytes_ += size;
        return;
    }
    next(data, size);
}

void TClientFeed::Stretch(uint8_t* data, uint32_t& size, const Next& next) {
    if (stretch_.Active()) {
        try {
            stretched_.clear();
            // The stretched output replaces the block for the rest of the row; stretched_ is
            // cleared, not freed, so its capacity is reused.
            stretch_.Process(data, size, stretched_);
            auto length = static_cast<uint32_t>(stretched_.size());
            next(stretched_.data(), length);
            return;
        } catch (const std::exception& error) {
            stretch_.Discard();  // this block goes on as it came
            Fail(std::string("Buffer rebuild ended: ") + error.what());
        }
    }
    next(data, size);
}

void TClientFeed::FinishStretch() {
    try {
        stretched_.clear();
        stretch_.Finish(stretched_);
        auto length = static_cast<uint32_t>(stretched_.size());
        // The stretcher's remaining output enters at the play stage, so it is neither cut nor
        // stretched again.
        row_.RunFrom(playStage_, stretched_.data(), length);
    } catch (const std::exception& error) {
        stretch_.Discard();
        Fail(std::string("Buffer rebuild ended: ") + error.what());
    }
}

// The overflow gate and the chunks for audio on its way to the player.
void TClientFeed::Play(uint8_t* data, uint32_t& size, const Next&) {
    uint32_t offset = 0;
    while (offset < size) {
        // The gate is checked before each chunk, so a block may be written in part and the rest
        // dropped.
        if (OverflowGate(player_->Buffered(), passNow_)) {
            droppedBytes_ += size - offset;
            break;
        }
        const int32_t length = ChunkLength(static_cast<int32_t>(size - offset));
        WriteChunk(data + offset, length);
        offset += static_cast<uint32_t>(length);
    }
}

void TClientFeed::BlockPlayed(TWavePlayer& player, const uint8_t* data, int32_t size,
                              const uint8_t* scaled, bool showOriginal) {
    // Levels are read from the decoded block before any rescan. The scaled copy is measured
    // afterwards only for the display, and the tap always carries the unscaled data and levels.
    player.MeasurePeaks(data, size, true);
    const double left = player.LeftLevel();
    const double right = player.RightLevel();
    if (!showOriginal) {
        player.MeasurePeaks(scaled, size, true);
    }
    if (link_.HasPeers()) {
        const auto tap = BuildAudioTap(player.SamplesPerSec, player.Channels, player.BitsPerSample,
                                       left, right, data, size);
        link_.BroadcastData(0, 0, tap.data(), tap.size());
    }
}

size_t TClientFeed::HoldBytes() const {
    const common::TWaveFormatEx format = PlayerFormat();
    // Example: Target 2.0 s at 44100 Hz stereo 16-bit gives 88200 frames times 4 = 352800 bytes.
    return static_cast<size_t>(std::llround(levels_.Target * format.nSamplesPerSec)) *
           format.nBlockAlign;
}

bool TClientFeed::HoldFull() const {
    // An empty hold is never full, even when the target works out to zero bytes.
    return player_ != nullptr && !held_.empty() && held_.size() >= HoldBytes();
}

double TClientFeed::HeldSeconds() const {
    if (player_ == nullptr) {
        return 0.0;
    }
    const uint32_t bytesPerSecond = PlayerFormat().nAvgBytesPerSec;
    return bytesPerSecond == 0 ? 0.0 : static_cast<double>(held_.size()) / bytesPerSecond;
}

void TClientFeed::KeepHeld(const uint8_t* data, uint32_t size) {
    held_.insert(held_.end(), data, data + size);
    const size_t limit = HoldBytes();
    if (held_.size() > limit) {  // both whole frames, so is the excess
        // The oldest audio is dropped, so the hold keeps the newest Target seconds.
        const size_t excess = held_.size() - limit;
        held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(excess));
        droppedBytes_ += excess;
    }
}

void TClientFeed::ReleaseHold(const std::vector<uint8_t>& outgoing) {
    holding_ = false;
    drift_.ForgetQueue();  // the fallback file was written meanwhile
    std::vector<uint8_t> held = std::exchange(held_, {});
    if (player_ == nullptr || held.empty()) {
        return;
    }
    if (player_->BitsPerSample == 16) {
        const size_t frameBytes = 2u * player_->Channels;
        // With outgoing audio, the fade length is bounded by that audio and by the held audio.
        // Without it, the fade spans CrossFadeFrames, mixed against no outgoing source.
        const size_t available = outgoing.empty() ? CrossFadeFrames(player_->SamplesPerSec)
                                                  : outgoing.size() / frameBytes;
        const size_t frames = std::min(held.size() / frameBytes, available);
        // Mixed in place: the held audio is both an input and the output.
        TCrossFade(frames, player_->Channels)
            .Mix(outgoing.empty() ? nullptr : outgoing.data(), held.data(), held.data(), frames);
    }
    // A rebuild or a correction from before the hold has nothing to go on;
    // the partial frame in frames_ stays: it begins the audio that follows.
    const int64_t now = clock_.NowMs();
    watch_.Reset();
    cutter_.Reset();
    stretch_.Discard();
    // Correction, overflow latch and both timestamps restart together, so the first dt after the
    // release is measured from now.
    rate_ = TRateState{};
    overflow_ = false;
    lastFeed_ = now;
    passNow_ = now;
    auto size = static_cast<uint32_t>(held.size());
    // The held audio already passed the plug-ins, so it re-enters at the freshly reset cut stage
    // and goes on to the player.
    row_.RunFrom(cutStage_, held.data(), size);
}

}  // namespace brivanta::client
