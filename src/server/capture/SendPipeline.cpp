#include "server/capture/SendPipeline.h"

#include <algorithm>

namespace brivanta::server {

TSendPipeline::TSendPipeline(audio::TPluginHost& plugins, BlockSink sink)
    : plugins_(plugins), sink_(std::move(sink)) {}

void TSendPipeline::Pass() {
    std::lock_guard lock(passMutex_);
    if (capture_ && capture_->Active()) {
        capture_->Poll();
    }
}

int64_t TSendPipeline::NextWaitMs(int64_t maxMs) {
    std::lock_guard lock(passMutex_);
    const int64_t dueMs = capture_ ? capture_->MsUntilNextBuffer() : TWaveCapture::kNotKnown;
    return dueMs == TWaveCapture::kNotKnown ? maxMs : std::min(dueMs, maxMs);
}

bool TSendPipeline::WaitForWork(int64_t maxMs) {
    return bufferSignal_.Wait(NextWaitMs(maxMs));
}

void TSendPipeline::Encode(uint8_t* data, int32_t& size) {
    auto length = static_cast<uint32_t>(size);
    plugins_.ProcessPlugins(data, length);
    size = static_cast<int32_t>(length);
    if (encoder_ && encoder_->Active()) {
        encoder_->Convert(data, length);
    }
}

std::unique_ptr<TWaveCapture> TSendPipeline::InstallCapture(std::unique_ptr<TWaveCapture> capture) {
    if (capture) {
        capture->OnData = [this](TWaveCapture&, uint8_t* data, int32_t& size) {
            Encode(data, size);
        };
        capture->SetBufferSignal(&bufferSignal_);
    }
    {
        std::lock_guard lock(passMutex_);
        capture_.swap(capture);
    }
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
    return encoder;
}

void TSendPipeline::SetCaptureBlockSize(int32_t bytes) {
    std::lock_guard lock(passMutex_);
    if (capture_) {
        capture_->BlockSize = bytes;
    }
}

}  // namespace brivanta::server
