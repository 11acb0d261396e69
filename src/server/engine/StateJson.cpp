#include "server/engine/StateJson.h"

#include "common/Alarms.h"

namespace brivanta::server {

std::string StateJson(const TServerState& state) {
    return std::string("{\"state\":\"") + (state.Online ? "online" : "down") +
           "\",\"listeners\":" + std::to_string(state.Listeners) +
           ",\"queue\":" + std::to_string(state.Queue) +
           ",\"seq\":" + std::to_string(static_cast<unsigned>(state.Seq)) +
           ",\"alarms\":" + common::RaisedAlarmsJson(state.Alarms) + "}";
}

}  // namespace brivanta::server
