#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/EventLoop.h"
#include "link/WinMSG.h"
#include "server/engine/ServerControl.h"
#include "server/net/LogFunction.h"
#include "server/stream/StreamQueue.h"

namespace brivanta::server {

// The server's end of the local control link: control programs join it in
// every mode and may ask for its status (StateJson of the published state),
// and in interactive mode (ExtMode 2) they run and stop the stream and send
// blocks into it. Commands go to the engine through its control face (its
// Request commands, carried out on the loop right after the command's
// handler, which has answered by then); data blocks go straight into the
// stream queue, as the LAN input's do, while the engine's published state
// says it is online.
//
// Threads: every call belongs to the engine's loop thread; the link's
// handlers run there too.
//
// Ownership: the engine owns it, opens it at Start and closes it at Close;
// it holds references to the engine's control face and the queue.
class TLocalLink {
  public:
    struct Options {
        std::string folder;  // of the link's socket; empty: no link
        std::string settingsPath;
    };

    TLocalLink(common::TEventLoop& loop, IServerControl& engine, TStreamQueue& queue,
               Options options, LogFn log);
    ~TLocalLink();
    TLocalLink(const TLocalLink&) = delete;
    TLocalLink& operator=(const TLocalLink&) = delete;

    void Open();
    // FInteractive; control programs that connect from now on are told.
    void SetInteractive(bool interactive, int32_t extPid);
    // Leaves interactive mode, tells every joined control program that the
    // server closes, waiting for each (at most the link's bound), and closes
    // the link.
    void Close();

  private:
    // A control program's command or data block, answered with the result
    // it waits for. Obeyed only in interactive mode.
    int32_t ReceiveCMD(const link::TLinkMessage& message);
    int32_t ReceiveData(const link::TCopyDataStruct& record);
    link::TProgramDescription Description() const;

    IServerControl& engine_;
    TStreamQueue& queue_;
    const Options options_;
    const LogFn log_;
    bool interactive_ = false;
    int32_t extPid_ = 0;
    link::TLoopLinkOwner<common::TEventLoop> owner_;
    std::unique_ptr<link::TWinMSG> link_;
};

}  // namespace brivanta::server
