/*
 * Runs the stream port and the HTTP port on one reactor. The constructor attaches both ports to
 * the reactor and registers a wake that hands pending TLS contexts to them. Start opens the stream
 * port, then the HTTP port (whose failure is kept in httpResult_ rather than returned), then
 * starts the reactor. SwapTls sets contexts directly while the reactor is stopped; otherwise it
 * parks them under tlsMutex_ and wakes the reactor, whose thread runs TakeTls. Counters builds the
 * status report from the queue and both ports, then lets the status callback add to it.
 */
#include "server/outputs/NetPorts.h"

#include <cerrno>

namespace brivanta::server {

TNetPorts::TNetPorts(TStreamQueue& queue, TListenerRegistry& registry, TPortLogs logs,
                     std::function<void()> connectionsChanged, StatusSource status)
    : queue_(queue),
      status_(std::move(status)),
      reactor_(logs.out),
      stream_(queue, registry, logs, std::move(connectionsChanged)),
      http_(queue, logs, [this] { return Counters(TReactor::NowMs()); }) {
    stream_.Attach(reactor_);
    http_.Attach(reactor_);
    tlsWake_ = reactor_.AddWake([this](int64_t) { TakeTls(); });
}

TNetPorts::~TNetPorts() {
    Stop();
}

int TNetPorts::Start(const std::string& bindAddress, uint16_t port, int maxConnections,
                     const THttpPortConfig* http, const std::string& httpBind) {
    if (reactor_.Running()) {
        return EALREADY;
    }
    if (const int rc = stream_.Open(bindAddress, port, maxConnections); rc != 0) {
        return rc;
    }
    // Without an HTTP config httpResult_ is 0, so HttpResult reports no failure.
    httpResult_ = http ? http_.Open(httpBind.empty() ? bindAddress : httpBind, *http) : 0;
    startedAt_ = TReactor::NowMs();
    if (const int rc = reactor_.Start(); rc != 0) {
        // If the reactor cannot start, both ports are closed so neither stays open without a
        // thread.
        stream_.Close();
        http_.Close();
        return rc;
    }
    return 0;
}

void TNetPorts::Stop() {
    reactor_.Stop();
    TakeTls();  // a swap the reactor did not take before it stopped
    stream_.Close();
    http_.Close();
}

void TNetPorts::SetSendInterval(int ms) {
    stream_.SetSendInterval(ms);
    http_.SetSendInterval(ms);
}

void TNetPorts::SwapTls(std::shared_ptr<const common::TTlsContext> stream,
                        std::shared_ptr<const common::TTlsContext> http) {
    if (!reactor_.Running()) {
        stream_.SetTls(std::move(stream));
        http_.SetTls(std::move(http));
        return;
    }
    {
        std::lock_guard lock(tlsMutex_);
        // A second SwapTls before the wake is taken replaces the first pair; only the latest
        // reaches the ports.
        pendingTls_ = TlsContexts{std::move(stream), std::move(http)};
    }
    reactor_.Wake(tlsWake_);
}

void TNetPorts::TakeTls() {
    std::optional<TlsContexts> contexts;
    {
        std::lock_guard lock(tlsMutex_);
        // The swap empties pendingTls_, so a later wake or Stop sets nothing twice.
        contexts.swap(pendingTls_);
    }
    if (contexts) {
        stream_.SetTls(std::move(contexts->stream));
        http_.SetTls(std::move(contexts->http));
    }
}

TServerCounters TNetPorts::Counters(int64_t now) const {
    const protocol::TStreamParams params = queue_.StreamParams();
    TServerCounters counters;
    // A format tag of 0 is read as no stream format, so the report shows offline.
    counters.online = params.format.wFormatTag != 0;
    counters.driver = params.driverName;
    counters.format = params.formatName;
    counters.streamListeners = stream_.ListenerCount();
    counters.httpListeners = http_.ListenerCount();
    counters.handshakes = stream_.HandshakeCount();
    counters.queueBlocks = queue_.Size();
    counters.lastSeq = queue_.LastSeq();
    // Integer division truncates: startedAt_ 10000 and now 15999 give 5 seconds.
    counters.uptimeSeconds = (now - startedAt_) / 1000;
    counters.streamBytesSent = stream_.BytesSent();
    counters.httpBytesSent = http_.BytesSent();
    if (status_) {
        status_(counters);
    }
    return counters;
}

}  // namespace brivanta::server
