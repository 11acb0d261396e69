#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/EventLoop.h"

namespace brivanta::client {

// Paces the client's main cycle: the next cycle starts a pause after the
// previous one has ended, so cycles never overlap however long one takes. A
// failure inside one cycle is logged and the next cycle runs all the same.
//
// Threads: the loop's thread; the cycle tasks hold the pacer weakly, so one
// left in the loop after the pacer is gone does nothing.
class TCyclePacer {
  public:
    TCyclePacer(common::TEventLoop& loop, int64_t pauseMs,
                std::function<void(const std::string&)> log);

    // Starts pacing `cycle`; the first one runs a pause from now.
    void Start(std::function<void()> cycle);
    void Stop() { running_ = false; }

  private:
    void Schedule();
    void RunCycle();

    common::TEventLoop& loop_;
    const int64_t pauseMs_;
    const std::function<void(const std::string&)> log_;
    std::function<void()> cycle_;
    bool running_ = false;
    bool inCycle_ = false;
    std::shared_ptr<TCyclePacer*> alive_ = std::make_shared<TCyclePacer*>(this);
};

}  // namespace brivanta::client
