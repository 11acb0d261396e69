/*
 * Runs the LAN input of external data on a TCP server that gives each connection its own thread.
 * The connect handler checks the peer's address and the password line. The execute handler then
 * reads one packet per call and passes its payload to addBlock_. Start copies the configuration
 * while no connection runs. The two time-outs are atomics, so they can be changed while
 * connections run. Any read or write failure closes the connection, and the exception handler logs
 * and closes.
 */
#include "server/inputs/ExternalReceiver.h"

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "common/SameSecret.h"
#include "protocol/AudioProtocol.h"

namespace brivanta::server {

namespace {

constexpr char kGreeting[] = "Brivanta\r\n";
constexpr char kEmptyLine[] = "\r\n";
constexpr char kInvalidPassword[] = "Invalid password\r\n";
constexpr char kMaxConnectionsReply[] = "Max connections\r\n";

using SteadyClock = std::chrono::steady_clock;

// Callers treat a nonzero result as a failed write and close the connection.
int WriteText(common::TTcpSocket& socket, const char* text) {
    return socket.WriteAll(text, std::char_traits<char>::length(text));
}

std::string SenderText(const common::TTcpConnection& connection) {
    return "External sender " + connection.PeerText();
}

// Whether the peer is the one address accepted: its text as given, or the
// same address in another spelling (an IPv6 address written out in full).
bool IsAcceptedPeer(const common::TTcpConnection& connection, const std::string& accepted) {
    // The raw text is compared first. When the accepted text parses as an address, parsed equality
    // also admits another spelling of it. An accepted text that does not parse matches only
    // exactly.
    const auto address = common::TNetAddress::Parse(accepted);
    return connection.PeerAddress() == accepted || (address && *address == connection.Peer());
}

// Reads size bytes that must all have arrived by the deadline; the socket is
// left without a read time-out.
int ReadByDeadline(common::TTcpSocket& socket, void* data, size_t size,
                   SteadyClock::time_point deadline) {
    // Rounds the time left up to whole milliseconds, so 0.3 ms left becomes 1 ms rather than 0,
    // which would mean no time-out at all.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    // A deadline already passed reports ETIMEDOUT without reading, just as a read that timed out
    // would.
    if (left <= 0) {
        return ETIMEDOUT;
    }
    socket.SetReadTimeout(static_cast<int>(left));
    const int result = socket.ReadExactly(data, size);
    // Cleared so that the unbounded wait for the next packet's first byte is not cut short.
    socket.SetReadTimeout(0);
    return result;
}

}  // namespace

TExternalReceiver::TExternalReceiver(AddBlockFn addBlock, LogFn outLog)
    : addBlock_(std::move(addBlock)),
      outLog_(std::move(outLog)),
      server_(common::TTcpServerHandlers{
          [this](common::TTcpConnection& c) { External_Connect(c); },
          [this](common::TTcpConnection& c) { External_Execute(c); },
          {},
          [this](common::TTcpConnection& c, const std::string& m) { External_Exception(c, m); }}) {
    // Up to five senders are served at once; a further connection is refused with the reply line.
    server_.SetMaxConnections(kMaxConnections);
    server_.SetRefusalReply(kMaxConnectionsReply);
}

int TExternalReceiver::Start(const Config& config) {
    // Stopping any earlier listener first keeps config_ from being written while connection
    // threads read it.
    Stop();
    config_ = config;
    const int result = server_.Start(config_.bindAddress, config_.port);
    if (result != 0) {
        outLog_("External server:" +
                common::ListenFailureText(config_.bindAddress, config_.port, result));
    }
    return result;
}

void TExternalReceiver::Stop() {
    if (server_.Active()) {
        server_.Stop();
    }
}

void TExternalReceiver::External_Connect(common::TTcpConnection& connection) {
    common::TTcpSocket& socket = connection.Socket();
    // With ipOnly set, a peer other than the accepted address is closed before it sees the
    // greeting.
    if (config_.ipOnly && !IsAcceptedPeer(connection, config_.ip)) {
        connection.Close();
        return;
    }
    std::string password;
    if (WriteText(socket, kGreeting) != 0 ||
        common::ReadLine(socket, password, passwordTimeoutMs_, kMaxLineBytes) != 0) {
        connection.Close();
        return;
    }
    // A mismatch gets the refusal line before the close; its write result is not checked because
    // the connection ends anyway.
    if (!common::SameSecret(password, config_.password)) {
        WriteText(socket, kInvalidPassword);
        connection.Close();
        return;
    }
    // The empty line tells the sender it is admitted and may send packets.
    if (WriteText(socket, kEmptyLine) != 0) {
        connection.Close();
    }
}

void TExternalReceiver::External_Execute(common::TTcpConnection& connection) {
    common::TTcpSocket& socket = connection.Socket();
    // Between packets a sender may stay quiet as long as it likes.
    uint8_t firstByte = 0;
    // Only the first byte is read with no time-out, so an admitted sender that stays idle is kept.
    if (socket.ReadExactly(&firstByte, 1) != 0) {
        connection.Close();
        return;
    }
    uint8_t type = 0;
    std::vector<uint8_t> payload;
    // Once the first byte has arrived, the rest is bounded by the packet time-out. Only a time-out
    // is logged; other read errors close quietly.
    if (const int result = ReadPacketRest(socket, firstByte, type, payload); result != 0) {
        if (result == ETIMEDOUT) {
            outLog_(SenderText(connection) + ": incomplete packet after " +
                    std::to_string(packetTimeoutMs_) + " ms, closed");
        }
        connection.Close();  // a packet cut short is dropped
        return;
    }
    // An empty payload is a keep-alive (L of 0 or 1) and is answered with an empty line.
    if (payload.empty()) {
        if (WriteText(socket, kEmptyLine) != 0) {
            connection.Close();
            return;
        }
    } else if (FitsTheStream(connection, type, payload.size())) {
        addBlock_(payload.data(), payload.size(), type);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Reads the rest of a packet whose first byte has arrived, all of it within
// the packet bound; a keep-alive (L of 0 or 1) leaves the payload empty.
int TExternalReceiver::ReadPacketRest(common::TTcpSocket& socket, uint8_t firstByte, uint8_t& type,
                                      std::vector<uint8_t>& payload) {
    // One deadline covers the second length byte, the type byte and the payload together.
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(packetTimeoutMs_);
    uint8_t secondByte = 0;
    if (const int result = ReadByDeadline(socket, &secondByte, 1, deadline); result != 0) {
        return result;
    }
    // L is little-endian, first byte low: bytes 0x10 then 0x02 give 0x0210 = 528, meaning a type
    // byte and 527 payload bytes.
    const uint16_t length = static_cast<uint16_t>(firstByte | (secondByte << 8));
    if (length <= 1) {
        return 0;
    }
    if (const int result = ReadByDeadline(socket, &type, 1, deadline); result != 0) {
        return result;
    }
    // L counts the type byte, so the payload is L - 1 bytes, at most 65534.
    payload.resize(length - 1u);
    return ReadByDeadline(socket, payload.data(), payload.size(), deadline);
}

bool TExternalReceiver::FitsTheStream(common::TTcpConnection& connection, uint8_t type,
                                      size_t size) {
    const uint32_t align = config_.musicBlockAlign;
    // Only music is checked, and an align of 0 or 1 lets any size pass. With align 4, a 1024-byte
    // packet passes and a 1026-byte packet is dropped.
    if (type != protocol::btMusic || align <= 1 || size % align == 0) {
        return true;
    }
    outLog_(SenderText(connection) + ": audio packet of " + std::to_string(size) +
            " bytes is not whole blocks of " + std::to_string(align) + " bytes, dropped");
    return false;
}

void TExternalReceiver::External_Exception(common::TTcpConnection& connection,
                                           const std::string& message) {
    outLog_(connection.PeerAddress() + ":" + message);
    connection.Close();
}

}  // namespace brivanta::server
