/*
 * Runs capture, input switch, plug-ins and encoder as one pass under passMutex_. Pass polls the
 * capture, whose OnData calls Captured; Captured may put fallback PCM into the block and pushes it
 * through row_ to the encoder and the sink. When nothing has been captured for kCaptureStallMs,
 * NoCapture paces fallback blocks on the clock instead. The Install methods swap stages under the
 * same lock and hand the old one back, so a swap waits for the pass under way.
 */
#include "server/capture/SendPipeline.h"

#include <algorithm>
#include <limits>

namespace brivanta::server {

// lastCapturedMs_ starts at half the int64 minimum, so now minus it cannot overflow yet always
// reaches kCaptureStallMs: the first pass without a capture already counts as stalled.
TSendPipeline::TSendPipeline(audio::TPluginHost& plugins, common::IClock& clock, BlockSink sink,
                             ChangeSink changes)
    : clock_(clock),
      sink_(std::move(sink)),
      changes_(std::move(changes)),
      pluginStage_(plugins),
      switch_([this](const TInputChange& change) { Tell(change); }),
      lastCapturedMs_(std::numeric_limits<int64_t>::min() / 2) {
    row_.Append(pluginStage_);
    row_.Append(encoderStage_);
}

// next is not called because the encoder ends the row; encoder_ is read through a reference, so
// the stage always sees the encoder installed now.
void TSendPipeline::EncoderStage::Process(uint8_t* data, uint32_t& size, const Next&) {
    if (encoder_ && encoder_->Active()) {
        encoder_->Convert(data, size);
    }
}

void TSendPipeline::AddStageBeforeEncoder(audio::IAudioStage& stage) {
    std::lock_guard lock(passMutex_);
    row_.InsertBefore(encoderStage_, stage);
}

void TSendPipeline::Pass() {
    std::lock_guard lock(passMutex_);
    if (capture_ && capture_->Active()) {
        capture_->Poll();
    }
    // Example: last block at 5000 ms, now 6000 ms: the gap of 1000 reaches kCaptureStallMs and
    // NoCapture runs; at 5999 ms the pacing stops instead.
    if (const int64_t now = clock_.NowMs(); now - lastCapturedMs_ >= kCaptureStallMs) {
        NoCapture(now);
    } else {
        fallback_.StopPacing();
    }
}

int64_t TSendPipeline::NextWaitMs(int64_t maxMs) {
    std::lock_guard lock(passMutex_);
    const int64_t dueMs = capture_ ? capture_->MsUntilNextBuffer() : TWaveCapture::kNotKnown;
    // Example: capture due in 30 ms with maxMs 100 gives 30; kNotKnown gives the full 100.
    return dueMs == TWaveCapture::kNotKnown ? maxMs : std::min(dueMs, maxMs);
}

bool TSendPipeline::WaitForWork(int64_t maxMs) {
    // Only NextWaitMs takes the lock; the wait itself runs outside it, so a swap is not held up by
    // a waiting thread.
    return bufferSignal_.Wait(NextWaitMs(maxMs));
}

void TSendPipeline::Captured(uint8_t* data, int32_t& size) {
    lastCapturedMs_ = clock_.NowMs();
    captureStopped_ = false;
    // The input is watched while a stream runs.
    const bool fallback =
        encoder_ && encoder_->Active() &&
        switch_.Captured(data, size, capture_->Mono != 0 ? 1 : 2, capture_->SamplesPerSec);
    // A change of state with a ready fallback cross-fades this block; staying on the fallback
    // replaces it; a fallback wanted but not ready lets the captured block through.
    if (fallback != playingFallback_ && fallback_.Ready()) {
        std::string error;
        if (!fallback_.CrossFade(data, static_cast<size_t>(size), fallback, error)) {
            FallbackFailed(error);
        }
    } else if (fallback) {
        ReadFallback(data, size);
    }
    // Counts as playing only when the fallback really filled the block, so a later switch
    // cross-fades only then.
    playingFallback_ = fallback && fallback_.Ready();
    Encode(data, size);
}

void TSendPipeline::Encode(uint8_t* data, int32_t& size) {
    auto length = static_cast<uint32_t>(size);
    row_.Run(data, length);
    size = static_cast<int32_t>(length);
}

void TSendPipeline::NoCapture(int64_t nowMs) {
    // captureStopped_ makes this be told once per stall; Captured and InstallCapture clear it.
    if (capture_ && capture_->Active() && !captureStopped_) {
        captureStopped_ = true;
        Tell({TInputChange::CaptureStopped, "the input device stopped delivering for " +
                                                std::to_string(kCaptureStallMs / 1000) + " s"});
    }
    // Until a stream runs, no input is lost from it.
    if (!encoder_ || !encoder_->Active()) {
        fallback_.StopPacing();
        return;
    }
    switch_.CaptureLost();
    if (!switch_.OnFallback()) {
        fallback_.StopPacing();
        return;
    }
    // Example: last block at 2000 ms, now 3500 ms: pacing starts at max(2000, 2500) = 2500.
    if (!fallback_.Pacing()) {
        // The time since the last captured block is filled, up to the stall's length.
        fallback_.StartPacing(std::max(lastCapturedMs_, nowMs - kCaptureStallMs));
    }
    pacedBlock_.resize(static_cast<size_t>(blockBytes_));
    // OnFallback is checked again before each due block, not once for the whole batch.
    for (int32_t due = fallback_.TakeDueBlocks(nowMs, blockBytes_); due > 0 && switch_.OnFallback();
         --due) {
        ReadFallback(pacedBlock_.data(), blockBytes_);
        playingFallback_ = fallback_.Ready();
        int32_t size = blockBytes_;
        Encode(pacedBlock_.data(), size);
    }
}

void TSendPipeline::ReadFallback(uint8_t* data, int32_t size) {
    std::string error;
    if (!fallback_.Read(data, static_cast<size_t>(size), error)) {
        FallbackFailed(error);
    }
}

void TSendPipeline::FallbackFailed(const std::string& error) {
    // The atomic flag lets FallbackReady on other threads see the failure at once.
    fallbackReady_ = false;
    switch_.SetFallbackReady(false, "the fallback failed: " + error);
}

void TSendPipeline::Tell(const TInputChange& change) const {
    if (changes_) {
        changes_(change);
    }
}

std::unique_ptr<TWaveCapture> TSendPipeline::InstallCapture(std::unique_ptr<TWaveCapture> capture) {
    // The handler and signal are set before the lock, since the processing thread cannot reach the
    // new capture until the swap.
    if (capture) {
        capture->OnData = [this](TWaveCapture&, uint8_t* data, int32_t& size) {
            Captured(data, size);
        };
        capture->SetBufferSignal(&bufferSignal_);
    }
    {
        std::lock_guard lock(passMutex_);
        if (capture) {
            lastCapturedMs_ = clock_.NowMs();  // it has kCaptureStallMs to deliver
            captureStopped_ = false;
        }
        capture_.swap(capture);
    }
    // The old capture's signal is cleared outside the lock, once it can no longer be polled.
    if (capture) {
        capture->SetBufferSignal(nullptr);
    }
    Interrupt();  // the processing thread waits for the new capture from now on
    return capture;
}

std::unique_ptr<audio::TACM> TSendPipeline::InstallEncoder(std::unique_ptr<audio::TACM> encoder) {
    if (encoder) {
        encoder->OnHaveData = [sink = sink_](audio::TACM&, const uint8_t* data, uint32_t size) {
            sink(data, size);
        };
    }
    std::lock_guard lock(passMutex_);
    encoder_.swap(encoder);
    if (!encoder_) {
        switch_.Reset("the stream was stopped");
    }
    return encoder;
}

void TSendPipeline::SetCaptureBlockSize(int32_t bytes) {
    std::lock_guard lock(passMutex_);
    blockBytes_ = bytes;
    if (capture_) {
        capture_->BlockSize = bytes;
    }
}

std::unique_ptr<audio::IPcmSource> TSendPipeline::InstallFallback(
    std::unique_ptr<audio::IPcmSource> source) {
    std::lock_guard lock(passMutex_);
    source = fallback_.Install(std::move(source));
    fallbackReady_ = fallback_.Ready();
    switch_.SetFallbackReady(fallback_.Ready(), "the fallback was removed");
    return source;
}

void TSendPipeline::SetupSwitch(bool watch, int32_t seconds, int32_t levelDb,
                                int32_t returnSeconds) {
    std::lock_guard lock(passMutex_);
    switch_.Setup(watch, seconds, levelDb, returnSeconds);
}

}  // namespace brivanta::server
