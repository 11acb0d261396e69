#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "server/net/LogFunction.h"
#include "server/net/Reactor.h"
#include "server/net/RefusalLog.h"

namespace brivanta::server {

// A port's TRefusalLog on its reactor: a timer writes a window's summaries
// when the window ends, also when no refusal follows.
//
// Threads: Attach on the owner's thread before the reactor starts; the rest
// on the reactor's thread. Owned by its port.
class TPortRefusalLog {
  public:
    // verb, what: as TRefusalLog's.
    explicit TPortRefusalLog(std::string verb = "Refused", std::string what = "logins")
        : refusals_(std::move(verb), std::move(what)) {}

    void Attach(TReactor& reactor, LogFn log);
    // A refused login from address: writes the summaries due, and returns
    // whether the refusal's own lines are to be written.
    bool Refuse(const std::string& address, int64_t now);
    // Writes line when the refusal it belongs to was said.
    void Write(bool said, const std::string& line) const;
    // The reactor stops (its timers are dropped): the open window's
    // summaries are written now, and the next run starts afresh.
    void OnStop();

  private:
    void WriteSummaries(int64_t now);
    void ArmTimer();

    TReactor* reactor_ = nullptr;
    LogFn log_;
    TRefusalLog refusals_;
    TReactor::TimerId timer_ = 0;  // armed while a window is open
};

}  // namespace brivanta::server
