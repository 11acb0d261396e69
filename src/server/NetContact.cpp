/*
 * Keeps the server's client slots and the queue of stream blocks that peer threads send from.
 * Login runs the handshake on one peer's connection: a refusal greeting for a banned address, or
 * the announcement, the client's reply read by ReadClientReply, the result message and a slot
 * taken by TakeSlot. After the login, SendPending writes queued blocks from the slot's nextSeq
 * onward. settingsMutex_ guards the password and parameters, slotsMutex_ guards slots_ together
 * with peerIndex_ (kept in step by StoreSlotLocked), and queueMutex_ guards queue_ and
 * seqCounter_, shared for readers. now_ is a cached clock time that UpdateNow refreshes and that
 * refusal and hold times are reckoned from.
 */
#include "server/NetContact.h"

#include <algorithm>
#include <cstring>

namespace brivanta::server {

namespace {

using protocol::Bytes;

// Refusal times in tenths of a second.
constexpr int kRefuseAnswerTenths = 20;   // a fault in the client's answer
// Refuse multiplies tenths by 100 into milliseconds of now_: 20 tenths keep an address banned for
// 2000 ms.
constexpr int kRefuseReadTenths = 5;      // a read failure or time-out
constexpr int kRefuseSendInfoTenths = 1;  // our own announcement could not be written

// Identifies a slot's occupant by address, port and connection time. A writer that copied a slot
// earlier changes it only while the same login still holds it, so a slot freed or taken again by a
// later connection is left alone.
bool SameClient(const TClientSlot& slot, const TClientSlot& owner) {
    return slot.state == ssOnline && slot.address == owner.address && slot.port == owner.port &&
           slot.connectionTime == owner.connectionTime;
}

}  // namespace

TNetSender::TNetSender(common::IClock& clock, LogFn outLog, LogFn connectLog)
    : clock_(clock),
      outLog_(std::move(outLog)),
      connectLog_(std::move(connectLog)),
      now_(clock.NowMs()) {}

void TNetSender::SetPassword(const std::string& password) {
    std::lock_guard lock(settingsMutex_);
    password_ = password;
}

void TNetSender::SetStreamParams(const protocol::TStreamParams& params) {
    std::lock_guard lock(settingsMutex_);
    streamParams_ = params;
}

void TNetSender::SetHandshakeReadTimeout(int ms) {
    handshakeReadTimeoutMs_ = ms;
}

void TNetSender::UpdateNow() {
    now_ = clock_.NowMs();
}

void TNetSender::SetSlotCount(int count) {
    // Slots past the new size are first stored as free, so their peerIndex_ entries go before
    // resize drops them; peerIndex_ would otherwise keep indices past the end.
    const auto size = static_cast<size_t>(std::clamp(count, 0, kMaxSlotCount));
    std::lock_guard lock(slotsMutex_);
    for (size_t i = size; i < slots_.size(); ++i) {
        StoreSlotLocked(static_cast<int>(i), TClientSlot{});
    }
    slots_.resize(size);  // slots added by growing are free
}

uint64_t TNetSender::PeerKey(const IPv4Address& address, uint16_t port) {
    uint64_t key = 0;
    for (const uint8_t part : address) {
        key = (key << 8) | part;
    }
    return (key << 16) | port;
}

// Caller holds slotsMutex_. The old occupant, if not free, is removed from its key's list, and the
// key goes once the list is empty. A new occupant that is not free is inserted in ascending order,
// so front() is the lowest index. Other writers change only nextSeq, or state and holdUntil
// between values that are not free, which leaves the index valid.
void TNetSender::StoreSlotLocked(int index, const TClientSlot& record) {
    auto& slot = slots_[static_cast<size_t>(index)];
    if (slot.state != ssFree) {
        const auto found = peerIndex_.find(PeerKey(slot.address, slot.port));
        auto& indices = found->second;
        indices.erase(std::find(indices.begin(), indices.end(), index));
        if (indices.empty()) {
            peerIndex_.erase(found);
        }
    }
    slot = record;
    if (slot.state != ssFree) {
        auto& indices = peerIndex_[PeerKey(slot.address, slot.port)];
        indices.insert(std::lower_bound(indices.begin(), indices.end(), index), index);
    }
}

int TNetSender::SlotCount() const {
    std::lock_guard lock(slotsMutex_);
    return static_cast<int>(slots_.size());
}

void TNetSender::ClearQueue() {
    std::unique_lock lock(queueMutex_);
    queue_.clear();
}

void TNetSender::Sweep() {
    const int64_t now = now_;
    std::lock_guard lock(slotsMutex_);
    for (size_t i = 0; i < slots_.size(); ++i) {
        const auto& slot = slots_[i];
        // holdUntil 0, as TakeSlot sets for online slots, never expires. Example: an offline slot
        // held at now_ 10000 with a buffer length of 3000 gets holdUntil 13000 and is freed by the
        // first sweep after now_ passes 13000.
        if (slot.state != ssFree && slot.holdUntil > 0 && slot.holdUntil < now) {
            StoreSlotLocked(static_cast<int>(i), TClientSlot{});
        }
    }
}

void TNetSender::ClearSlot(int index) {
    std::lock_guard lock(slotsMutex_);
    if (index >= 0 && index < static_cast<int>(slots_.size())) {
        StoreSlotLocked(index, TClientSlot{});
    }
}

std::vector<TClientSlot> TNetSender::Slots() const {
    std::lock_guard lock(slotsMutex_);
    return slots_;
}

void TNetSender::AddBlock(const void* data, size_t length, uint8_t blockType) {
    // The copy is made before the lock is taken; peers are held up only by the append.
    std::shared_ptr<const Bytes> payload;
    // The block header's length is 16 bits, so a longer payload is cut to 0xFFFF bytes.
    const size_t kept = std::min<size_t>(length, 0xFFFF);
    if (kept > 0) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        payload = std::make_shared<const Bytes>(bytes, bytes + kept);
    }
    std::unique_lock lock(queueMutex_);
    // The oldest blocks are dropped from the front, even when the new block turns out empty; an
    // empty block is not queued and takes no sequence number.
    while (queue_.size() >= kMaxQueuedBlocks) {
        queue_.pop_front();
    }
    if (!payload) {
        return;
    }
    // The number is taken under the same lock as the append, so numbers in the queue stay
    // consecutive across the wrap from 65534 to 0.
    seqCounter_ = protocol::NextSeq(seqCounter_);
    // The payload is held by shared_ptr, so a copy taken by NextBlockFor can still be sent after
    // the block has been trimmed from the queue.
    queue_.push_back(
        TStreamBlock{static_cast<uint16_t>(kept), seqCounter_, blockType, std::move(payload)});
}

