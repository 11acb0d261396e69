#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audio/ACM.h"
#include "audio/PlugIns.h"
#include "audio/StageRow.h"
#include "client/playback/BlockCutter.h"
#include "client/playback/DeviationWatch.h"
#include "client/playback/DriftEstimate.h"
#include "client/playback/RateControl.h"
#include "client/playback/TempoStretch.h"
#include "client/playback/WPlayer.h"
#include "client/report/ClientLink.h"
#include "common/Clock.h"
#include "common/WaveFormat.h"

namespace brivanta::client {

// The client's audio path from decoded PCM to the player and back out to the
// linked programs: it matches the decoder and the player to the announced
// stream, opens the decoder, pre-fills silence, writes decoded audio in
// chunks and steers the queued amount towards the target level by stretching
// or shrinking chunks by whole frames. A queue that a reconnect or a burst
// left far from the target is rebuilt faster: a thin one by a time-stretch
// without a change of pitch, an overfull one by cutting whole decoded blocks
// before they reach the player.
//
// Decoded audio runs through a row of stages, assembled in the constructor:
// plug-ins -> hold (while the fallback plays) -> steering (starts and ends
// rebuilds) -> cutter -> stretch -> player writer (overflow gate, chunks,
// rate correction).
//
// Threads: everything runs on the client's loop thread, inside the block
// reader (the decoder delivers synchronously) and inside the player poll.
class TClientFeed {
  public:
    TClientFeed(common::IClock& clock, audio::TPluginHost& plugins, IClientLink& link);
    // The row holds the feed's own stages: a copy would run the original's.
    TClientFeed(const TClientFeed&) = delete;
    TClientFeed& operator=(const TClientFeed&) = delete;

    // The player the feed writes to; null until the client has created it.
    void SetPlayer(TWavePlayer* player) { player_ = player; }

    // Sets the PCM format of decoder and player for the announced stream
    // (channels other than 1 become 2, widths other than 8 become 16). An open
    // player that changes format is reopened and loses its queue.
    void ApplyBitrate(audio::TACM& acm, int samplesPerSec, int channels, int bitsPerSample);
    // Closes the open decoder without playing or reporting what it still
    // holds, unless the stream to come continues the one it decodes (the
    // client resumes and the format is the same): old bytes spliced into a new
    // stream would be heard as a burst or a click.
    void DropDecoderUnlessContinued(audio::TACM& acm, const common::TWaveFormatEx& format,
                                    bool resuming);
    // Opens a decoder for the announced format, or keeps the open one when it
    // already decodes that format; the announced driver is preferred. The
    // format opened, or null.
    const audio::TACMFormatItem* TryToStartDecoder(audio::TACM& acm,
                                                   const common::TWaveFormatEx& format,
                                                   const std::string& driver);
    // Derives the four levels from the buffer setting in tenths of a second.
    void SetBufferLevels(int tenths) { levels_ = client::BufferLevelsFor(tenths); }
    // Queues silence until the player holds `seconds`; ends when the player
    // cannot be opened or refuses a block.
    void PutInList(double seconds);
    // A decoder stream has opened: the rate control and any rebuild start
    // afresh and a partial frame left from the previous stream is dropped.
    void ResetRateControl();
    // One block of decoded PCM through the row, then the rate correction's
    // step. Only whole frames go on: a partial frame at the end of a block
    // waits for the rest in the next one.
    void FeedDecoded(const uint8_t* data, uint32_t size);
    // Puts a stage into the row just before the player writer: it sees the
    // audio on its way to the player, after the rebuilds. The caller keeps
    // it alive as long as the feed.
    void AddStageBeforePlayer(audio::IAudioStage& stage);
    // A played block: measures its levels for the meter (before the volume
    // when showOriginal) and sends the audio tap to the linked programs.
    void BlockPlayed(TWavePlayer& player, const uint8_t* data, int32_t size, const uint8_t* scaled,
                     bool showOriginal);

    // While the fallback file plays, decoded audio is held back from the
    // player, after the plug-ins: the newest Target seconds of it, so that
    // the stream comes back with its buffer rebuilt, and a backlog that came
    // in a burst is not heard late. What the hold lets go of counts as dropped.
    void Hold() { holding_ = true; }
    // The held audio has reached the target.
    bool HoldFull() const;
    double HeldSeconds() const;
    // Ends the hold: the held audio goes on to the player, its first frames
    // cross-faded from `outgoing` (the fallback's next PCM in the player's
    // format; empty: faded in from silence), and the steering starts afresh
    // from the level that makes.
    void ReleaseHold(const std::vector<uint8_t>& outgoing);

