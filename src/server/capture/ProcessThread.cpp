/*
 * Runs a pass function over and over on its own thread, raised to real-time scheduling, and
 * between passes waits on an IPassWait: the caller's, or a private one that wakes every 10 ms.
 * Terminate sets a flag and interrupts the wait; the destructor does both and then joins. An
 * exception thrown by a pass is logged and the loop goes on.
 */
#include "server/capture/ProcessThread.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <exception>

#include "audio/BufferSignal.h"

namespace brivanta::server {

namespace {

// Passes at a fixed interval, for a thread given nothing to wait on.
class TFixedIntervalWait final : public IPassWait {
  public:
    static constexpr int64_t kIntervalMs = 10;

    bool WaitForWork(int64_t maxMs) override {
        return interrupt_.Wait(std::min(kIntervalMs, maxMs));
    }
    void Interrupt() override { interrupt_.Raise(); }

  private:
    audio::TBufferSignal interrupt_;
};

}  // namespace

// Members initialize in declaration order: ownWait_ exists before wait_ binds to it, and the
// thread starts last, once everything it uses is built.
TProcessThread::TProcessThread(Pass pass, LogFn log, IPassWait* wait)
    : pass_(std::move(pass)),
      log_(std::move(log)),
      ownWait_(wait == nullptr ? std::make_unique<TFixedIntervalWait>() : nullptr),
      wait_(wait != nullptr ? *wait : *ownWait_),
      thread_([this] { Execute(); }) {}

TProcessThread::~TProcessThread() {
    Terminate();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void TProcessThread::Terminate() {
    terminated_ = true;
    wait_.Interrupt();
}

void TProcessThread::Execute() {
    RaiseThreadPriority();
    while (!terminated_) {
        RunPass();
        if (!terminated_) {
            wait_.WaitForWork(kMaxWaitMs);
        }
    }
    finished_ = true;
}

// working_ is cleared after a throwing pass too, because both kinds of exception are caught.
void TProcessThread::RunPass() {
    working_ = true;
    try {
        pass_();
    } catch (const std::exception& e) {
        log_(std::string("Processing error: ") + e.what());
    } catch (...) {
        log_("Processing error");
    }
    working_ = false;
}

void RaiseThreadPriority() {
    sched_param param{};
    // A middle real-time priority: above every normal thread, below the
    // kernel's own real-time work.
    param.sched_priority =
        (sched_get_priority_min(SCHED_FIFO) + sched_get_priority_max(SCHED_FIFO)) / 2;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

}  // namespace brivanta::server
