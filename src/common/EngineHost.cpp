#include "common/EngineHost.h"

namespace brivanta::common {

void TEngineHost::StartThread() {
    if (!thread_.joinable()) {
        thread_ = std::thread([this] { Drive(); });
    }
}

void TEngineHost::StopThread(TEventLoop::Task last) {
    if (!thread_.joinable()) {
        return;
    }
    loop_.Post([this, last = std::move(last)] {
        // Quit first: the loop ends after this task even if last throws.
        loop_.Quit();
        if (last) {
            last();
        }
    });
    thread_.join();
}

void TEngineHost::Run() {
    Drive();
}

void TEngineHost::Drive() {
    loopThread_ = std::this_thread::get_id();
    loop_.Run();
    loopThread_ = std::thread::id{};
}

}  // namespace brivanta::common
