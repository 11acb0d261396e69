#include "server/net/PortRefusalLog.h"

namespace brivanta::server {

void PortRefusalLog::Attach(Reactor& reactor, LogFn log) {
    reactor_ = &reactor;
    log_ = std::move(log);
}

bool PortRefusalLog::Refuse(const std::string& address, int64_t now) {
    const bool said = refusals_.Refuse(address, now);
    WriteSummaries(now);
    ArmTimer();
    return said;
}

void PortRefusalLog::Write(bool said, const std::string& line) const {
    if (said && log_) {
        log_(line);
    }
}

void PortRefusalLog::OnStop() {
    timer_ = 0;
    refusals_.CloseWindow();
    WriteSummaries(0);
    refusals_.Reset();
}

void PortRefusalLog::WriteSummaries(int64_t now) {
    for (const std::string& line : refusals_.TakeSummaries(now)) {
        Write(true, line);
    }
}

void PortRefusalLog::ArmTimer() {
    const auto end = refusals_.WindowEnd();
    if (timer_ != 0 || !end) {
        return;
    }
    timer_ = reactor_->AddTimer(*end, [this](int64_t due) {
        timer_ = 0;
        WriteSummaries(due);
        ArmTimer();
    });
}

}  // namespace brivanta::server
