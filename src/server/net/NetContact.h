#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/Clock.h"
#include "protocol/AudioProtocol.h"
#include "server/net/BanList.h"
#include "server/net/BlockQueue.h"
#include "server/net/LoginMachine.h"
#include "server/net/SlotTable.h"

namespace brivanta::server {

using LogFn = std::function<void(const std::string&)>;

// The one object the engine talks to about listeners: the client table, the
// send queue with its sequence counter, and the server's half of the
// handshake. It holds the parts that do those jobs (BlockQueue, SlotTable,
// BanList, LoginMachine) and makes them safe to share; the transport that
// moves the bytes (StreamServer) drives it.
//
// Threads: the processing thread, external-input threads and the main thread
// append blocks; the sender's loop thread logs clients in, reads the queue and
// writes their slots; the main thread sets FNow, sweeps, resizes the table and
// clears the queue. The queue has its own lock; the slot table and the
// refusals are guarded by slotsMutex_. No lock is held while a socket is read
// or written, and the two locks are never nested.
class TNetSender {
  public:
    static constexpr size_t kMaxQueuedBlocks = BlockQueue::kMaxBlocks;
    static constexpr int kMaxSlotCount = 2048;
    // This system bounds every handshake read: a client that connects and stays
    // silent would otherwise hold its connection for ever. A time-out counts
    // as the read failure it is.
    static constexpr int kHandshakeReadTimeoutMs = 10000;

    // outLog: the server log; connectLog: the connection log list. Both are
    // called from the sender's loop thread too.
    TNetSender(common::IClock& clock, LogFn outLog, LogFn connectLog);

    // Settings, any thread. An empty password admits every password.
    void SetPassword(const std::string& password);
    void SetStreamParams(const protocol::TStreamParams& params);
    protocol::TStreamParams StreamParams() const;
    void SetHandshakeReadTimeout(int ms) { handshakeReadTimeoutMs_ = ms; }
    int HandshakeReadTimeout() const { return handshakeReadTimeoutMs_; }

    // Main thread, first on every work tick: FNow = the clock's tick.
    void UpdateNow();
    int64_t FNow() const { return now_; }

    // Main thread.
    void SetSlotCount(int count);
    int SlotCount() const;
    void ClearQueue();
    void Sweep();
    void ClearSlot(int index);
    std::vector<TClientSlot> Slots() const;  // a snapshot for the views
    std::vector<TClientSlot> Bans() const;   // the refusals in force, as Banned records

    // Any thread. Length 0 queues nothing but still drops down to the limit.
    void AddBlock(const void* data, size_t length, uint8_t blockType);
    size_t QueueSize() const;
    uint16_t LastSeq() const;  // the sequence counter

    // Slot table operations; any thread.
    int FindSlotFor(const IPv4Address& address) const;
    uint8_t RefusalFor(const IPv4Address& address) const;
    void Refuse(TClientSlot record, int tenths);
    uint8_t TakeSlot(TClientSlot record);
    void LogConnect(const std::string& text);
    void OutLog(const std::string& text);

    // The transport's side. The wake hook is called (on the calling thread)
    // whenever a block is queued or the slot table changes, so that the
    // transport serves its listeners or looks their slots up again. One
    // transport at a time; once SetWakeHook({}) has returned, the old hook
    // is not running and will not run again.
    void SetWakeHook(std::function<void()> hook);
    // Starts the handshake of a connection from address:port: its record and
    // its machine with the first step taken.
    struct PeerLogin {
        TClientSlot record;
        LoginMachine machine;
    };
    // steadyNowMs: the transport's own clock, which the read deadlines use.
    PeerLogin BeginLogin(const IPv4Address& address, uint16_t port, int64_t steadyNowMs,
                         LoginMachine::Step& firstStep);
    // Stores the outcome of an ended handshake (the refusal, or the slot of an
    // admitted client); returns the final result code.
    uint8_t EndLogin(TClientSlot record, const LoginMachine::Result& result);
    // The block numbered next (0xFFFF resolves to the newest block's number).
    bool NextBlock(uint16_t& next, TStreamBlock& block) const;
    // The same for a listener: when the queue does not hold its number and
    // will not queue it next (another run of the server, or a block long
    // dropped), it goes on from the newest block; waiting for the number
    // would hold it without a block until the counter came round.
    bool NextBlockOrNewest(uint16_t& next, TStreamBlock& block) const {
        return queue_.FindOrNewest(next, block);
    }
    // A reader with a thread of its own (e.g. an outgoing relay) waits here
    // for the block numbered seq: true once it has been appended, false after
    // timeoutMs or when stop is requested.
    bool WaitForBlock(uint16_t seq, int timeoutMs, std::stop_token stop) const {
        return queue_.WaitForBlock(seq, timeoutMs, std::move(stop));
    }
    // One admitted peer: its next number to store, and its slot's state found
    // (ssFree when it has no slot any more).
    struct PeerSync {
        IPv4Address address;
        uint16_t port;
        uint16_t nextSeq;
        TSlotState state;
    };
    // Under one lock: stores each peer's next number in its Online slot and
    // reads its slot's state. Returns the slot table's version.
    uint64_t SyncPeers(std::vector<PeerSync>& peers);
    uint64_t SlotVersion() const;
    // The peer's slot becomes Offline with a hold of its buffer length; with
    // onlyIfOnline a slot in another state is left. Whether the peer is known
    // here: it has a slot, or its connection is the one refused.
    bool SetPeerOffline(const IPv4Address& address, uint16_t port, bool onlyIfOnline);
    void StoreNextSeq(const IPv4Address& address, uint16_t port, uint16_t next);

    // Address texts: "a.b.c.d" and "a.b.c.d:port".
    static std::string AddressText(const IPv4Address& address);
    static std::string AddressPortText(const IPv4Address& address, uint16_t port);
    // The four numbers of a dotted text; a part that is not 0..255 gives 0.
    static IPv4Address ParseAddress(const std::string& dotted);
    // Whether a refused client is sent its login result in a message block.
    static bool SendsResultMessage(uint8_t result) { return result >= 1 && result <= 128; }
    // The server log line of a login result ("" = none).
    static std::string LoginLogLine(uint8_t result, bool restore, const std::string& addressText);

  private:
    // Runs the wake hook when the slot table's version moved past `before`.
    void WakeIfChanged(uint64_t before);
    void Wake();

    common::IClock& clock_;
    const LogFn outLog_;
    const LogFn connectLog_;
    std::atomic<int64_t> now_;
    std::atomic<int> handshakeReadTimeoutMs_{kHandshakeReadTimeoutMs};
    std::mutex wakeMutex_;
    std::function<void()> wakeHook_;  // guarded by wakeMutex_

    mutable std::mutex settingsMutex_;
    std::string password_;                  // guarded by settingsMutex_
    protocol::TStreamParams streamParams_;  // guarded by settingsMutex_

    BlockQueue queue_;

    mutable std::mutex slotsMutex_;
    SlotTable slots_;  // guarded by slotsMutex_
    BanList bans_;     // guarded by slotsMutex_
};

}  // namespace brivanta::server
