/*
 * Runs the Icecast source only while the [Icecast] section names a host. It builds a new source on
 * each start or Icecast setting change, and clears the shared state on stop.
 */
#include "server/outputs/IcecastOutput.h"

#include "server/containers/StreamContainer.h"
#include "server/settings/SettingChanges.h"

namespace brivanta::server {

TIcecastOutput::TIcecastOutput(const TStreamQueue& queue, TIcecastState& state, LogFn log)
    : queue_(queue), state_(state), log_(std::move(log)) {}

// Off while the section's Host is empty.
void TIcecastOutput::Start(const TSetting& settings, const TEncodedStream& stream) {
    // Stopping first drops any running source, so a restart replaces it and an emptied Host leaves
    // the output off.
    Stop();
    if (settings.Icecast.Host.empty()) {
        return;
    }
    TIcecastSource::Config config;
    config.state = &state_;
    config.target = settings.Icecast;
    config.streamName = settings.Name;
    config.titleType = settings.Http.TitleType;
    source_ = std::make_unique<TIcecastSource>(
        queue_, config,
        [params = stream.params](std::string& error) {
            return IStreamContainer::Create(params, error);
        },
        log_);
    source_->Start();
}

void TIcecastOutput::Stop() {
    source_.reset();
    state_.Set({});
}

void TIcecastOutput::ApplySettings(const TSetting& settings, const TEncodedStream& stream,
                                   uint32_t changes) {
    if (changes & scIcecast) {
        Start(settings, stream);
    }
}

}  // namespace brivanta::server
