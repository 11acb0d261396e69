#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "audio/ACM.h"
#include "audio/PlugIns.h"
#include "audio/WaveDevice.h"
#include "protocol/AudioProtocol.h"
#include "server/capture/ProcessThread.h"
#include "server/capture/SendPipeline.h"
#include "server/capture/WaveCapture.h"
#include "server/fallback/FallbackInput.h"
#include "server/net/LogFunction.h"
#include "server/settings/ServerSetting.h"
#include "server/stream/EncodedStream.h"
#include "server/stream/StreamQueue.h"

namespace brivanta::server {

// The labels of the send chain (device, codec), as the chain builder last
// left them: what the window's caption labels show, and whether each is
// black (ok) or red.
struct TChainLabels {
    std::string device, freq, channel, driver, codec;
    bool deviceOk = true, driverOk = true, codecOk = true;
};

// Builds the send chain by the settings, capture device (or the fallback,
// TFallbackInput) -> plug-ins -> encoder, and swaps its stages into the
// existing TSendPipeline, which the processing thread (started with the
// first device or fallback) runs. The codec catalogue (drivers and formats
// at the stream's format, never opened) chooses the stream's format. With a
// fallback the stream may run without a capture: the fallback plays until a
// capture delivers. It keeps the chain's labels for the window.
//
// Threads: every call belongs to the engine's loop thread; the pipeline's
// pass runs on the processing thread, which appends the encoder's blocks to
// the stream queue.
//
// Ownership: owns the plug-in chain, the pipeline with its stages, the
// catalogue and the processing thread (Close frees them in order); holds a
// reference to the queue, which must outlive it.
class TSendChainBuilder {
  public:
    enum class EncoderStart { Opened, NoFormat, Failed };
    struct Levels {
        bool capturing = false;
        double left = -100, right = -100;
    };

    // queue: takes the encoder's blocks. log: the server log; retryLog:
    // failures of a step the start-up retries every tick. encoderClosed:
    // after every CloseEncoder, also one the chain does itself. inputChanged:
    // the pipeline's input changes, on the thread that made them (mostly the
    // processing thread). clock: the pace of a fallback without capture.
    TSendChainBuilder(audio::IWaveBackend& backend, common::IClock& clock, TStreamQueue& queue,
                      LogFn log, LogFn retryLog, std::function<void()> encoderClosed,
                      TSendPipeline::ChangeSink inputChanged);
    ~TSendChainBuilder();
    TSendChainBuilder(const TSendChainBuilder&) = delete;
    TSendChainBuilder& operator=(const TSendChainBuilder&) = delete;

    // The settings' plug-ins in use that are not in the chain yet are loaded.
    void PreparePlugins(const TSetting& settings);
    // The capture on the settings' device and format runs: the running one
    // if it fits, else a new one is started and swapped in. False to retry.
    bool PrepareDevice(const TSetting& settings);
    // The catalogue holds the settings' driver and format at the capture's
    // format, or the settings' without a capture (an encoder of another
    // format is closed). False to retry.
    bool PrepareEncoder(const TSetting& settings);
    void SetBlockSize(const TSetting& settings);
    // The fallback as the settings ask (TFallbackInput::Prepare); every tick.
    bool PrepareFallback(const TSetting& settings);
    // The fallback can play: a stream may run without a capture.
    bool HasFallback() const { return pipeline_.FallbackReady(); }
    // Why the fallback file does not open (TFallbackInput::FileFailure).
    const std::string& FallbackFileFailure() const { return fallback_.FileFailure(); }
    // A capture is installed and running.
    bool Capturing() const;
    // Takes out a capture that stopped delivering; PrepareDevice starts one anew.
    void DropCapture() { StopCapture(); }

    // A capture runs, or a fallback can play, and the catalogue is ready:
    // an encoder may open.
    bool CanRun() const;
    // The catalogue was made: the chain has had a device.
    bool HasCatalogue() const { return catalogue_ != nullptr; }
    // Opens an encoder on the settings' format beside the running capture
    // and swaps it in. One stream at a time: a running encoder is not
    // opened again (Failed).
    EncoderStart OpenEncoder(const TSetting& settings, TEncodedStream& stream);
    bool HasEncoder() const { return pipeline_.Encoder() != nullptr; }
    // Takes the encoder out and closes it: what it still holds goes to the
    // sink. Always ends with encoderClosed, also when none was open.
    void CloseEncoder();
    // Closes the encoder if one is open, stops the capture, the fallback and
    // the processing thread and frees the catalogue.
    void Close();

    void ScanPlugins(const std::string& path) { plugins_.ScanPlugins(path); }
    bool LoadPlugin(const std::string& folder, const std::string& fileName);
    bool UnloadPlugin(const std::string& fileName);
    void ConfigPlugin(const std::string& fileName);
    std::vector<std::string> LoadedPlugins() const;
    void FreePlugins() { plugins_.FreePlugins(); }

    Levels CaptureLevels() const;
    const TChainLabels& Labels() const { return labels_; }

  private:
    int StartCapture(std::unique_ptr<TWaveCapture> capture, int32_t position,
                     const TSetting& settings);
    void StopCapture();
    bool SelectFormat(const TSetting& settings);
    void StartProcessThread();
    // The running capture's rate and channels, else the settings'.
    std::pair<int, int> StreamFormat(const TSetting& settings) const;

    audio::IWaveBackend& backend_;
    const LogFn log_;
    const LogFn retryLog_;
    const std::function<void()> encoderClosed_;
    audio::TPluginHost plugins_;  // chain run by the processing thread
    std::unique_ptr<audio::TACM> catalogue_;
    TSendPipeline pipeline_;
    TFallbackInput fallback_;
    std::unique_ptr<TProcessThread> processThread_;
    TChainLabels labels_;
};

}  // namespace brivanta::server
