/*
 * Builds the status JSON by concatenating strings. seq is widened to unsigned so it prints as a
 * number, and the alarms arrive already encoded by common::RaisedAlarmsJson.
 */
#include "server/engine/StateJson.h"

#include "common/Alarms.h"

namespace brivanta::server {

std::string StateJson(const TServerState& state) {
    return std::string("{\"state\":\"") + (state.online ? "online" : "down") +
           "\",\"listeners\":" + std::to_string(state.listeners) +
           ",\"queue\":" + std::to_string(state.queue) +
           ",\"seq\":" + std::to_string(static_cast<unsigned>(state.seq)) +
           ",\"alarms\":" + common::RaisedAlarmsJson(state.alarms) + "}";
}

}  // namespace brivanta::server
