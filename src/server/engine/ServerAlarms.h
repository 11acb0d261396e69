#pragma once

#include <cstddef>
#include <span>

#include "common/Alarms.h"

namespace brivanta::server {

// The server's alarms, in the order of kServerAlarms:
// - input device lost: the capture device named by Device is not there or
//   does not start; cleared when it captures, or when the server relays;
// - stream output down: the stream port could not start while the stream
//   should run; cleared when the server goes on the air or is stopped.
enum TServerAlarm : size_t {
    alInputDeviceLost = 0,
    alStreamOutputDown = 1,
};
extern const std::span<const common::TAlarmKind> kServerAlarms;

}  // namespace brivanta::server
