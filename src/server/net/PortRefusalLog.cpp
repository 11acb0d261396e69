/*
 * Runs a TRefusalLog on a reactor. Each refusal writes the summaries now due and arms one timer
 * for the open window's end. That timer's handler writes the summaries and arms again for any
 * later window. OnStop writes what is left and resets.
 */
#include "server/net/PortRefusalLog.h"

namespace brivanta::server {

void TPortRefusalLog::Attach(TReactor& reactor, LogFn log) {
    reactor_ = &reactor;
    log_ = std::move(log);
}

bool TPortRefusalLog::Refuse(const std::string& address, int64_t now) {
    const bool said = refusals_.Refuse(address, now);
    WriteSummaries(now);
    ArmTimer();
    return said;
}

void TPortRefusalLog::Write(bool said, const std::string& line) const {
    if (said && log_) {
        log_(line);
    }
}

void TPortRefusalLog::OnStop() {
    timer_ = 0;
    refusals_.CloseWindow();
    WriteSummaries(0);
    refusals_.Reset();
}

void TPortRefusalLog::WriteSummaries(int64_t now) {
    for (const std::string& line : refusals_.TakeSummaries(now)) {
        Write(true, line);
    }
}

void TPortRefusalLog::ArmTimer() {
    const auto end = refusals_.WindowEnd();
    // A nonzero timer_ means one is already armed. No window end means there is nothing to wait
    // for.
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