size_t TNetSender::QueueSize() const {
    std::shared_lock lock(queueMutex_);
    return queue_.size();
}

uint16_t TNetSender::LastSeq() const {
    std::shared_lock lock(queueMutex_);
    return seqCounter_;
}

// The queue always holds consecutive sequence numbers (each append takes the
// next one, nothing is removed from the middle), so the block with number seq
// lies at a fixed distance from the newest: the same answer as a search from
// the newest block, without the search.
int TNetSender::FindBlockLocked(uint16_t seq) const {
    if (queue_.empty()) {
        return -1;
    }
    const int newest = static_cast<int>(queue_.size()) - 1;
    if (seq == protocol::kSeqNewest) {
        return newest;
    }
    // Example: newest seq 3 and seq 65533 give (3 + 65535 - 65533) % 65535 = 5, because the
    // numbers run 65533, 65534, 0, 1, 2, 3.
    const uint32_t distance =
        (queue_.back().seq + protocol::kSeqModulus - seq) % protocol::kSeqModulus;
    // A number one past the newest, a block not yet queued, gives distance 65534; SendPending then
    // stops and later resumes from that number.
    if (distance > static_cast<uint32_t>(newest)) {
        return -1;
    }
    const int index = newest - static_cast<int>(distance);
    return queue_[static_cast<size_t>(index)].seq == seq ? index : -1;
}

// Fetches the block numbered `next` (resolving 0xFFFF to the newest block).
bool TNetSender::NextBlockFor(uint16_t& next, TStreamBlock& block) const {
    std::shared_lock lock(queueMutex_);
    if (queue_.empty()) {
        return false;
    }
    if (next == protocol::kSeqNewest) {
        // The newest number is written back into next, so the caller goes on from there rather
        // than sending the newest block again.
        next = queue_.back().seq;
    }
    const int index = FindBlockLocked(next);
    if (index < 0) {
        return false;
    }
    block = queue_[static_cast<size_t>(index)];
    return true;
}

void TNetSender::SendPending(common::TcpConnection& connection, int index) {
    // The slot is copied under slotsMutex_ and the socket is written without it. Each block is
    // fetched under its own shared queue lock, so AddBlock can append between writes, and the loop
    // runs until the client has caught up.
    TClientSlot owner;
    {
        std::lock_guard lock(slotsMutex_);
        if (index < 0 || index >= static_cast<int>(slots_.size()) ||
            slots_[static_cast<size_t>(index)].state != ssOnline) {
            return;
        }
        owner = slots_[static_cast<size_t>(index)];
    }
    uint16_t next = owner.nextSeq;
    TStreamBlock block;
    while (NextBlockFor(next, block)) {
        Bytes header;
        protocol::EncodeBlockHeader(protocol::TBlockHeader{block.length, block.seq, block.type},
                                    header);
        // The header and the payload go out in one WriteParts call; any failure cancels the peer.
        if (connection.Socket().WriteParts({header, *block.payload}) != 0) {
            CancelPeer(connection, index, owner);
            return;
        }
        next = protocol::NextSeq(next);
    }
    // Stored only if SameClient still holds, so a slot freed or reassigned during sending is not
    // overwritten.
    StoreNextSeq(index, owner, next);
}

