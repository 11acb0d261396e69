#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/Alarms.h"

#include "server/http/HttpPort.h"
#include "server/net/ListenerRegistry.h"
#include "server/net/LogFunction.h"
#include "server/net/Reactor.h"
#include "server/net/StreamPort.h"
#include "server/stream/StreamQueue.h"

namespace brivanta::server {

// The network outputs that share one reactor thread: the stream port and,
// when set, the HTTP port beside it, as equals. Starts and stops them
// together and answers the HTTP port's status reports from both.
//
// Threads: every call belongs to the owner's thread (the engine loop), except
// that the ports' setters may be called at any time. The ports' connections
// live on the reactor's thread.
//
// Ownership: owns the reactor and both ports (made once, opened at each
// Start); holds references to the queue and the registry, which must
// outlive it.
class TNetPorts {
  public:
    // Fills in what the status reports show beyond the ports and the queue
    // (the alarms, the Icecast output); called on the reactor's thread.
    using StatusSource = std::function<void(TServerCounters& counters)>;

    TNetPorts(TStreamQueue& queue, TListenerRegistry& registry, TPortLogs logs,
              std::function<void()> connectionsChanged = {}, StatusSource status = {});
    ~TNetPorts();
    TNetPorts(const TNetPorts&) = delete;
    TNetPorts& operator=(const TNetPorts&) = delete;

    // Listens on bindAddress:port, and with `http` on httpBind (empty: the
    // same address) at its port as well; 0 or the stream port's errno value.
    // The stream port runs also when the HTTP port cannot open: HttpResult()
    // tells.
    int Start(const std::string& bindAddress, uint16_t port, int maxConnections,
              const THttpPortConfig* http = nullptr, const std::string& httpBind = {});
    // 0 or the errno value that kept the HTTP port shut at the last Start.
    int HttpResult() const { return httpResult_; }
    uint16_t HttpLocalPort() const { return http_.LocalPort(); }
    // Closes every connection at once and joins the reactor's thread.
    void Stop();
    bool Active() const { return reactor_.Running(); }
    uint16_t LocalPort() const { return stream_.LocalPort(); }

    TStreamPort& Stream() { return stream_; }
    THttpPort& Http() { return http_; }
    const THttpPort& Http() const { return http_; }
    // How both ports space their listeners' write rounds (see TBatchingRule).
    void SetSendInterval(int ms);
    // New TLS contexts for the ports (nullptr: plain): the connections that
    // come from now on take them, those already there keep theirs. While
    // the reactor runs they are handed over on its thread.
    void SwapTls(std::shared_ptr<const common::TTlsContext> stream,
                 std::shared_ptr<const common::TTlsContext> http);

  private:
    // Reactor thread: the status of both ports and the queue at this moment.
    TServerCounters Counters(int64_t now) const;
    // Reactor thread: the contexts SwapTls left, set on the ports.
    void TakeTls();

    struct TlsContexts {
        std::shared_ptr<const common::TTlsContext> stream, http;
    };

    TStreamQueue& queue_;
    const StatusSource status_;
    TReactor reactor_;
    TStreamPort stream_;
    THttpPort http_;
    int httpResult_ = 0;
    int64_t startedAt_ = 0;
    TReactor::WakeId tlsWake_{};
    std::mutex tlsMutex_;
    std::optional<TlsContexts> pendingTls_;  // guarded by tlsMutex_
};

}  // namespace brivanta::server
