#pragma once

#include <string>

#include "server/engine/ServerState.h"

namespace brivanta::server {

// The server's state as one JSON object: "state" ("online" or "down"),
// "listeners" (slots Online), "queue" (blocks queued), "seq" (the last
// sequence number) and "alarms" (the raised ones). The --status-interval
// line and the local link's status both give it.
std::string StateJson(const TServerState& state);

}  // namespace brivanta::server
