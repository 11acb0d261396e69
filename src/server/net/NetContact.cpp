/*
 * Implements TNetSender as locked wrappers over its parts: settings under settingsMutex_, the slot
 * table and refusals under slotsMutex_, and the block queue behind its own lock. Each call that
 * can change the slot table reads the version under the lock, makes the change and releases the
 * lock before calling WakeIfChanged, so the transport's hook never runs while slotsMutex_ is held.
 * A login runs BeginLogin, then the machine's steps driven by the transport, then EndLogin.
 * EndLogin stores any refusal and, for an admitted client, takes its slot.
 */
#include "server/net/NetContact.h"

#include <algorithm>

namespace brivanta::server {

TNetSender::TNetSender(common::IClock& clock, LogFn outLog, LogFn connectLog)
    : clock_(clock),
      outLog_(std::move(outLog)),
      connectLog_(std::move(connectLog)),
      now_(clock.NowMs()) {
    // The queue's wake hook forwards to Wake, so a queued block reaches the transport through the
    // one hook the transport sets.
    queue_.SetWakeHook([this] { Wake(); });
}

void TNetSender::SetPassword(const std::string& password) {
    std::lock_guard lock(settingsMutex_);
    password_ = password;
}

void TNetSender::SetStreamParams(const protocol::TStreamParams& params) {
    std::lock_guard lock(settingsMutex_);
    streamParams_ = params;
}

protocol::TStreamParams TNetSender::StreamParams() const {
    std::lock_guard lock(settingsMutex_);
    return streamParams_;
}

void TNetSender::UpdateNow() {
    now_ = clock_.NowMs();
}

void TNetSender::SetWakeHook(std::function<void()> hook) {
    std::lock_guard lock(wakeMutex_);
    wakeHook_ = std::move(hook);
}

// The hook only signals the transport, so it runs under the lock: a hook
// being removed is never running into a transport that is going away.
void TNetSender::Wake() {
    std::lock_guard lock(wakeMutex_);
    if (wakeHook_) {
        wakeHook_();
    }
}

void TNetSender::WakeIfChanged(uint64_t before) {
    // SlotVersion locks again, so a change made by another thread after the caller released the
    // lock also wakes the transport.
    if (SlotVersion() != before) {
        Wake();
    }
}

void TNetSender::SetSlotCount(int count) {
    uint64_t before = 0;
    {
        std::lock_guard lock(slotsMutex_);
        before = slots_.Version();
        // For example, 5000 becomes 2048 and -3 becomes 0.
        slots_.Resize(std::clamp(count, 0, kMaxSlotCount));
    }
    WakeIfChanged(before);
}

int TNetSender::SlotCount() const {
    std::lock_guard lock(slotsMutex_);
    return slots_.Count();
}

void TNetSender::ClearQueue() {
    queue_.Clear();
}

void TNetSender::Sweep() {
    uint64_t before = 0;
    {
        std::lock_guard lock(slotsMutex_);
        before = slots_.Version();
        // Both kinds of hold expire against now_, the main thread's tick from UpdateNow, not a
        // fresh clock read.
        slots_.Sweep(now_);
        bans_.Sweep(now_);
    }
    WakeIfChanged(before);
}

void TNetSender::ClearSlot(int index) {
    uint64_t before = 0;
    {
        std::lock_guard lock(slotsMutex_);
        before = slots_.Version();
        slots_.Clear(index);
    }
    WakeIfChanged(before);
}

std::vector<TClientSlot> TNetSender::Slots() const {
    std::lock_guard lock(slotsMutex_);
    return slots_.Slots();
}

std::vector<TClientSlot> TNetSender::Bans() const {
    std::lock_guard lock(slotsMutex_);
    return bans_.Records();
}

void TNetSender::AddBlock(const void* data, size_t length, uint8_t blockType) {
    queue_.Append(data, length, blockType);
}

size_t TNetSender::QueueSize() const {
    return queue_.Size();
}

uint16_t TNetSender::LastSeq() const {
    return queue_.LastSeq();
}

int TNetSender::FindSlotFor(const IPv4Address& address) const {
    std::lock_guard lock(slotsMutex_);
    return slots_.FindSlotFor(address);
}

uint8_t TNetSender::RefusalFor(const IPv4Address& address) const {
    std::lock_guard lock(slotsMutex_);
    return bans_.RefusalFor(address, now_);
}

// A refusal changes no listener's slot: the transport need not be woken.
void TNetSender::Refuse(TClientSlot record, int tenths) {
    std::lock_guard lock(slotsMutex_);
    bans_.Refuse(record, tenths, now_);
}

uint8_t TNetSender::TakeSlot(TClientSlot record) {
    uint64_t before = 0;
    uint8_t result = protocol::lrNoSlot;
    {
        std::lock_guard lock(slotsMutex_);
        before = slots_.Version();
        result = slots_.TakeSlot(record);
    }
    WakeIfChanged(before);
    return result;
}

void TNetSender::LogConnect(const std::string& text) {
    if (connectLog_) {
        connectLog_(text);
    }
}

void TNetSender::OutLog(const std::string& text) {
    if (outLog_) {
        outLog_(text);
    }
}

TNetSender::PeerLogin TNetSender::BeginLogin(const IPv4Address& address, uint16_t port,
                                             int64_t steadyNowMs, LoginMachine::Step& firstStep) {
    TClientSlot record;
    record.address = address;
    record.port = port;
    // connectionTime uses the main thread's tick, while the machine's deadlines use the
    // transport's steadyNowMs.
    record.connectionTime = now_;
    protocol::Bytes announcement;
    std::string password;
    {
        std::lock_guard lock(settingsMutex_);
        announcement = protocol::EncodeServerAnnouncement(clock_.NowUtcDays(), streamParams_);
        // The password is copied under the lock into the machine, so a later SetPassword leaves a
        // handshake already begun unchanged.
        password = password_;
    }
    PeerLogin login{record, LoginMachine(std::move(password), handshakeReadTimeoutMs_)};
    // RefusalFor takes slotsMutex_ only after settingsMutex_ has been released, which keeps the
    // two locks unnested. A nonzero refusal ends the handshake in this first step.
    firstStep = login.machine.Begin(RefusalFor(address), std::move(announcement), steadyNowMs);
    return login;
}

uint8_t TNetSender::EndLogin(TClientSlot record, const LoginMachine::Result& result) {
    // Both values are copied even on refusal, so a stored refusal record carries what the client
    // sent.
    record.bufferLength = result.bufferLength;
    record.nextSeq = result.nextSeq;
    if (result.banTenths > 0) {
        Refuse(record, result.banTenths);
    }
    // An admitted result carries banTenths 0 from the machine, so it stores no refusal; its final
    // code is then TakeSlot's.
    if (result.code != protocol::lrAdmitted) {
        return result.code;
    }
    return TakeSlot(record);
}

bool TNetSender::NextBlock(uint16_t& next, TStreamBlock& block) const {
    if (!queue_.Find(next, block)) {
        return false;
    }
    // On a find, the caller's number becomes the block's own seq; on a miss, next is left
    // unchanged.
    next = block.seq;
    return true;
}

uint64_t TNetSender::SyncPeers(std::vector<PeerSync>& peers) {
    std::lock_guard lock(slotsMutex_);
    for (auto& peer : peers) {
        const int index = slots_.FindPeer(peer.address, peer.port);
        // A peer without a slot reads ssFree, and only Online slots take its number. The version
        // is read under the same lock, so it matches the states returned.
        peer.state = index < 0 ? ssFree : slots_.Slots()[static_cast<size_t>(index)].state;
        if (peer.state == ssOnline) {
            slots_.StoreNextSeq(peer.address, peer.port, peer.nextSeq);
        }
    }
    return slots_.Version();
}

uint64_t TNetSender::SlotVersion() const {
    std::lock_guard lock(slotsMutex_);
    return slots_.Version();
}

bool TNetSender::SetPeerOffline(const IPv4Address& address, uint16_t port, bool onlyIfOnline) {
    std::lock_guard lock(slotsMutex_);
    // The refusals are asked only when no slot was found, because || stops at an index of 0 or
    // more.
    return slots_.SetPeerOffline(address, port, onlyIfOnline, now_) >= 0 ||
           bans_.Holds(address, port);
}

void TNetSender::StoreNextSeq(const IPv4Address& address, uint16_t port, uint16_t next) {
    std::lock_guard lock(slotsMutex_);
    slots_.StoreNextSeq(address, port, next);
}

std::string TNetSender::AddressText(const IPv4Address& address) {
    return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." +
           std::to_string(address[2]) + "." + std::to_string(address[3]);
}

std::string TNetSender::AddressPortText(const IPv4Address& address, uint16_t port) {
    return AddressText(address) + ":" + std::to_string(port);
}

IPv4Address TNetSender::ParseAddress(const std::string& dotted) {
    IPv4Address address{};
    size_t start = 0;
    // Stops after four parts or when the text runs out; parts past the fourth are ignored and
    // missing parts stay 0.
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
        // After the last part, end equals the size, so start passes it and the loop ends. For
        // example, "1.2" reads 1 and 2 and leaves 1.2.0.0.
        start = end + 1;
    }
    return address;
}

std::string TNetSender::LoginLogLine(uint8_t result, bool restore, const std::string& addressText) {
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
        // A code without a case, such as lrHelloRead from a refusal at the greeting, logs nothing.
        default:
            return {};
    }
}

}  // namespace brivanta::server
