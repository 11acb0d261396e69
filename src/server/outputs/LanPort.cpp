/*
 * Feeds blocks from the external receiver into the stream queue. Start stops the receiver, then
 * reopens it only for ExtMode 1, on a non-relay, with a bind address that parses; ReportPorts
 * gives its port, or 0 while it is shut.
 */
#include "server/outputs/LanPort.h"

#include "common/TcpSocket.h"
#include "server/settings/SettingChanges.h"

namespace brivanta::server {

// Members initialize in declaration order, so log is copied into log_ before it is moved into the
// receiver. The lambda captures the queue by reference, so the queue must outlive the port.
TLanPort::TLanPort(TStreamQueue& queue, std::string bindAddress, LogFn log)
    : bindAddress_(std::move(bindAddress)),
      log_(log),
      receiver_([&queue](const uint8_t* data, size_t size,
                         uint8_t type) { queue.Append(data, size, type); },
                std::move(log)) {}

void TLanPort::Start(const TSetting& settings, const TEncodedStream& stream) {
    receiver_.Stop();
    if (settings.ExtMode != 1) {
        return;
    }
    if (settings.IsRelay()) {
        // A relay's numbers are its origin's: a block of its own would take
        // one of them.
        log_("LAN port: not opened on a relay; send external data to the origin");
        return;
    }
    // An empty address setting means the addresses the stream port listens on.
    const std::string bind = settings.ExtBind.empty() ? bindAddress_ : settings.ExtBind;
    // A bind address that does not parse leaves the port shut rather than falling back to the
    // stream port's address.
    if (!common::TNetAddress::Parse(bind)) {
        log_("LAN port not opened: ExtBind=" + settings.ExtBind + " is not an IP address");
        return;
    }
    TExternalReceiver::Config config;
    config.port = settings.ExtPort;
    config.password = settings.ExtPass;
    config.ipOnly = settings.ExtIPOnly;
    config.ip = settings.ExtIP;
    config.bindAddress = bind;
    config.musicBlockAlign = stream.musicBlockAlign;
    receiver_.Start(config);
}

void TLanPort::ApplySettings(const TSetting& settings, const TEncodedStream& stream,
                             uint32_t changes) {
    if (changes & scExternal) {
        Start(settings, stream);
    }
}

void TLanPort::ReportPorts(TOutputPorts& ports) const {
    ports.external = receiver_.Listening() ? receiver_.LocalPort() : 0;
}

}  // namespace brivanta::server
