#include "server/http/HttpPort.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/PrometheusText.h"
#include "common/StatusHttpPort.h"
#include "common/TcpSocket.h"
#include "server/http/ListenPassword.h"
#include "server/net/LoginMachine.h"

namespace brivanta::server {

namespace {

constexpr size_t kReadSize = 4096;
constexpr uint64_t kListenKey = 0;
constexpr uint64_t kStatusListenKey = 1;
// How often deadlines are checked while connections are open.
constexpr int kHousekeepingMs = 20;
// How often while only stream listeners that take what they are sent remain.
constexpr int kQuietHousekeepingMs = 1000;

// A header value from the settings: line breaks would end the head early.
std::string HeaderValue(const std::string& text) {
    std::string value;
    for (const char c : text) {
        value += c == '\r' || c == '\n' ? ' ' : c;
    }
    return value;
}

std::string StatusLine(int status) {
    return "HTTP/1.0 " + std::to_string(status) + " " + common::HttpReasonPhrase(status) + "\r\n";
}

constexpr const char* kServerName = "BrivantaServer";
constexpr const char* kCommonHeaders =
    "Server: BrivantaServer\r\nConnection: close\r\nCache-Control: no-cache, no-store\r\n";

}  // namespace

struct HttpPort::Connection {
    uint64_t id = 0;
    common::TcpSocket socket;     // non-blocking
    common::ByteChannel channel;  // the socket's bytes, or TLS over it
    common::NetAddress address;
    uint16_t port = 0;
    std::string addressText;
    std::string peerText;
    bool reportsOnly = false;  // came in on the status port
    bool logsEnd = false;      // a player whose opening line was said
    Phase phase = Phase::kHead;
    int64_t phaseStart = 0;  // when the head or the drain after a response began
    common::HttpRequestParser parser;
    std::list<Connection*>::iterator headEntry;
    std::unique_ptr<HttpListener> writer;
    bool parked = false;
    int64_t lastRound = 0;  // when it was last written
    int64_t lastProgress = 0;
    int unsentBytes = 0;  // in the socket's send queue when last looked at
    uint32_t events = EPOLLIN;
};

HttpPort::HttpPort(StreamQueue& queue, PortLogs logs, std::function<ServerCounters()> counters)
    : queue_(queue), logs_(std::move(logs)), counters_(std::move(counters)) {}

HttpPort::~HttpPort() {
    subscription_.Reset();
    Close();
}

void HttpPort::Attach(Reactor& reactor) {
    reactor_ = &reactor;
    tag_ = reactor.Host(*this);
    refusals_.Attach(reactor, logs_.out);
    players_.Attach(reactor, logs_.out);
    const Reactor::WakeId wake = reactor.AddWake([this](int64_t now) {
        if (IsOpen()) {
            ServeListeners(now);
        }
    });
    // While no player listens, the feed catches up only every
    // kQuietPullBlocks blocks: enough to keep its place and the title before
    // the queue turns over, without a wake-up per block.
    subscription_.Subscribe(queue_, [this, &reactor, wake] {
        if (listenerCount_ > 0 || ++quietBlocks_ % kQuietPullBlocks == 0) {
            reactor.Wake(wake);
        }
    });
}

// Each run starts afresh: its counters, its refusal log, its feed.
int HttpPort::Open(const std::string& bindAddress, HttpPortConfig config) {
    config_ = std::move(config);
    bytesSent_ = 0;
    refusalLog_.Reset();
    feed_.emplace(config_.containerFactory, config_.titleType,
                  [this](const std::string& line) { OutLog(line); });
    statusResult_ = config_.statusPort == 0
                        ? 0
                        : statusGate_.Open(*reactor_, tag_, kStatusListenKey, config_.statusBind,
                                           config_.statusPort);
    return acceptGate_.Open(*reactor_, tag_, kListenKey, bindAddress, config_.port);
}

void HttpPort::Close() {
    acceptGate_.Close();
    statusGate_.Close();
    feed_.reset();  // its chunks are of no use to the next run
}

// Arrivals wait for the end of the pass, after the requests that came in it
// (a new arrival may drop the oldest request still arriving).
void HttpPort::OnEvent(uint64_t key, uint32_t events, int64_t now) {
    if (key == kListenKey) {
        acceptGate_.NoteArrivals();
        return;
    }
    if (key == kStatusListenKey) {
        statusGate_.NoteArrivals();
        return;
    }
    if (const auto found = connections_.find(key); found != connections_.end()) {
        HandleEvent(*found->second, events, now);
    }
}

// Frees the records ended in the pass, and keeps the housekeeping timer
// armed while there is something to watch.
void HttpPort::OnPassEnd(int64_t now) {
    const auto log = [this](const std::string& text) { OutLog(text); };
    acceptGate_.AdmitArrivals(
        now, [&](int fd) { Admit(fd, false, now); }, log);
    statusGate_.AdmitArrivals(
        now, [&](int fd) { Admit(fd, true, now); }, log);
    for (const uint64_t id : ended_) {
        connections_.erase(id);
    }
    ended_.clear();
    // Every kHousekeepingMs while a deadline or a parked connection is to be
    // watched; else now and then, for the refusals' sweep.
    const bool watching = WatchesConnections() || acceptGate_.Paused() || statusGate_.Paused();
    if (!watching && connections_.empty() && bans_.Size() == 0) {
        return;
    }
    const int64_t at = now + (watching ? kHousekeepingMs : kQuietHousekeepingMs);
    housekeeping_.ArmBy(*reactor_, at, [this](int64_t due) { Housekeep(due); });
}

// Stream listeners written without waiting need no looking after; every
// other connection has a deadline or a stall to watch.
bool HttpPort::WatchesConnections() const {
    return static_cast<int>(connections_.size()) != listenerCount_ || parkedCount_ > 0;
}

// Stopping: every connection ends. The reactor drops its timers.
void HttpPort::OnStop() {
    for (auto& [id, connection] : connections_) {
        End(*connection);
    }
    connections_.clear();
    ended_.clear();
    acceptGate_.ForgetArrivals();
    statusGate_.ForgetArrivals();
    housekeeping_.Reset();
    rounds_.Reset();
    refusals_.OnStop();
    players_.OnStop();
}

void HttpPort::Admit(int fd, bool reportsOnly, int64_t now) {
    if (static_cast<int>(heads_.size()) >= kMaxPendingHeads) {
        End(*heads_.front());
    }
    auto owned = std::make_unique<Connection>();
    auto& connection = *owned;
    connection.id = nextId_++;
    connection.socket = common::TcpSocket(fd);
    connection.channel = common::ByteChannel(fd);
    if (tls_) {
        connection.channel.SetTls(common::TlsSession::Accept(tls_, fd));
    }
    if (const auto peer = connection.socket.PeerEndpoint()) {
        connection.address = peer->address;
        connection.port = peer->port;
        connection.addressText = peer->address.Text();
        connection.peerText = peer->Text();
    }
    connection.reportsOnly = reportsOnly;
    connection.phaseStart = now;
    if (const int rc = reactor_->Watch(tag_, connection.id, fd, EPOLLIN); rc != 0) {
        OutLog("HTTP port: " + common::SocketErrorText(rc));
        return;  // the socket closes with the record
    }
    connection.headEntry = heads_.insert(heads_.end(), &connection);
    connections_.emplace(connection.id, std::move(owned));
    if (connection.channel.Tls() != nullptr) {
        // The handshake starts at once, as the stream port's does: a session
        // that could not be made ends the connection here with its line, not
        // silently at the head's deadline.
        HandleEvent(connection, EPOLLIN, now);
    }
}

void HttpPort::HandleEvent(Connection& connection, uint32_t events, int64_t now) {
    try {
        switch (connection.phase) {
            case Phase::kHead:
                if (TlsReady(connection, now)) {
                    ReadHead(connection, now);
                }
                break;
            case Phase::kLinger:
                ReadLinger(connection);
                break;
            case Phase::kResponding:
            case Phase::kStreaming:
                if ((events & (EPOLLERR | EPOLLHUP)) != 0) {
                    End(connection);
                } else if ((events & EPOLLOUT) != 0) {
                    SetParked(connection, false);
                    Write(connection, now);
                    rounds_.Recheck();
                }
                break;
            case Phase::kEnded:
                break;
        }
    } catch (const std::exception& error) {
        Drop(connection, error.what());
    } catch (...) {
        Drop(connection, "unknown error");
    }
}

// With TLS, the handshake comes before the request and counts against the
// head's time and the bound on heads. False while it is not done (or it
// failed, and the connection ended).
bool HttpPort::TlsReady(Connection& connection, int64_t now) {
    auto* tls = connection.channel.Tls();
    if (tls == nullptr || tls->Established()) {
        return true;
    }
    switch (tls->Handshake()) {
        case common::TlsSession::Progress::kDone:
            SetEvents(connection, EPOLLIN);
            return true;
        case common::TlsSession::Progress::kPending:
            if (const uint32_t events = EPOLLIN | (tls->WantsWrite() ? EPOLLOUT : 0u);
                events != connection.events) {
                SetEvents(connection, events);
            }
            return false;
        case common::TlsSession::Progress::kFailed:
            break;
    }
    // Never reached a request: nothing to answer. Counted with the refusals,
    // so that a flood writes bounded lines.
    refusals_.Write(refusals_.Refuse(connection.addressText, now),
                    "HTTP " + connection.addressText + ": " + tls->FailureText());
    End(connection);
    return false;
}

// Reads until nothing more has come: a TLS record may hold more than one
// read's worth, and what it holds raises no further event.
void HttpPort::ReadHead(Connection& connection, int64_t now) {
    char buffer[kReadSize];
    while (connection.phase == Phase::kHead) {
        size_t got = 0;
        if (connection.channel.Receive(buffer, sizeof(buffer), got) != 0) {
            End(connection);  // gone before asking anything
            return;
        }
        if (got == 0) {
            return;
        }
        FeedHead(connection, std::string_view(buffer, got), now);
    }
}

void HttpPort::FeedHead(Connection& connection, std::string_view bytes, int64_t now) {
    switch (connection.parser.Feed(bytes)) {
        case common::HttpRequestParser::State::kNeedMore:
            break;
        case common::HttpRequestParser::State::kComplete:
            Answer(connection, connection.parser.Request(), now);
            break;
        case common::HttpRequestParser::State::kError: {
            const int status = connection.parser.ErrorStatus();
            Reply(connection, status, "text/plain",
                  std::to_string(status) + " " + common::HttpReasonPhrase(status) + "\n", false,
                  now);
            break;
        }
    }
}

// With a status port of its own, the reports are served there only, and
// nothing else is.
void HttpPort::Answer(Connection& connection, const common::HttpRequest& request, int64_t now) {
    const bool headOnly = request.method == "HEAD";
    const bool report = request.path == "/status.json" || request.path == "/metrics";
    if (connection.reportsOnly ? !report : report && config_.statusPort != 0) {
        Reply(connection, 404, "text/plain", "404 Not Found\n", headOnly, now);
    } else if (request.path == config_.mount) {
        if (PasswordAccepted(connection, request, headOnly, now)) {
            const auto metadata = request.Header("Icy-MetaData");
            StartStream(connection, headOnly, metadata && *metadata == "1", now);
        }
    } else if (request.path == "/status.json") {
        Reply(connection, 200, "application/json", StatusJson(counters_()), headOnly, now);
    } else if (request.path == "/metrics") {
        Reply(connection, 200, common::kPrometheusContentType, MetricsText(counters_()), headOnly,
              now);
    } else {
        Reply(connection, 404, "text/plain", "404 Not Found\n", headOnly, now);
    }
}

// A refused address is answered before its password is looked at. A
// missing password is only asked for (players ask their user after that
// first answer); a wrong one refuses the address.
bool HttpPort::PasswordAccepted(Connection& connection, const common::HttpRequest& request,
                                bool headOnly, int64_t now) {
    if (config_.listenPassword.empty()) {
        return true;
    }
    if (bans_.Refuses(connection.address, now)) {
        refusals_.Write(refusals_.Refuse(connection.addressText, now),
                        "HTTP listener refused after a wrong password: " + connection.addressText);
        const int tenthsLeft = bans_.RefusalFor(connection.address, now) - 1;
        Reply(connection, 429, "text/plain", "Too many wrong passwords: try again later.\n",
              headOnly, now, "Retry-After: " + std::to_string(tenthsLeft / 10 + 1));
        return false;
    }
    const ListenCredential credential = CheckListenPassword(request, config_.listenPassword);
    if (credential == ListenCredential::kRight) {
        return true;
    }
    if (credential == ListenCredential::kWrong) {
        TClientSlot record;
        record.address = connection.address;
        record.port = connection.port;
        bans_.Refuse(record, LoginMachine::kRefuseAnswerTenths, now);
        refusals_.Write(refusals_.Refuse(connection.addressText, now),
                        "Invalid listen password from " + connection.addressText);
    }
    std::string realm = config_.stationName.empty() ? "Brivanta" : config_.stationName;
    std::replace(realm.begin(), realm.end(), '"', '\'');
    Reply(connection, 401, "text/plain", "A password is needed to listen.\n", headOnly, now,
          "WWW-Authenticate: Basic realm=\"" + HeaderValue(realm) + "\"");
    return false;
}

std::string HttpPort::StreamHead(bool metadata) const {
    std::string head =
        StatusLine(200) + kCommonHeaders + "Content-Type: " + feed_->ContentType() + "\r\n";
    if (!config_.stationName.empty()) {
        head += "icy-name: " + HeaderValue(config_.stationName) + "\r\n";
    }
    if (metadata) {
        head += "icy-metaint: " + std::to_string(kMetaInterval) + "\r\n";
    }
    return head + "\r\n";
}

void HttpPort::StartStream(Connection& connection, bool headOnly, bool metadata, int64_t now) {
    feed_->Pull(queue_);
    if (!feed_->Ready()) {
        Reply(connection, 503, "text/plain", "No stream is being sent.\n", headOnly, now);
        return;
    }
    if (headOnly) {
        Respond(connection, std::make_unique<HttpListener>(StreamHead(metadata)),
                Phase::kResponding, now);
        return;
    }
    if (listenerCount_ >= config_.maxListeners) {
        // Players retry at once: repeats are counted, not logged one by one.
        if (const auto line = refusalLog_.Filter(
                "HTTP listener refused: " + std::to_string(listenerCount_.load()) + " listening",
                now)) {
            OutLog(*line);
        }
        Reply(connection, 503, "text/plain", "Too many listeners.\n", false, now);
        return;
    }
    ++listenerCount_;
    rounds_.Recheck();
    LogConnect("HTTP start " + connection.peerText);
    // As a stream listener's: a player that keeps coming back is thinned.
    connection.logsEnd = players_.Refuse(connection.addressText, now);
    players_.Write(connection.logsEnd, "HTTP stream open for " + connection.addressText);
    Respond(
        connection,
        std::make_unique<HttpListener>(StreamHead(metadata), *feed_, metadata ? kMetaInterval : 0),
        Phase::kStreaming, now);
}

void HttpPort::Reply(Connection& connection, int status, const std::string& contentType,
                     const std::string& body, bool headOnly, int64_t now,
                     const std::string& extraHeader) {
    std::string response = common::StatusHttpPort::Response(
        kServerName, common::HttpReply{status, contentType, body}, headOnly);
    if (!extraHeader.empty()) {
        response.insert(response.find("\r\n\r\n") + 2, extraHeader + "\r\n");
    }
    Respond(connection, std::make_unique<HttpListener>(std::move(response)), Phase::kResponding,
            now);
}

// The request is read: from here on the connection is only written (its
// input is no longer watched) until the response or the stream ends.
void HttpPort::Respond(Connection& connection, std::unique_ptr<HttpListener> writer, Phase phase,
                       int64_t now) {
    heads_.erase(connection.headEntry);
    connection.phase = phase;
    connection.writer = std::move(writer);
    connection.lastProgress = now;
    SetEvents(connection, 0);
    Write(connection, now);
}

void HttpPort::Write(Connection& connection, int64_t now) {
    connection.lastRound = now;
    const uint64_t sentBefore = bytesSent_;
    const auto outcome = connection.writer->WritePending(*feed_, connection.channel, bytesSent_);
    // Every byte taken counts: a slow reader is not a stalled one.
    if (bytesSent_ != sentBefore || outcome == HttpListener::Outcome::kUpToDate) {
        connection.lastProgress = now;
    }
    switch (outcome) {
        case HttpListener::Outcome::kUpToDate:
            if (connection.events != 0) {
                SetEvents(connection, 0);
            }
            break;
        case HttpListener::Outcome::kFinished:
            Finish(connection, now);
            break;
        case HttpListener::Outcome::kParked:
            SetParked(connection, true);
            if (connection.events != EPOLLOUT) {
                SetEvents(connection, EPOLLOUT);
            }
            break;
        case HttpListener::Outcome::kBehind:
            Drop(connection, "too slow");
            break;
        case HttpListener::Outcome::kFailed:
            End(connection);
            break;
    }
}

// The whole response is out: the write side closes, and what the client
// still sends is read and dropped until it closes, so that the close is not
// a reset that could take the response with it.
void HttpPort::Finish(Connection& connection, int64_t now) {
    if (auto* tls = connection.channel.Tls()) {
        tls->Shutdown();
    }
    shutdown(connection.socket.Fd(), SHUT_WR);
    connection.phase = Phase::kLinger;
    connection.phaseStart = now;
    connection.writer.reset();
    SetEvents(connection, EPOLLIN);
}

void HttpPort::ReadLinger(Connection& connection) {
    char discarded[kReadSize];
    // One read an event: a peer that keeps sending must not hold the loop.
    size_t got = 0;
    if (connection.channel.Receive(discarded, sizeof(discarded), got) != 0) {
        End(connection);
    }
}

// Players announce no buffer: their rounds are spaced as if they had
// BatchingRule::kHttpAssumedBufferMs.
void HttpPort::ServeListeners(int64_t now) {
    if (rounds_.NoneDue(listenerCount_, now)) {
        return;  // the feed catches up at the next pass, well within the queue
    }
    feed_->Pull(queue_);
    rounds_.BeginPass(listenerCount_);
    for (auto& [id, connection] : connections_) {
        if (connection->phase != Phase::kStreaming) {
            continue;
        }
        if (connection->writer->Generation() != feed_->Generation()) {
            // A player cannot follow a change of format: it reconnects.
            Drop(*connection, "the stream's format changed");
        } else if (!connection->parked &&
                   rounds_.Due(connection->lastRound, BatchingRule::kHttpAssumedBufferMs, now)) {
            Write(*connection, now);
        }
    }
    rounds_.EndPass(*reactor_, [this](int64_t due) {
        if (IsOpen()) {
            ServeListeners(due);
        }
    });
}

void HttpPort::Housekeep(int64_t now) {
    acceptGate_.ResumeWhenDue(now);
    statusGate_.ResumeWhenDue(now);
    bans_.Sweep(now);
    if (!WatchesConnections()) {
        return;
    }
    for (auto& [id, connection] : connections_) {
        HousekeepConnection(*connection, now);
    }
}

void HttpPort::HousekeepConnection(Connection& connection, int64_t now) {
    switch (connection.phase) {
        case Phase::kHead:
            if (now - connection.phaseStart < headTimeoutMs_) {
                break;
            }
            if (const auto* tls = connection.channel.Tls(); tls && !tls->Established()) {
                End(connection);  // no TLS yet: an answer could not be read
            } else {
                Reply(connection, 408, "text/plain", "408 Request Timeout\n", false, now);
            }
            break;
        case Phase::kLinger:
            if (now - connection.phaseStart >= lingerMs_) {
                End(connection);
            }
            break;
        case Phase::kResponding:
        case Phase::kStreaming: {
            const int stalledMs = stalledMs_;
            if (connection.parked &&
                common::TookQueuedBytes(connection.socket.Fd(), connection.unsentBytes)) {
                connection.lastProgress = now;
            }
            if (connection.parked && now - connection.lastProgress > stalledMs) {
                Drop(connection, "took nothing for " + std::to_string(stalledMs) + " ms");
            }
            break;
        }
        case Phase::kEnded:
            break;
    }
}

void HttpPort::Drop(Connection& connection, const std::string& reason) {
    try {
        OutLog("HTTP " + connection.peerText + " dropped: " + reason);
    } catch (...) {
        // Clean-up always finishes.
    }
    End(connection);
}

void HttpPort::End(Connection& connection) {
    if (connection.phase == Phase::kEnded) {
        return;
    }
    if (connection.phase == Phase::kHead) {
        heads_.erase(connection.headEntry);
    }
    const bool wasListening = connection.phase == Phase::kStreaming;
    SetParked(connection, false);
    connection.phase = Phase::kEnded;
    reactor_->Unwatch(connection.socket.Fd());
    connection.socket.Close();
    ended_.push_back(connection.id);
    if (wasListening) {
        --listenerCount_;
        try {
            LogConnect("HTTP end " + connection.peerText);
            players_.Write(connection.logsEnd, "HTTP disconnect " + connection.addressText);
        } catch (...) {
            // Clean-up always finishes.
        }
    }
}

void HttpPort::SetParked(Connection& connection, bool parked) {
    if (connection.parked != parked) {
        connection.parked = parked;
        parkedCount_ += parked ? 1 : -1;
    }
}

void HttpPort::SetEvents(Connection& connection, uint32_t events) {
    reactor_->Rewatch(tag_, connection.id, connection.socket.Fd(), events);
    connection.events = events;
}

void HttpPort::OutLog(const std::string& text) const {
    if (logs_.out) {
        logs_.out(text);
    }
}

void HttpPort::LogConnect(const std::string& text) const {
    if (logs_.connect) {
        logs_.connect(text);
    }
}

}  // namespace brivanta::server