    const TBufferLevels& Levels() const { return levels_; }
    const TRateState& Rate() const { return rate_; }
    // The rebuild under way, if any.
    TRebuild Rebuild() const;
    // Where the queue is being steered: 1 up (a rebuild's stretch or a
    // positive correction step), -1 down (a cut or a negative step), 0 not.
    int Steering() const;
    bool Overflow() const { return overflow_; }
    int64_t LastFeed() const { return lastFeed_; }
    // Chunks written resampled and bytes dropped (by the overflow gate and by
    // cuts) since the start, for the status line and tests.
    uint64_t CorrectedChunks() const { return correctedChunks_; }
    uint64_t DroppedBytes() const { return droppedBytes_; }
    // The server's clock against the output device, in ppm (TDriftEstimate).
    std::optional<double> DriftPpm() const { return drift_.Ppm(); }
    // The stream comes from another server: its clock is estimated afresh.
    void RestartDriftEstimate() { drift_.Restart(); }

    // Where a failure that the feed survives is reported (a log line).
    std::function<void(const std::string&)> OnFailure;

  private:
    static constexpr int32_t kSilenceBlock = 4096;
    static constexpr size_t kPluginUnit = 4;

    using Next = audio::IAudioStage::Next;
    // A stage of the row: one of the feed's steps below.
    class Stage final : public audio::IAudioStage {
      public:
        using Step = void (TClientFeed::*)(uint8_t* data, uint32_t& size, const Next& next);
        Stage(TClientFeed& feed, Step step) : feed_(feed), step_(step) {}
        void Process(uint8_t* data, uint32_t& size, const Next& next) override {
            (feed_.*step_)(data, size, next);
        }

      private:
        TClientFeed& feed_;
        const Step step_;
    };

    // The row's steps, in its order.
    void RunPlugins(uint8_t* data, uint32_t& size, const Next& next);
    void HoldBack(uint8_t* data, uint32_t& size, const Next& next);
    void Steer(uint8_t* data, uint32_t& size, const Next& next);
    void Cut(uint8_t* data, uint32_t& size, const Next& next);
    void Stretch(uint8_t* data, uint32_t& size, const Next& next);
    void Play(uint8_t* data, uint32_t& size, const Next& next);

    // True when the rest of the block is to be dropped. The gate lets go at
    // target + 0.1 s, above the slow correction's band: a burst taken at once
    // drains to there, and a cut takes it on down to the target, which the
    // slow correction would need a minute or more for.
    bool OverflowGate(double buffered, int64_t now);
    // Ends a rebuild that has reached the target, or starts one that is due.
    void SteerRebuild(double buffered, int64_t now);
    bool Rebuilding() const { return Rebuild() != TRebuild::None; }
    void FinishStretch();
    // Keeps whole frames back from the player, the newest HoldBytes of them.
    void KeepHeld(const uint8_t* data, uint32_t size);
    // The whole frames of Target seconds in the player's format.
    size_t HoldBytes() const;
    void WriteChunk(const uint8_t* chunk, int32_t length);
    void NoteChunk(int32_t inBytes, int32_t outBytes);
    common::TWaveFormatEx PlayerFormat() const;
    // Drops what waits for the player: a partial frame, a pending rebuild.
    void DropPending();
    void Fail(const std::string& text);

    common::IClock& clock_;
    audio::TPluginHost& plugins_;
    IClientLink& link_;
    TWavePlayer* player_ = nullptr;

    TBufferLevels levels_ = client::BufferLevelsFor(10);
    TRateState rate_;
    bool overflow_ = false;
    int64_t lastFeed_ = 0;
    // Whole frames of the block being fed, as the plug-ins left them, then
    // the partial frame that waits for the next block.
    std::vector<uint8_t> frames_;
    std::vector<uint8_t> resampled_;  // one corrected chunk
    TDeviationWatch watch_;
    TBlockCutter cutter_;
    TTempoStretch stretch_;
    std::vector<uint8_t> stretched_;  // the stretcher's output for one block
    int64_t passNow_ = 0;             // the clock when the block in the row came
    uint64_t correctedChunks_ = 0;
    uint64_t droppedBytes_ = 0;
    TDriftEstimate drift_;
    bool holding_ = false;
    std::vector<uint8_t> held_;  // whole frames held back while holding_

    Stage pluginStage_{*this, &TClientFeed::RunPlugins};
    Stage holdStage_{*this, &TClientFeed::HoldBack};
    Stage steerStage_{*this, &TClientFeed::Steer};
    Stage cutStage_{*this, &TClientFeed::Cut};
    Stage stretchStage_{*this, &TClientFeed::Stretch};
    Stage playStage_{*this, &TClientFeed::Play};
    audio::TStageRow row_;
};

}  // namespace brivanta::client
