#include "server/engine/ServerAlarms.h"

namespace brivanta::server {

namespace {

constexpr common::TAlarmKind kKinds[] = {
    {"input_device_lost", "input device lost"},
    {"stream_output_down", "stream output down"},
    {"input_silent", "input silent"},
    {"fallback", "playing fallback"},
};

}  // namespace

const std::span<const common::TAlarmKind> kServerAlarms = kKinds;

}  // namespace brivanta::server
