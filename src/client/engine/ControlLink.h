#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "client/engine/ClientControl.h"
#include "client/report/ClientLink.h"
#include "common/EventLoop.h"
#include "link/WinMSG.h"

namespace brivanta::client {

// The client's own local control link: its socket for control programs, the
// description they are given, its status (StatusJson of the published status)
// for those that ask, and the decoding of their commands (start, stop, fades,
// volume, show the window) into the engine's Request commands, the same door
// the window uses. Control programs may join to watch in every mode; commands
// are obeyed in interactive mode only. A command's answer is sent behind the
// command it posted, so a control program that waits for it finds the
// command carried out and its status published. Everything the engine sends
// to control programs goes through the TClientLinks it serves.
//
// Threads: the client's loop thread; the link's socket is served by tasks and
// a timer on that loop, the loop the engine's commands run on.
//
// Ownership: the engine owns it and opens and closes it; it holds references
// to the engine's control face and the links.
class TControlLink {
  public:
    TControlLink(common::TEventLoop& loop, TClientLinks& links, IClientControl& engine,
                 std::function<void(const std::string&)> log);
    ~TControlLink();
    TControlLink(const TControlLink&) = delete;
    TControlLink& operator=(const TControlLink&) = delete;

    // Opens the link in `folder` (nothing when empty) and describes the client.
    void Open(const std::string& folder, const std::string& settingsPath);
    // Whether control programs are obeyed (Mode 2) and the number a probe is
    // answered with; control programs that connect from now on are told.
    void SetInteractive(bool interactive, int32_t pid);
    void Close();

  private:
    // A control program's command, answered with the result it waits for;
    // obeyed only by an interactive client.
    int32_t Receive(const link::TLinkMessage& message);
    link::TProgramDescription Description() const;

    TClientLinks& links_;
    IClientControl& engine_;
    const std::function<void(const std::string&)> log_;
    bool interactive_ = false;
    int32_t pid_ = 0;
    std::string settingsPath_;
    link::TLoopLinkOwner<common::TEventLoop> owner_;
    std::unique_ptr<link::TWinMSG> winMsg_;
};

}  // namespace brivanta::client
