#pragma once

#include <cstdint>
#include <functional>

#include "common/Alarms.h"
#include "common/Clock.h"
#include "server/outputs/OutputSet.h"
#include "server/settings/ServerSetting.h"

namespace brivanta::server {

// The certificate the ports serve, watched for the engine: a certificate
// renewed at the same paths is served (looked at every lookMs), and the
// alarm "TLS certificate expiring" follows the one served.
//
// Threads: the engine's loop thread: every call.
//
// Ownership: holds references to the clock, the outputs and the alarms,
// which must outlive it.
class TCertificateWatch {
  public:
    // portsClosed: a restart for a renewed certificate left undone closed
    // the ports and did not open them.
    TCertificateWatch(common::IClock& clock, TOutputSet& outputs, common::TAlarms& alarms,
                      int64_t lookMs, std::function<void()> portsClosed);

    // Every work tick: at most every lookMs the outputs follow a renewed
    // certificate, and the alarm follows the one served.
    void Look(const TSetting& settings);
    // The alarm of the certificate's end, by the one served now.
    void CheckEnd(const TSetting& settings);

  private:
    common::IClock& clock_;
    TOutputSet& outputs_;
    common::TAlarms& alarms_;
    const int64_t lookMs_;
    const std::function<void()> portsClosed_;
    int64_t nextLookMs_ = 0;
};

}  // namespace brivanta::server
