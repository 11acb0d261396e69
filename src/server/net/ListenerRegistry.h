#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/Clock.h"
#include "protocol/AudioProtocol.h"
#include "server/net/BanList.h"
#include "server/net/LoginMachine.h"
#include "server/net/SlotTable.h"

namespace brivanta::server {

// The listeners' side of the stream port: the client table (slots), the
// refusals in force (bans), and the login policy (password, handshake
// bound, the server's half of the handshake), with the lock that makes them
// safe to share, and the clock's tick the holds are measured on. It holds
// the parts that do those jobs (TSlotTable, TBanList, TLoginMachine); the
// stream port drives it, the engine sets it up and reads it for the views.
//
// Threads: the stream port's reactor thread logs clients in and writes their
// slots; the main thread sets FNow, sweeps, resizes the table and reads the
// snapshots. The slot table and the refusals are guarded by slotsMutex_, the
// password by settingsMutex_; no lock is held while a socket is read or
// written, and the two locks are never nested.
//
// Ownership: the engine owns the registry; the stream port holds a reference
// and sets the wake hook for as long as it exists.
class TListenerRegistry {
  public:
    static constexpr int kMaxSlotCount = 2048;
    // This system bounds every handshake read: a client that connects and stays
    // silent would otherwise hold its connection for ever. A time-out counts
    // as the read failure it is.
    static constexpr int kHandshakeReadTimeoutMs = 10000;

    explicit TListenerRegistry(common::IClock& clock);

    // Settings, any thread. An empty password admits every password.
    void SetPassword(const std::string& password);
    void SetHandshakeReadTimeout(int ms) { handshakeReadTimeoutMs_ = ms; }
    int HandshakeReadTimeout() const { return handshakeReadTimeoutMs_; }

    // Main thread, first on every work tick: FNow = the clock's tick.
    void UpdateNow();
    int64_t FNow() const { return now_; }

    // Main thread.
    void SetSlotCount(int count);
    int SlotCount() const;
    void Sweep();
    void ClearSlot(int index);
    std::vector<TClientSlot> Slots() const;  // a snapshot for the views
    std::vector<TClientSlot> Bans() const;   // the refusals in force, as Banned records

    // Slot table operations; any thread.
    uint8_t RefusalFor(const common::TNetAddress& address) const;
    void Refuse(TClientSlot record, int tenths);
    uint8_t TakeSlot(TClientSlot record, const TSlotTable::TakeOverCheck& mayTakeOver = {},
                     std::optional<uint16_t>* takenOver = nullptr);

    // The stream port's side. The wake hook is called (on the calling thread)
    // whenever the slot table changes, so that the port looks its listeners'
    // slots up again. One port at a time; once SetWakeHook({}) has returned,
    // the old hook is not running and will not run again.
    void SetWakeHook(std::function<void()> hook);
    // Starts the handshake of a connection from address:port: its record and
    // its machine with the first step taken, which announces the stream.
    struct PeerLogin {
        TClientSlot record;
        TLoginMachine machine;
    };
    // steadyNowMs: the port's own clock, which the read deadlines use.
    PeerLogin BeginLogin(const common::TNetAddress& address, uint16_t port,
                         const protocol::TStreamParams& stream, int64_t steadyNowMs,
                         TLoginMachine::Step& firstStep);
    // Stores the outcome of an ended handshake (the refusal, or the slot of an
    // admitted client, see TSlotTable::TakeSlot for mayTakeOver, which runs
    // on the calling thread under the slot lock and must not call back).
    struct LoginOutcome {
        uint8_t code = protocol::lrAdmitted;  // the final result code
        std::optional<uint16_t> takenOver;    // the port whose place it took
    };
    LoginOutcome EndLogin(TClientSlot record, const TLoginMachine::Result& result,
                          const TSlotTable::TakeOverCheck& mayTakeOver);
    // One admitted peer: its next number to store, and its slot's state found
    // (ssFree when it has no slot any more).
    struct PeerSync {
        common::TNetAddress address;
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
    bool SetPeerOffline(const common::TNetAddress& address, uint16_t port, bool onlyIfOnline);
    void StoreNextSeq(const common::TNetAddress& address, uint16_t port, uint16_t next);

    // Address texts: "a.b.c.d" or compressed IPv6, and "a.b.c.d:port" or
    // "[ipv6]:port".
    static std::string AddressText(const common::TNetAddress& address);
    static std::string AddressPortText(const common::TNetAddress& address, uint16_t port);
    // The four numbers of a dotted text, where a part that is not 0..255
    // gives 0; a text with a colon is read as an IPv6 address (0.0.0.0 when
    // it is none).
    static common::TNetAddress ParseAddress(const std::string& dotted);
    // Whether a refused client is sent its login result in a message block.
    static bool SendsResultMessage(uint8_t result) { return result >= 1 && result <= 128; }
    // The server log line of a login result ("" = none).
    static std::string LoginLogLine(uint8_t result, bool restore, const std::string& addressText);

  private:
    // Runs the wake hook when the slot table's version moved past `before`.
    void WakeIfChanged(uint64_t before);
    void Wake();

    common::IClock& clock_;
    std::atomic<int64_t> now_;
    std::atomic<int> handshakeReadTimeoutMs_{kHandshakeReadTimeoutMs};
    std::mutex wakeMutex_;
    std::function<void()> wakeHook_;  // guarded by wakeMutex_

    mutable std::mutex settingsMutex_;
    std::string password_;  // guarded by settingsMutex_

    mutable std::mutex slotsMutex_;
    TSlotTable slots_;  // guarded by slotsMutex_
    TBanList bans_;     // guarded by slotsMutex_
};

}  // namespace brivanta::server