void TNetSender::StoreNextSeq(int index, const TClientSlot& owner, uint16_t next) {
    std::lock_guard lock(slotsMutex_);
    if (index < static_cast<int>(slots_.size()) &&
        SameClient(slots_[static_cast<size_t>(index)], owner)) {
        slots_[static_cast<size_t>(index)].nextSeq = next;
    }
}

void TNetSender::CancelPeer(common::TcpConnection& connection, int index,
                            const TClientSlot& owner) {
    {
        std::lock_guard lock(slotsMutex_);
        if (index < static_cast<int>(slots_.size()) &&
            SameClient(slots_[static_cast<size_t>(index)], owner)) {
            auto& slot = slots_[static_cast<size_t>(index)];
            slot.state = ssOffline;
            // The offline slot is kept for the client's buffer length in milliseconds, then Sweep
            // frees it; FindSlotForLocked gives it back to the same address before that.
            slot.holdUntil = now_ + slot.bufferLength;
        }
    }
    // The log line and the close happen whether or not the slot still belonged to this client.
    LogConnect("Cancel: " + AddressPortText(owner.address, owner.port));
    connection.Close();
}

int TNetSender::FindPeerSlotLocked(const common::TcpConnection& connection) const {
    if (!connection.PeerBound()) {
        return -1;
    }
    // Free slots hold 0.0.0.0:0, which no bound peer has, so the index of the
    // slots in use gives the first match from index 0 without a scan.
    const auto found =
        peerIndex_.find(PeerKey(ParseAddress(connection.PeerAddress()), connection.PeerPort()));
    return found == peerIndex_.end() ? -1 : found->second.front();
}

int TNetSender::FindPeerSlot(const common::TcpConnection& connection) const {
    std::lock_guard lock(slotsMutex_);
    return FindPeerSlotLocked(connection);
}

int TNetSender::SetPeerOffline(const common::TcpConnection& connection, bool onlyIfOnline) {
    std::lock_guard lock(slotsMutex_);
    const int index = FindPeerSlotLocked(connection);
    if (index >= 0) {
        auto& slot = slots_[static_cast<size_t>(index)];
        // With onlyIfOnline false, a slot in any state is turned offline and its hold restarted.
        // The index is returned whether or not the slot changed.
        if (!onlyIfOnline || slot.state == ssOnline) {
            slot.state = ssOffline;
            slot.holdUntil = now_ + slot.bufferLength;
        }
    }
    return index;
}

// Returns the lowest index that is free or already holds this address in any state, whichever
// comes first, or -1 when every slot is taken by other addresses.
int TNetSender::FindSlotForLocked(const IPv4Address& address) const {
    for (size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i].state == ssFree || slots_[i].address == address) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

int TNetSender::FindSlotFor(const IPv4Address& address) const {
    std::lock_guard lock(slotsMutex_);
    return FindSlotForLocked(address);
}

uint8_t TNetSender::RefusalFor(const IPv4Address& address) const {
    const int64_t now = now_;
    std::lock_guard lock(slotsMutex_);
    for (const auto& slot : slots_) {
        if (slot.state == ssBanned && slot.address == address) {
            // Adds one so that a banned address always gets a nonzero byte, even once the ban has
            // lapsed but is not yet swept. The clamp keeps the result at or below 255: 1500 ms
            // left gives 15 + 1 = 16.
            const int64_t tenths = std::clamp<int64_t>((slot.holdUntil - now) / 100, 0, 254);
            return static_cast<uint8_t>(tenths + 1);
        }
    }
    return 0;
}

void TNetSender::Refuse(TClientSlot record, int tenths) {
    std::lock_guard lock(slotsMutex_);
    const int index = FindSlotForLocked(record.address);
    // With no slot to hold it, the ban is not recorded.
    if (index < 0) {
        return;
    }
    record.state = ssBanned;
    record.holdUntil = now_ + static_cast<int64_t>(tenths) * 100;
    StoreSlotLocked(index, record);
}

uint8_t TNetSender::TakeSlot(TClientSlot record) {
    std::lock_guard lock(slotsMutex_);
    const int index = FindSlotForLocked(record.address);
    if (index < 0) {
        return protocol::lrNoSlot;
    }
    record.state = ssOnline;
    // holdUntil 0 keeps Sweep from freeing the slot while the client is online.
    record.holdUntil = 0;
    StoreSlotLocked(index, record);
    return protocol::lrAdmitted;
}

