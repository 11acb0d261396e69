/*
 * Wraps the slot table and the ban list behind one mutex and keeps the password under another. It
 * caches the clock in now_, which only UpdateNow refreshes, so decisions between two UpdateNow
 * calls share one time. SetSlotCount, Sweep, ClearSlot and TakeSlot read the table's version under
 * the lock, release it, and wake the transport only if the version moved, so the hook never runs
 * under the slots lock. A login runs as BeginLogin, which builds the announcement and a login
 * machine, then EndLogin, which stores any refusal and takes a slot for an admitted login.
 */
#include "server/net/ListenerRegistry.h"

#include <algorithm>
#include <array>

namespace brivanta::server {

// now_ starts at the construction time, so calls made before the first UpdateNow use that.
TListenerRegistry::TListenerRegistry(common::IClock& clock) : clock_(clock), now_(clock.NowMs()) {}

void TListenerRegistry::SetPassword(const std::string& password) {
    std::lock_guard lock(settingsMutex_);
    password_ = password;
}

void TListenerRegistry::UpdateNow() {
    now_ = clock_.NowMs();
}

void TListenerRegistry::SetWakeHook(std::function<void()> hook) {
    std::lock_guard lock(wakeMutex_);
    wakeHook_ = std::move(hook);
}

// The hook only signals the transport, so it runs under the lock: a hook
// being removed is never running into a transport that is going away.
void TListenerRegistry::Wake() {
    std::lock_guard lock(wakeMutex_);
    if (wakeHook_) {
        wakeHook_();
    }
}

void TListenerRegistry::WakeIfChanged(uint64_t before) {
    if (SlotVersion() != before) {
        Wake();
    }
}

void TListenerRegistry::SetSlotCount(int count) {
    uint64_t before = 0;
    {
        std::lock_guard lock(slotsMutex_);
        before = slots_.Version();
        // A count outside 0..kMaxSlotCount is clamped, so a negative count is treated as 0.
        slots_.Resize(std::clamp(count, 0, kMaxSlotCount));
    }
    WakeIfChanged(before);
}

int TListenerRegistry::SlotCount() const {
    std::lock_guard lock(slotsMutex_);
    return slots_.Count();
}

void TListenerRegistry::Sweep() {
    uint64_t before = 0;
    {
        std::lock_guard lock(slotsMutex_);
        before = slots_.Version();
        // Slots and bans are swept together at the cached now_. Only the slot version is compared
        // afterwards, so a sweep that removes nothing but bans wakes nothing.
        slots_.Sweep(now_);
        bans_.Sweep(now_);
    }
    WakeIfChanged(before);
}

void TListenerRegistry::ClearSlot(int index) {
    uint64_t before = 0;
    {
        std::lock_guard lock(slotsMutex_);
        before = slots_.Version();
        slots_.Clear(index);
    }
    WakeIfChanged(before);
}

std::vector<TClientSlot> TListenerRegistry::Slots() const {
    std::lock_guard lock(slotsMutex_);
    return slots_.Slots();
}

std::vector<TClientSlot> TListenerRegistry::Bans() const {
    std::lock_guard lock(slotsMutex_);
    return bans_.Records();
}

uint8_t TListenerRegistry::RefusalFor(const common::TNetAddress& address) const {
    std::lock_guard lock(slotsMutex_);
    return bans_.RefusalFor(address, now_);
}

// A refusal changes no listener's slot: the transport need not be woken.
void TListenerRegistry::Refuse(TClientSlot record, int tenths) {
    std::lock_guard lock(slotsMutex_);
    bans_.Refuse(record, tenths, now_);
}

uint8_t TListenerRegistry::TakeSlot(TClientSlot record,
                                    const TSlotTable::TakeOverCheck& mayTakeOver,
                                    std::optional<uint16_t>* takenOver) {
    uint64_t before = 0;
    // lrNoSlot is only a starting value; the table's answer always replaces it.
    uint8_t result = protocol::lrNoSlot;
    {
        std::lock_guard lock(slotsMutex_);
        before = slots_.Version();
        result = slots_.TakeSlot(record, mayTakeOver, takenOver);
    }
    WakeIfChanged(before);
    return result;
}

TListenerRegistry::PeerLogin TListenerRegistry::BeginLogin(const common::TNetAddress& address,
                                                           uint16_t port,
                                                           const protocol::TStreamParams& stream,
                                                           int64_t steadyNowMs,
                                                           TLoginMachine::Step& firstStep) {
    TClientSlot record;
    record.address = address;
    record.port = port;
    // connectionTime takes the cached wall-clock now_, while the login machine times itself by the
    // steadyNowMs the caller passes.
    record.connectionTime = now_;
    protocol::Bytes announcement;
    std::string password;
    {
        // The announcement is encoded and the password copied under the settings lock, so a
        // concurrent SetPassword reaches this login wholly or not at all.
        std::lock_guard lock(settingsMutex_);
        announcement = protocol::EncodeServerAnnouncement(clock_.NowUtcDays(), stream);
        password = password_;
    }
    // The machine gets a callback that asks, each time it is called, whether the address is
    // refused at that moment. The callback captures this, so the registry must outlive the
    // machine.
    PeerLogin login{record, TLoginMachine(std::move(password), handshakeReadTimeoutMs_,
                                          [this, address] { return RefusalFor(address) != 0; })};
    // Begin receives the address's current refusal byte, which is 0 when the address is not
    // refused.
    firstStep = login.machine.Begin(RefusalFor(address), std::move(announcement), steadyNowMs);
    return login;
}

TListenerRegistry::LoginOutcome TListenerRegistry::EndLogin(
    TClientSlot record, const TLoginMachine::Result& result,
    const TSlotTable::TakeOverCheck& mayTakeOver) {
    record.bufferLength = result.bufferLength;
    record.nextSeq = result.nextSeq;
    // The refusal is stored before the code is looked at, so any result with banTenths above 0
    // leaves the address refused, whatever its code.
    if (result.banTenths > 0) {
        Refuse(record, result.banTenths);
    }
    LoginOutcome outcome{result.code, std::nullopt};
    if (result.code == protocol::lrAdmitted) {
        // Only an admitted login asks the table for a slot. The table's answer, which can still be
        // a failure, replaces the code, and takenOver is passed for the table to fill.
        outcome.code = TakeSlot(record, mayTakeOver, &outcome.takenOver);
    }
    return outcome;
}

uint64_t TListenerRegistry::SyncPeers(std::vector<PeerSync>& peers) {
    std::lock_guard lock(slotsMutex_);
    // Each peer gets its current slot state, ssFree when it has no slot, and only online peers
    // write back their next sequence number. The returned version lets the caller compare later
    // and tell whether the slots changed.
    for (auto& peer : peers) {
        const int index = slots_.FindPeer(peer.address, peer.port);
        peer.state = index < 0 ? ssFree : slots_.Slots()[static_cast<size_t>(index)].state;
        if (peer.state == ssOnline) {
            slots_.StoreNextSeq(peer.address, peer.port, peer.nextSeq);
        }
    }
    return slots_.Version();
}

uint64_t TListenerRegistry::SlotVersion() const {
    std::lock_guard lock(slotsMutex_);
    return slots_.Version();
}

bool TListenerRegistry::SetPeerOffline(const common::TNetAddress& address, uint16_t port,
                                       bool onlyIfOnline) {
    std::lock_guard lock(slotsMutex_);
    // True when the table found a slot for this address and port, or when the ban list holds a
    // refusal of that same address and port.
    return slots_.SetPeerOffline(address, port, onlyIfOnline, now_) >= 0 ||
           bans_.Holds(address, port);
}

void TListenerRegistry::StoreNextSeq(const common::TNetAddress& address, uint16_t port,
                                     uint16_t next) {
    std::lock_guard lock(slotsMutex_);
    slots_.StoreNextSeq(address, port, next);
}

std::string TListenerRegistry::AddressText(const common::TNetAddress& address) {
    return address.Text();
}

std::string TListenerRegistry::AddressPortText(const common::TNetAddress& address, uint16_t port) {
    return common::TNetEndpoint{address, port}.Text();
}

common::TNetAddress TListenerRegistry::ParseAddress(const std::string& dotted) {
    // Text with a colon is handed to TNetAddress::Parse, and text it cannot parse gives a default
    // address.
    if (dotted.find(':') != std::string::npos) {
        return common::TNetAddress::Parse(dotted).value_or(common::TNetAddress{});
    }
    std::array<uint8_t, 4> address{};
    size_t start = 0;
    // Dotted text is read part by part, and a part that is not one to three digits within 0..255
    // becomes 0. Missing parts stay 0 and parts past the fourth are ignored. Example: "10.1.x.300"
    // and "10.1" both give 10.1.0.0.
    for (size_t part = 0; part < address.size() && start <= dotted.size(); ++part) {
        size_t end = dotted.find('.', start);
        if (end == std::string::npos) {
            end = dotted.size();
        }
        const std::string text = dotted.substr(start, end - start);
        const bool digits =
            !text.empty() && text.size() <= 3 &&
            std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
        const int value = digits ? std::stoi(text) : -1;
        address[part] = value >= 0 && value <= 255 ? static_cast<uint8_t>(value) : 0;
        start = end + 1;
    }
    return {address[0], address[1], address[2], address[3]};
}

std::string TListenerRegistry::LoginLogLine(uint8_t result, bool restore,
                                            const std::string& addressText) {
    // restore changes only the wording of an admitted login, and a result with no line here gives
    // an empty string.
    switch (result) {
        case protocol::lrAdmitted:
            return (restore ? "Restore connect " : "Stream open for ") + addressText;
        case protocol::lrSendInfoFailed:
            return "Error send info to " + addressText;
        case protocol::lrNoMagicWord:
            return "No Brivanta on " + addressText;
        case protocol::lrNoClientKind:
            return "No flag client received";
        case protocol::lrInvalidVersion:
            return "Invalid version on " + addressText;
        case protocol::lrInvalidPassword:
            return "Invalid password send from " + addressText;
        case protocol::lrBufferLength:
            return "Error start codec on " + addressText;
        case protocol::lrResumeNumber:
            return "Error read start data from " + addressText;
        case protocol::lrNoSlot:
            return "Error agreement stream on " + addressText;
        case protocol::lrPasswordRead:
            return "Error read password from " + addressText;
        default:
            return {};
    }
}

}  // namespace brivanta::server
