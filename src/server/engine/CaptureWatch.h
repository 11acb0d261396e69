#pragma once

#include <cstdint>

#include "common/Alarms.h"
#include "common/Clock.h"
#include "server/chain/SendChainBuilder.h"
#include "server/net/LogFunction.h"
#include "server/settings/ServerSetting.h"

namespace brivanta::server {

// The send chain's input, watched for the engine: the capture on the
// settings' device (a missing or stopped one tried again every
// kDeviceRetryMs), and the alarms and log lines of the input's changes
// (device lost, silence, fallback on and off, a fallback file that does not
// open).
//
// Threads: the engine's loop thread: every call.
//
// Ownership: holds references to the chain, the alarms and the clock, which
// must outlive it.
class TCaptureWatch {
  public:
    static constexpr int64_t kDeviceRetryMs = 1000;

    TCaptureWatch(common::IClock& clock, TSendChainBuilder& chain, common::TAlarms& alarms,
                  LogFn log);

    // The chain's capture on the settings' device, with the alarm "input
    // device lost" raised or cleared by the outcome.
    bool PrepareDevice(const TSetting& settings);
    // The fallback, the capture and the encoder: true when a stream can run
    // (on the capture, or on the fallback without one).
    bool PrepareInput(const TSetting& settings);
    // A capture that is missing or stopped is tried again, at most every
    // kDeviceRetryMs, while the chain is ready; true when it came back.
    bool RetryDevice(const TSetting& settings);
    // Every work tick, in every phase: the alarm of a fallback file that
    // does not open follows the chain's last load.
    void WatchFallbackFile(const TSetting& settings);
    // A change of the pipeline's input: its log line and alarm.
    void InputChanged(const TSetting& settings, const TInputChange& change);

  private:
    common::IClock& clock_;
    TSendChainBuilder& chain_;
    common::TAlarms& alarms_;
    const LogFn log_;
    int64_t nextDeviceTryMs_ = 0;  // RetryDevice's next attempt
};

}  // namespace brivanta::server
