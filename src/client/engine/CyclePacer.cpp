/*
 * Runs the cycle on the loop by chaining delayed tasks. Each task runs the cycle and then posts
 * the next one with the same pause, so the gap is measured from the end of a cycle. Stop only
 * clears running_; the next task that finds it cleared ends the chain.
 */
#include "client/engine/CyclePacer.h"

#include <exception>

namespace brivanta::client {

TCyclePacer::TCyclePacer(common::TEventLoop& loop, int64_t pauseMs,
                         std::function<void(const std::string&)> log)
    : loop_(loop), pauseMs_(pauseMs), log_(std::move(log)) {}

void TCyclePacer::Start(std::function<void()> cycle) {
    cycle_ = std::move(cycle);
    running_ = true;
    Schedule();
}

void TCyclePacer::Schedule() {
    // The task holds alive_ weakly, and alive_ dies with the pacer, so a task still queued after
    // destruction finds nothing to lock.
    loop_.PostAfter(pauseMs_, [weak = std::weak_ptr(alive_)] {
        if (auto self = weak.lock(); self && (*self)->running_) {
            (*self)->RunCycle();
            (*self)->Schedule();
        }
    });
}

void TCyclePacer::RunCycle() {
    if (inCycle_) {
        return;  // a cycle never runs inside another
    }
    struct InCycle {
        bool& flag;
        explicit InCycle(bool& f) : flag(f) { flag = true; }
        ~InCycle() { flag = false; }
    } inCycle(inCycle_);
    try {
        cycle_();
    } catch (const std::exception& error) {
        log_(std::string("Error in the main cycle: ") + error.what());
    } catch (...) {
        log_("Error in the main cycle");
    }
}

}  // namespace brivanta::client
