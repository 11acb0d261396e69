#pragma once

#include <cstddef>
#include <span>

#include "common/Alarms.h"

namespace brivanta::server {

// The server's alarms, in the order of kServerAlarms:
// - input device lost: the capture device named by Device is not there, does
//   not start, or stops delivering while it runs; cleared when it captures,
//   or when the server relays;
// - stream output down: the stream port could not start while the stream
//   should run; cleared when the server goes on the air or is stopped;
// - input silent: with a fallback or an alarm command set, the capture stayed below
//   SilenceLevel for SilenceSeconds; cleared after kFallbackReturnSeconds
//   above it;
// - playing fallback: the stream carries the fallback instead of the
//   capture; cleared when it carries the capture again.
enum TServerAlarm : size_t {
    alInputDeviceLost = 0,
    alStreamOutputDown = 1,
    alInputSilent = 2,
    alFallback = 3,
};
extern const std::span<const common::TAlarmKind> kServerAlarms;

}  // namespace brivanta::server
