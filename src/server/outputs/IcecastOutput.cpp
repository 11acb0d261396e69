#include "server/outputs/IcecastOutput.h"

#include "server/containers/StreamContainer.h"
#include "server/settings/SettingChanges.h"

namespace brivanta::server {

IcecastOutput::IcecastOutput(const StreamQueue& queue, IcecastState& state, LogFn log)
    : queue_(queue), state_(state), log_(std::move(log)) {}

// Off while the section's Host is empty.
void IcecastOutput::Start(const TSetting& settings, const EncodedStream& stream) {
    Stop();
    if (settings.Icecast.Host.empty()) {
        return;
    }
    IcecastSource::Config config;
    config.state = &state_;
    config.target = settings.Icecast;
    config.streamName = settings.Name;
    config.titleType = settings.Http.TitleType;
    source_ = std::make_unique<IcecastSource>(
        queue_, config,
        [params = stream.params](std::string& error) {
            return StreamContainer::Create(params, error);
        },
        log_);
    source_->Start();
}

void IcecastOutput::Stop() {
    source_.reset();
    state_.Set({});
}

void IcecastOutput::ApplySettings(const TSetting& settings, const EncodedStream& stream,
                                  uint32_t changes) {
    if (changes & scIcecast) {
        Start(settings, stream);
    }
}

}  // namespace brivanta::server
