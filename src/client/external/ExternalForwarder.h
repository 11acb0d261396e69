#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "client/external/ExternalPortSender.h"
#include "client/external/ExternalScheduler.h"
#include "client/report/ClientLink.h"
#include "client/settings/ClientSetting.h"
#include "common/EventLoop.h"
#include "protocol/AudioProtocol.h"

namespace brivanta::client {

// External data of the stream (define blocks): each block waits until the
// audio that came with it is heard, then goes to the control programs as link
// messages (ExternalMode 1) or to a receiver on the LAN port (ExternalMode 2).
// A 10 ms timer on the loop sends what is due while the client streams.
//
// Threads: the client's loop thread; the LAN port sender writes on a thread
// of its own behind its queue.
class TExternalForwarder {
  public:
    using LogFn = std::function<void(const std::string&)>;
    // The time of the engine's current cycle, which external data is due by.
    using CycleTime = std::function<int64_t()>;

    TExternalForwarder(common::TEventLoop& loop, common::IClock& clock, const TSetting& settings,
                       IClientLink& link, CycleTime cycleTime, LogFn log);
    ~TExternalForwarder();
    TExternalForwarder(const TExternalForwarder&) = delete;
    TExternalForwarder& operator=(const TExternalForwarder&) = delete;

    // A define block that came now; heardInMs: how long until the audio
    // queued with it is heard.
    void Take(const protocol::TBlockHeader& header, const protocol::Bytes& payload,
              int64_t heardInMs);
    // Sending runs while the client streams.
    void Start();
    // Sending stops, what waits is dropped and the LAN connection closed.
    void Stop();
    const std::deque<TExternalBlock>& Blocks() const { return scheduler_.Blocks(); }

  private:
    void Send(const TExternalBlock& block);

    common::TEventLoop& loop_;
    common::IClock& clock_;
    const TSetting& settings_;
    IClientLink& link_;
    const CycleTime cycleTime_;
    const LogFn log_;
    TExternalScheduler scheduler_;
    common::TEventLoop::TimerId timer_ = 0;  // 0 while stopped
    TExternalPortSender portSender_;
};

}  // namespace brivanta::client
