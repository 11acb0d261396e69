#pragma once

#include <string>

#include "client/report/ClientStatus.h"

namespace brivanta::client {

// The client's status as a page of the Prometheus text format, every metric
// named brivanta_client_*: state, buffer held and target, rate correction,
// clock drift, connects and reconnects, blocks lost and duplicated, levels,
// fallback, alarms. docs/operations.md lists them.
std::string ClientMetricsText(const TClientStatus& status);

}  // namespace brivanta::client
