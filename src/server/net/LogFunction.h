#pragma once

#include <functional>
#include <string>

namespace brivanta::server {

// A log line's sink, injected into every unit that logs: the engine hands
// each unit the server log's OutLog (or the connection log's AddHello).
// Called from the unit's own threads, so the sink must be thread-safe.
using LogFn = std::function<void(const std::string&)>;

// The two logs of a network port.
struct TPortLogs {
    LogFn out;      // the server log
    LogFn connect;  // the connection log list
};

}  // namespace brivanta::server
