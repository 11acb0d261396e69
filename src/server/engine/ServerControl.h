#pragma once

#include <string>

#include "common/StateSource.h"
#include "server/engine/ServerState.h"
#include "server/settings/ServerSetting.h"

namespace brivanta::server {

// What the window, the local link and a signal handler see of the server
// engine: its commands and its published state, nothing of its parts.
//
// Threads: every member from any thread. Commands are posted into the
// engine's loop and carried out there in the order posted; once the engine
// is closed they do nothing.
class IServerControl : public common::IStateSource<TServerState> {
  public:
    virtual void RequestRun() = 0;   // the Run button
    virtual void RequestStop() = 0;  // the Stop button
    // Newly saved settings, applied as the settings button does; what changed
    // is measured against the settings in use when the command runs.
    virtual void RequestApplySettings(const TSetting& saved) = 0;
    // Re-reads the settings file and applies what changed (SIGHUP).
    virtual void RequestReload() = 0;
    // A click on the status label: ends the start-up delay at the next tick.
    virtual void RequestStatusClick() = 0;
    // The settings dialog's plug-in page, at once: loads a plug-in into the
    // chain (unless it holds that file already), unloads it, or opens its
    // configuration; plug-ins are found by file name.
    virtual void RequestLoadPlugin(const std::string& folder, const std::string& fileName) = 0;
    virtual void RequestUnloadPlugin(const std::string& fileName) = 0;
    virtual void RequestConfigPlugin(const std::string& fileName) = 0;

    // A line for the event log.
    virtual void OutLog(const std::string& text) = 0;
};

}  // namespace brivanta::server
