#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "link/LinkFrame.h"
#include "link/LinkListener.h"

namespace brivanta::link {

// The thread that owns a TWinMSG, as the link needs it: a door into it and a
// repeating timer on it. An engine passes its event loop through TLoopLinkOwner.
class ILinkOwner {
  public:
    virtual ~ILinkOwner() = default;
    // Any thread: runs the task on the owner's thread.
    virtual void Post(std::function<void()> task) = 0;
    virtual uint64_t AddTimer(int64_t intervalMs, std::function<void()> task) = 0;
    virtual void RemoveTimer(uint64_t id) = 0;
};

// Any loop with Post, AddTimer and RemoveTimer (common::TEventLoop).
template <typename Loop>
class TLoopLinkOwner final : public ILinkOwner {
  public:
    explicit TLoopLinkOwner(Loop& loop) : loop_(loop) {}
    void Post(std::function<void()> task) override { loop_.Post(std::move(task)); }
    uint64_t AddTimer(int64_t intervalMs, std::function<void()> task) override {
        return loop_.AddTimer(intervalMs, std::move(task));
    }
    void RemoveTimer(uint64_t id) override { loop_.RemoveTimer(id); }

  private:
    Loop& loop_;
};

// One joined control program.
struct TWinMSGPeer {
    bool Active = true;   // receives broadcasts
    uint32_t Window = 0;  // the identity of its connection
    std::string ClassName;
};

// A WM_LINK as the program's handler receives it.
struct TLinkMessage {
    uint32_t WParam = 0;  // the sender's identity
    int32_t LParam = 0;   // Code x 65536 + Value
};

// A copy-data record as the program's handler receives it.
struct TCopyDataStruct {
    uint32_t Sender = 0;
    int32_t DwData = 0;  // Code x 65536 + Value
    std::vector<uint8_t> Bytes;
};

struct TWinMSGOptions {
    std::string Folder;       // empty: DefaultLinkFolder()
    std::string ProgramName;  // the socket is FOLDER/ProgramName-PID.sock
    TProgramDescription Description;
    // Owner's thread: the program's handlers of WM_LINK and copy-data; the
    // result goes back to the peer when it waits. Unset: answered with 0.
    std::function<int32_t(const TLinkMessage&)> OnCommand;
    std::function<int32_t(const TCopyDataStruct&)> OnData;
    // When set, a result goes back in a task posted to the owner after the
    // handler has run, behind whatever work the handler posted there: the
    // peer hears back once that work is done (a program whose handlers post
    // commands into the loop they run on).
    bool AnswerBehindPostedWork = false;
    // Owner's thread: a peer asks the program to show its window.
    std::function<void()> OnRestore;
    // Owner's thread: the program's status as one JSON object, sent to a peer
    // that asks for it, in any mode. Unset: "{}".
    std::function<std::string()> OnStatus;
    // Any thread: failures the user should hear about.
    std::function<void(const std::string&)> Log;
};

// The program's side of the local link: the peers (control programs that
// joined), the link's control messages, the 100 ms peer check, and sends to
// one peer or all of them.
//
// Threads: the owner's thread (an engine's loop) owns Peers, Pending, Busy and
// DefaultActive and runs every operation, the handlers and CheckPeers. Socket
// I/O runs on the listener's link thread, which hands each arrival to the
// owner through ILinkOwner::Post. A waiting send blocks the owner for at most
// kSendWaitMs; a peer that let one run out is skipped at once until it
// answers again. Broadcasts never wait: their frames are queued per peer.
// Create and destroy the link on the owner's thread, or while it is idle.
class TWinMSG {
  public:
    static constexpr int64_t kCheckIntervalMs = 100;
    static constexpr int kSendWaitMs = 1000;

    // Create: listens and starts the peer check. A failure to listen is
    // logged and reported by InitStatus; the link then has no peers.
    TWinMSG(ILinkOwner& owner, TWinMSGOptions options);
    // Destroy: drops every peer without telling it.
    ~TWinMSG();
    TWinMSG(const TWinMSG&) = delete;
    TWinMSG& operator=(const TWinMSG&) = delete;

    // 0, or the errno value of the failure to listen.
    int InitStatus() const { return initStatus_; }
    const std::string& SocketPath() const { return socketPath_; }
    // The program's own identity, the sender of everything it sends.
    uint32_t OwnWindow() const { return ownWindow_; }
    // Any thread: what peers that connect from now on are told.
    void SetDescription(TProgramDescription description);

    // Handles join, probe and leave; true when Code is LINK_CONTROL.
    bool HandleCommand(const TLinkMessage& message, int32_t& code, int32_t& value);
    // One WM_LINK to one peer. With wait: its result, 0 when it is gone or
    // does not answer within kSendWaitMs. Without: 0 queued, 1 refused.
    // Code outside 0..32767 or Value outside 0..65535: std::out_of_range.
    int32_t SendCommand(uint32_t window, int32_t code, int32_t value, bool wait);
    // SendCommand to every active peer, in identity order, without waiting.
    void Broadcast(int32_t code, int32_t value, bool wait);
    // One copy-data block to one peer, waiting as SendCommand does. A block
    // above kMaxPayload bytes: std::out_of_range.
    int32_t SendData(uint32_t window, int32_t code, int32_t value, const uint8_t* data,
                     size_t size);
    // SendData to every active peer without waiting.
    void BroadcastData(int32_t code, int32_t value, const uint8_t* data, size_t size);
    // Code, Value and the bytes of a received block (valid while the record lives).
    static void DecodeData(const TCopyDataStruct& record, int32_t& code, int32_t& value,
                           size_t& size, const uint8_t*& data);
    // The 100 ms check: admits Pending in arrival order, removes closed peers.
    void CheckPeers();

    const std::vector<TWinMSGPeer>& Peers() const { return peers_; }
    const std::vector<TWinMSGPeer>& Pending() const { return pending_; }
    bool Busy() const { return busy_; }
    bool DefaultActive = true;

  private:
    void Deliver(TFrame frame);
    // Owner's thread: a peer's request: the status, sent back under its Serial.
    void SendStatus(uint32_t peer, uint32_t serial);
    void Log(const std::string& text) const;

    ILinkOwner& owner_;
    TWinMSGOptions options_;
    TLinkListener listener_;
    std::string socketPath_;
    uint32_t ownWindow_ = 0;
    int initStatus_ = 0;
    uint64_t timer_ = 0;
    // Tasks posted to the owner check it, so none runs after destruction.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    std::vector<TWinMSGPeer> peers_;    // by Window as signed numbers
    std::vector<TWinMSGPeer> pending_;  // in arrival order
    bool busy_ = false;
};

}  // namespace brivanta::link
