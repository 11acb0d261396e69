#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "client/stream/ServerList.h"
#include "client/stream/StreamSession.h"
#include "common/EventLoop.h"
#include "protocol/AudioProtocol.h"

namespace brivanta::client {

// Checks now and then, beside the stream, whether a server takes the client
// again: a connection of its own logs in as the stream would (greeting,
// answer with the password and the resume number) and waits for the first
// block, which tells an admitted login from a refused one; then it closes.
// Blocks are never handed on, so playback is not touched. Each probe goes
// out the way the probed path's own connections do (its local address, TLS
// with its trust), so a password never goes plain to a server set for TLS.
//
// Threads: the client's loop thread only; its cycles drive it.
class TPrimaryProbe {
  public:
    static constexpr int64_t kIntervalMs = 10000;  // from the start of one probe to the next
    static constexpr int kLoginsToReturn = 2;      // admitted logins in a row

    // The route of the probed path's connections, asked as each probe
    // starts; nullopt when it cannot be used as set (TLS asked for, its
    // context not to be made): no probe goes out then.
    using RouteSource = std::function<std::optional<TConnectRoute>()>;

    TPrimaryProbe(common::TEventLoop& loop, TStreamSession::AwaitNetwork awaitNetwork,
                  RouteSource route);

    // Probing starts: the first probe kIntervalMs after now, none admitted yet.
    void Arm(int64_t now);
    // Probing ends; a probe under way is closed.
    void Disarm();
    bool Armed() const { return armed_; }

    // One step of the probe that is due or under way, each of its steps
    // within timeoutMs. True once the server admitted kLoginsToReturn logins
    // in a row; probing then ends.
    bool Tick(int64_t now, const TServer& server, const protocol::TClientStart& start,
              int timeoutMs);

  private:
    enum class Stage { Idle, Connect, Login, FirstBlock };
    // The next stage, or Idle when the probe ended (`admitted` says how).
    Stage Step(int64_t now, const TServer& server, const protocol::TClientStart& start,
               int timeoutMs, bool& admitted);
    bool StartConnect(int64_t now, const TServer& server, int timeoutMs);
    Stage AwaitFirstBlock(int64_t now, int timeoutMs, bool& admitted);

    const RouteSource route_;
    TStreamSession session_;
    bool armed_ = false;
    Stage stage_ = Stage::Idle;
    int64_t dueAt_ = 0;  // when the next probe starts
    int admittedInARow_ = 0;
};

}  // namespace brivanta::client
