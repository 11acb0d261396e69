#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/ACM.h"
#include "audio/BufferSignal.h"
#include "audio/PcmSource.h"
#include "audio/PluginStage.h"
#include "audio/StageRow.h"
#include "common/Clock.h"
#include "server/capture/ProcessThread.h"
#include "server/capture/WaveCapture.h"
#include "server/fallback/FallbackFeed.h"
#include "server/fallback/FallbackSlot.h"
#include "server/fallback/InputSwitch.h"

namespace brivanta::server {

// The server's audio path: capture -> input switch -> plug-in chain ->
// encoder -> block sink (the send queue). One pass delivers what the capture
// recorded; each block runs through the row of stages (the plug-ins, then the
// encoder, assembled in the constructor) and the encoder's output goes to the
// sink, all on the processing thread.
//
// The input switch (TInputSwitch) may put the fallback's PCM in place of a
// captured block, at the stream's format, so the encoder runs on and the
// stream's numbering goes on across the switch; the first block of each
// switch cross-fades between the two. While no capture delivers
// (none installed, or the installed one has given nothing for
// kCaptureStallMs) the fallback is made at its own pace (TFallbackFeed,
// on the clock) instead. A capture that stops delivering is told once, as
// the change CaptureStopped.
//
// Between passes the processing thread waits on the pipeline (IPassWait):
// until the capture device raises its buffer signal, or, for a device
// without a thread of its own, until its next buffer falls due.
//
// Threads: Pass, WaitForWork and NextWaitMs run on the processing thread;
// Interrupt and FallbackReady on any thread. Everything else belongs to the
// main thread, which builds a stage on its own (opening a device or a codec
// takes what it takes, the processing thread goes on meanwhile) and swaps it
// in. A swap waits only for the pass under way; the stage it gives back is no
// longer touched by the processing thread, and the main thread stops and
// frees it outside the lock. The main thread may read the installed stages'
// state (levels, format) at any time: only it swaps them.
class TSendPipeline final : public IPassWait, public IFallbackSlot {
  public:
    using BlockSink = std::function<void(const uint8_t* data, uint32_t size)>;
    // The switch's changes and CaptureStopped, on the thread that made
    // them: the processing thread, or the main thread in InstallFallback and
    // SetupSwitch; under the pass lock, so the sink must only hand them on.
    using ChangeSink = std::function<void(const TInputChange&)>;

    static constexpr int64_t kCaptureStallMs = 1000;

    // clock: the pace of the fallback while no capture delivers.
    TSendPipeline(audio::TPluginHost& plugins, common::IClock& clock, BlockSink sink,
                  ChangeSink changes = {});
    TSendPipeline(const TSendPipeline&) = delete;
    TSendPipeline& operator=(const TSendPipeline&) = delete;

    // Processing thread.
    void Pass();
    // How long to wait for the capture's next buffer: at most maxMs, and
    // maxMs when the capture cannot tell (its device raises the signal).
    int64_t NextWaitMs(int64_t maxMs);
    bool WaitForWork(int64_t maxMs) override;
    void Interrupt() override { bufferSignal_.Raise(); }

    // Main thread. Installing null removes the stage: without a capture a pass
    // does nothing, without an encoder the captured audio goes nowhere. The
    // installed capture raises the pipeline's buffer signal; the one given
    // back no longer does.
    std::unique_ptr<TWaveCapture> InstallCapture(std::unique_ptr<TWaveCapture> capture);
    // The encoder must be open; its output goes to the sink from now on, also
    // what it still gives out when its taker closes it after removal. The
    // input switch acts only while an encoder is in: removing it ends a
    // silence and a fallback told ("the stream was stopped").
    std::unique_ptr<audio::TACM> InstallEncoder(std::unique_ptr<audio::TACM> encoder);
    // Puts a stage into the row just before the encoder, between two passes:
    // it sees every block that is encoded, after the plug-ins. The caller
    // keeps it alive as long as the pipeline.
    void AddStageBeforeEncoder(audio::IAudioStage& stage);
    // Applies a new capture block size between two passes; the fallback's
    // paced blocks take it too.
    void SetCaptureBlockSize(int32_t bytes);
    // The fallback's place (IFallbackSlot): the fallback from now on (null:
    // none), the old one given back; the switch's rule; any thread: whether
    // a fallback is installed and has not failed.
    std::unique_ptr<audio::IPcmSource> InstallFallback(
        std::unique_ptr<audio::IPcmSource> source) override;
    void SetupSwitch(bool watch, int32_t seconds, int32_t levelDb, int32_t returnSeconds) override;
    bool FallbackReady() const override { return fallbackReady_.load(); }

    // Main thread: the installed stages, or null.
    const TWaveCapture* Capture() const { return capture_.get(); }
    const audio::TACM* Encoder() const { return encoder_.get(); }

  private:
    // The end of the row: the installed encoder, if any, takes the block.
    class EncoderStage final : public audio::IAudioStage {
      public:
        explicit EncoderStage(const std::unique_ptr<audio::TACM>& encoder) : encoder_(encoder) {}
        void Process(uint8_t* data, uint32_t& size, const Next& next) override;

      private:
        const std::unique_ptr<audio::TACM>& encoder_;
    };

    // Processing thread: a captured block, or the fallback in its place.
    void Captured(uint8_t* data, int32_t& size);
    // Processing thread: one block through the row; size: as the plug-ins
    // left it.
    void Encode(uint8_t* data, int32_t& size);
    // Processing thread: no capture delivers; the fallback's due blocks.
    void NoCapture(int64_t nowMs);
    // Processing thread: the fallback's next PCM into data; a failed
    // fallback is dropped and the switch told.
    void ReadFallback(uint8_t* data, int32_t size);
    void FallbackFailed(const std::string& error);
    void Tell(const TInputChange& change) const;

    common::IClock& clock_;
    const BlockSink sink_;
    const ChangeSink changes_;
    audio::TBufferSignal bufferSignal_;  // raised by the capture device and by Interrupt
    std::mutex passMutex_;               // held for a pass and for a swap
    // Written by the main thread under passMutex_; read by the processing
    // thread under it and by the main thread without it.
    std::unique_ptr<TWaveCapture> capture_;
    std::unique_ptr<audio::TACM> encoder_;
    audio::TPluginStage pluginStage_;
    EncoderStage encoderStage_{encoder_};
    // Under passMutex_.
    audio::TStageRow row_;
    TInputSwitch switch_;
    TFallbackFeed fallback_;
    std::vector<uint8_t> pacedBlock_;  // a paced fallback block, made once
    int32_t blockBytes_ = 4096;
    int64_t lastCapturedMs_ = 0;    // a block came, or the capture was installed
    bool captureStopped_ = false;   // told for the installed capture
    bool playingFallback_ = false;  // the last block was the fallback's: a switch cross-fades
    std::atomic<bool> fallbackReady_{false};
};

}  // namespace brivanta::server
