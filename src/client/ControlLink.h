#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "client/ClientLink.h"
#include "client/ClientSetting.h"
#include "common/EventLoop.h"
#include "link/WinMSG.h"

namespace brivanta::client {

// The client's own local control link: its socket for control programs, the
// description they are given, and the decoding of their commands (start,
// stop, fades, volume) into calls of the engine. Everything the engine sends
// to control programs goes through the TClientLinks it serves.
//
// Threads: the client's loop thread; the link's socket is served by tasks and
// a timer on that loop.
class TControlLink {
  public:
    struct Commands {
        std::function<void(bool fade)> runPlay;
        std::function<void(bool fade)> stopPlay;
        std::function<void(bool in)> fade;
        std::function<void(int32_t)> volume;
        std::function<void()> restore;  // a second start asks to show the window
        std::function<void(const std::string&)> log;
        std::function<void()> obeyed;  // after each command that was obeyed
    };

    TControlLink(common::EventLoop& loop, TClientLinks& links, const TSetting& settings);
    ~TControlLink();

    // Opens the link in `folder` (nothing when empty) and describes the client.
    void Open(const std::string& folder, const std::string& settingsPath, Commands commands);
    // What control programs that connect from now on are told of this client.
    void Describe(const std::string& settingsPath);
    void Close();

  private:
    // A control program's command, answered with the result it waits for;
    // obeyed only by an interactive client (Mode 2).
    int32_t Receive(const link::TLinkMessage& message);

    TClientLinks& links_;
    const TSetting& settings_;
    link::LoopLinkOwner<common::EventLoop> owner_;
    std::unique_ptr<link::TWinMSG> winMsg_;
    Commands commands_;
};

}  // namespace brivanta::client
