#include "server/inputs/RelayFollower.h"

#include "common/WaveFormat.h"

namespace brivanta::server {

TRelayFollower::TRelayFollower(common::TEventLoop& loop, TStreamQueue& queue,
                               const TSetting& settings, LogFn log, LogFn retryLog, Outputs outputs)
    : queue_(queue),
      settings_(settings),
      log_(std::move(log)),
      retryLog_(std::move(retryLog)),
      outputs_(std::move(outputs)),
      input_(loop, queue, log_,
             [this](const protocol::TStreamParams& params) { Announced(params); }) {
    input_.SetRenumberedHook([this] { Renumbered(); });
}

// The Source is read once for each set of settings.
bool TRelayFollower::ReadSource() {
    std::string error;
    origin_ = common::ParseHostPort(settings_.Relay.Source, error);
    if (!origin_) {
        retryLog_("Relay: [Relay] Source=" + settings_.Relay.Source +
                  " does not read as host:port: " + error);
        return false;
    }
    return true;
}

// The outputs wait for the origin's first block: until then there is no
// stream to announce to listeners.
bool TRelayFollower::Follow() {
    if (!origin_ || input_.Running()) {
        return false;
    }
    queue_.Clear();
    const TRelaySetting& relay = settings_.Relay;
    input_.Start(
        {*origin_, relay.Password, relay.Buffer, relay.Tls, relay.TlsCa, relay.ServerFingerprint});
    return true;
}

void TRelayFollower::Announced(const protocol::TStreamParams& params) {
    if (outputs_.online()) {
        if (params == queue_.StreamParams()) {
            return;  // the same stream goes on
        }
        // The listeners log in again for the new stream, and none is sent a
        // block of the old one under the new parameters.
        log_("Relay: the origin's stream is now " + params.driverName + ", " + params.formatName);
        outputs_.stop();
        queue_.Clear();
    }
    outputs_.start(TEncodedStream{params, common::WholeBlockBytes(params.format)});
}

// The origin's numbers start anew (it restarted, or an outage outlasted its
// queue): a listener's next number is of the old numbering, and one sent the
// new numbers on the same connection could take them for copies or a gap.
// Each logs in again instead and resumes at the new numbers, as after a
// restart of the server it listens to.
void TRelayFollower::Renumbered() {
    if (!outputs_.online()) {
        return;
    }
    log_("Relay: the origin numbers its stream anew: the listeners log in again");
    outputs_.endListeners();
}

}  // namespace brivanta::server
