#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "audio/ACM.h"
#include "audio/BufferSignal.h"
#include "audio/PlugIns.h"
#include "server/capture/ProcessThread.h"
#include "server/capture/WCapture.h"

namespace brivanta::server {

// The server's audio path: capture -> plug-in chain -> encoder -> block sink
// (the send queue). One pass delivers what the capture recorded; each block
// runs through the plug-ins and the encoder, and the encoder's output goes to
// the sink, all on the processing thread.
//
// Between passes the processing thread waits on the pipeline (IPassWait):
// until the capture device raises its buffer signal, or, for a device
// without a thread of its own, until its next buffer falls due.
//
// Threads: Pass, WaitForWork and NextWaitMs run on the processing thread;
// Interrupt on any thread. Everything else belongs to the
// main thread, which builds a stage on its own (opening a device or a codec
// takes what it takes, the processing thread goes on meanwhile) and swaps it
// in. A swap waits only for the pass under way; the stage it gives back is no
// longer touched by the processing thread, and the main thread stops and
// frees it outside the lock. The main thread may read the installed stages'
// state (levels, format) at any time: only it swaps them.
class TSendPipeline final : public IPassWait {
  public:
    using BlockSink = std::function<void(const uint8_t* data, uint32_t size)>;

    TSendPipeline(audio::TPluginHost& plugins, BlockSink sink);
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
    // what it still gives out when its taker closes it after removal.
    std::unique_ptr<audio::TACM> InstallEncoder(std::unique_ptr<audio::TACM> encoder);
    // Applies a new capture block size between two passes.
    void SetCaptureBlockSize(int32_t bytes);

    // Main thread: the installed stages, or null.
    const TWaveCapture* Capture() const { return capture_.get(); }
    const audio::TACM* Encoder() const { return encoder_.get(); }

  private:
    // Processing thread: one captured block through plug-ins and encoder.
    void Encode(uint8_t* data, int32_t& size);

    audio::TPluginHost& plugins_;
    const BlockSink sink_;
    audio::BufferSignal bufferSignal_;  // raised by the capture device and by Interrupt
    std::mutex passMutex_;              // held for a pass and for a swap
    // Written by the main thread under passMutex_; read by the processing
    // thread under it and by the main thread without it.
    std::unique_ptr<TWaveCapture> capture_;
    std::unique_ptr<audio::TACM> encoder_;
};

}  // namespace brivanta::server