void TNetSender::SendResult(common::TcpConnection& connection, uint8_t code) {
    const Bytes message = protocol::EncodeLoginResultMessage(code);
    connection.Socket().WriteAll(message.data(), message.size());  // failures are ignored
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

uint8_t TNetSender::Login(common::TcpConnection& connection, bool& restore) {
    restore = false;
    TClientSlot record;
    record.address = ParseAddress(connection.PeerAddress());
    record.port = connection.PeerPort();
    record.connectionTime = now_;
    auto& socket = connection.Socket();

    // A banned address is sent only a greeting that carries the refusal byte, and nothing is read
    // from it.
    if (const uint8_t refusal = RefusalFor(record.address); refusal != 0) {
        // A write failure here changes nothing: the refusal already in force stays.
        Bytes hello;
        protocol::EncodeHello(protocol::TStreamHello{protocol::kMagicWord, protocol::kKindServer,
                                                     protocol::kProtocolVersion, 0, refusal},
                              hello);
        socket.WriteAll(hello.data(), hello.size());
        return protocol::lrHelloRead;
    }

    Bytes announcement;
    {
        std::lock_guard lock(settingsMutex_);
        // The time and parameters are taken under settingsMutex_, so SetStreamParams cannot change
        // them halfway through encoding.
        announcement = protocol::EncodeServerAnnouncement(clock_.NowUtcDays(), streamParams_);
    }
    if (socket.WriteAll(announcement.data(), announcement.size()) != 0) {
        Refuse(record, kRefuseSendInfoTenths);
        return protocol::lrSendInfoFailed;
    }

    // The time-out bounds each read of the client's reply.
    socket.SetReadTimeout(handshakeReadTimeoutMs_);
    uint8_t result = ReadClientReply(socket, record, restore);
    if (SendsResultMessage(result)) {
        SendResult(connection, result);
    }
    // An admitted reply still needs a slot; without one the result becomes lrNoSlot.
    if (result == protocol::lrAdmitted) {
        result = TakeSlot(record);
    }
    return result;
}

// Reads the client's hello, password and start record into `record`. Every
// read failure (a time-out included) refuses the address for half a second.
uint8_t TNetSender::ReadClientReply(common::TcpSocket& socket, TClientSlot& record, bool& restore) {
    uint8_t helloBytes[protocol::kStreamHelloSize];
    if (socket.ReadExactly(helloBytes, sizeof(helloBytes)) != 0) {
        Refuse(record, kRefuseReadTenths);
        return protocol::lrHelloRead;
    }
    const auto hello = *protocol::DecodeHello(helloBytes);
    uint8_t result = protocol::lrAdmitted;
    // Each failed check overwrites result, so the last one wins: a wrong magic word and a wrong
    // version give lrInvalidVersion. The password is still read before the refusal.
    if (!hello.MagicOk()) {
        result = protocol::lrNoMagicWord;
    }
    if (hello.kind != protocol::kKindClient && hello.kind != protocol::kKindRelay) {
        result = protocol::lrNoClientKind;
    }
    if (hello.version != protocol::kProtocolVersion) {
        result = protocol::lrInvalidVersion;
    }

    std::string received;
    if (hello.extra > 0) {
        // 256 bytes hold the most that the extra byte can announce, 255.
        char text[256];
        if (socket.ReadExactly(text, hello.extra) != 0) {
            Refuse(record, kRefuseReadTenths);
            return protocol::lrPasswordRead;
        }
        // strnlen stops at the first zero byte, so a password is cut there.
        received.assign(text, strnlen(text, hello.extra));
    }
    {
        std::lock_guard lock(settingsMutex_);
        // An empty server password admits any password.
        if (!password_.empty() && password_ != received) {
            result = protocol::lrInvalidPassword;
        }
    }
    if (result != protocol::lrAdmitted) {
        Refuse(record, kRefuseAnswerTenths);
        return result;
    }

    uint8_t word[2];
    if (socket.ReadExactly(word, sizeof(word)) != 0) {
        Refuse(record, kRefuseReadTenths);
        return protocol::lrBufferLength;
    }
    record.bufferLength = protocol::GetU16(word, 0);
    // A buffer length of 0, which a client without a decoder sends, is refused for two seconds.
    if (record.bufferLength == 0) {
        Refuse(record, kRefuseAnswerTenths);
        return protocol::lrBufferLength;
    }
    if (socket.ReadExactly(word, sizeof(word)) != 0) {
        Refuse(record, kRefuseReadTenths);
        return protocol::lrResumeNumber;
    }
    record.nextSeq = protocol::GetU16(word, 0);
    // Any number but 0xFFFF means the client is resuming from the block it names.
    restore = record.nextSeq != protocol::kSeqNewest;
    return protocol::lrAdmitted;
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
        // lrHelloRead and any unlisted code give an empty line.
        default:
            return {};
    }
}

}  // namespace brivanta::server
