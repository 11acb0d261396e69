#pragma once

#include <cstdint>
#include <string>

#include "client/report/ClientStatus.h"
#include "client/settings/ClientSetting.h"
#include "common/StateSource.h"

namespace brivanta::client {

// What the window, the local link and a signal handler see of the client
// engine: its commands and its published status, nothing of its parts.
//
// Threads: every member from any thread. Commands are posted into the
// engine's loop and carried out there in the order posted, each followed by
// a publish of the status it changed; once the engine is closed they do
// nothing.
class IClientControl : public common::IStateSource<TClientStatus> {
  public:
    virtual void RequestPlay() = 0;  // a press of Play, at once or once the device is found
    virtual void RequestStop() = 0;  // a press of Stop
    // A control program's start and stop, with or without a fade.
    virtual void RequestRunPlay(bool fade) = 0;
    virtual void RequestStopPlay(bool fade) = 0;
    // A fade in to 100 or out to 0 that neither starts nor stops the client.
    virtual void RequestFade(bool in) = 0;
    virtual void RequestVolume(int32_t volume) = 0;  // 0..100 (clamped)
    // A second start with the same settings asks to show the window.
    virtual void RequestShowWindow() = 0;
    // A settings change saved by the window's dialog; a reload of the file.
    virtual void RequestApplySettings(const TSetting& saved) = 0;
    virtual void RequestReload() = 0;
    // The settings dialog's plug-in page acts at once on the running chain,
    // finding a plug-in by its file name.
    virtual void RequestLoadPlugin(const std::string& folder, const std::string& fileName) = 0;
    virtual void RequestUnloadPlugin(const std::string& fileName) = 0;
    virtual void RequestConfigPlugin(const std::string& fileName) = 0;

    // The latest published status.
    TClientStatus Status() const { return *State(); }
};

}  // namespace brivanta::client
