#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/EventLoop.h"
#include "common/HostPort.h"
#include "protocol/AudioProtocol.h"
#include "server/inputs/RelayInput.h"
#include "server/net/LogFunction.h"
#include "server/settings/ServerSetting.h"
#include "server/stream/EncodedStream.h"
#include "server/stream/StreamQueue.h"

namespace brivanta::server {

// The relay's policy: the origin that [Relay] Source names, the input that
// follows it (TRelayInput), and what the outputs do as the origin's stream
// comes, changes its format or is numbered anew. The outputs start with the
// origin's first login, restart (listeners log in again, the queue starts
// afresh) for a stream of another format, and end their listeners when the
// origin renumbers its stream.
//
// Threads: the engine's loop thread: every call and every hook.
//
// Ownership: owns the relay's input; holds references to the loop, the
// queue and the settings, which must outlive it.
class TRelayFollower {
  public:
    // What the follower asks of the outputs; the engine does it.
    struct Outputs {
        std::function<bool()> online;
        // Start on the origin's stream (the engine stops the relay when
        // they do not).
        std::function<void(const TEncodedStream&)> start;
        std::function<void()> stop;
        // The listeners log in again.
        std::function<void()> endListeners;
    };

    // settings: the engine's, read at each start of the outputs. retryLog:
    // a Source that does not read (the start-up retries every tick).
    TRelayFollower(common::TEventLoop& loop, TStreamQueue& queue, const TSetting& settings,
                   LogFn log, LogFn retryLog, Outputs outputs);

    // Reads the Source as the origin; false (logged) when it does not read.
    bool ReadSource();
    // No origin: the server no longer relays.
    void Forget() { origin_.reset(); }
    const std::optional<common::THostPort>& Origin() const { return origin_; }

    // Connects to the origin with an empty queue, unless there is no origin
    // or the relay runs already; true when it started.
    bool Follow();
    void Stop() { input_.Stop(); }
    bool Running() const { return input_.Running(); }

  private:
    void Announced(const protocol::TStreamParams& params);
    void Renumbered();

    TStreamQueue& queue_;
    const TSetting& settings_;
    const LogFn log_;
    const LogFn retryLog_;
    const Outputs outputs_;
    // Owned by the loop thread.
    std::optional<common::THostPort> origin_;  // as the Source reads
    TRelayInput input_;
};

}  // namespace brivanta::server
