#include "server/net/RefusalLog.h"

#include <utility>

namespace brivanta::server {

bool TRefusalLog::Refuse(const std::string& address, int64_t now) {
    CloseWindowIfOver(now);
    if (!windowStart_) {
        windowStart_ = now;
    }
    if (const auto found = said_.find(address); found != said_.end()) {
        ++found->second;
        return false;
    }
    if (said_.size() < kMaxAddressesSaid) {
        said_.emplace(address, 0);
        saidOrder_.push_back(address);
        return true;
    }
    if (notSaid_.size() < kMaxAddressesCounted) {
        notSaid_.insert(address);
    }
    ++notSaidRefusals_;
    return false;
}

std::vector<std::string> TRefusalLog::TakeSummaries(int64_t now) {
    CloseWindowIfOver(now);
    return std::exchange(pending_, {});
}

std::optional<int64_t> TRefusalLog::WindowEnd() const {
    if (!windowStart_) {
        return std::nullopt;
    }
    return *windowStart_ + kWindowMs;
}

void TRefusalLog::Reset() {
    windowStart_.reset();
    said_.clear();
    saidOrder_.clear();
    notSaid_.clear();
    notSaidRefusals_ = 0;
    pending_.clear();
}

void TRefusalLog::CloseWindowIfOver(int64_t now) {
    if (windowStart_ && now >= *windowStart_ + kWindowMs) {
        CloseWindow();
    }
}

void TRefusalLog::CloseWindow() {
    for (const std::string& address : saidOrder_) {
        if (const uint64_t unsaid = said_[address]; unsaid > 0) {
            pending_.push_back(Summary(unsaid, address));
        }
    }
    if (notSaidRefusals_ > 0) {
        const std::string addresses = (notSaid_.size() >= kMaxAddressesCounted ? "at least " : "") +
                                      std::to_string(notSaid_.size());
        pending_.push_back(Summary(notSaidRefusals_, addresses + " other addresses"));
    }
    std::vector<std::string> kept = std::move(pending_);
    Reset();
    pending_ = std::move(kept);
}

std::string TRefusalLog::Summary(uint64_t count, const std::string& from) const {
    return verb_ + " " + std::to_string(count) + " more " + what_ + " from " + from +
           " in the last minute";
}

}  // namespace brivanta::server
