#include "server/http/HttpPort.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/StatusHttpPort.h"
#include "common/TcpSocket.h"
#include "server/http/ListenPassword.h"
#include "server/net/LoginMachine.h"

namespace brivanta::server {

namespace {

constexpr size_t kReadSize = 4096;
constexpr uint64_t kStatusListenKey = 1;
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

// logsEnd: a player whose opening line was said.
struct THttpPort::Connection : TPortConnection {
    bool reportsOnly = false;  // came in on the status port
    Phase phase = Phase::kHead;
    int64_t phaseStart = 0;  // when the head or the drain after a response began
    common::THttpRequestParser parser;
    std::list<Connection*>::iterator headEntry;
    std::unique_ptr<THttpListener> writer;
};

THttpPort::Connection& THttpPort::Of(TPortConnection& connection) {
    return static_cast<Connection&>(connection);
}

// Keys 0 and 1 name the listening sockets.
THttpPort::THttpPort(TStreamQueue& queue, TPortLogs logs, std::function<TServerCounters()> counters)
    : TReactorPort("HTTP port", std::move(logs), 2),
      queue_(queue),
      reports_(ServerReportRoutes(std::move(counters))) {}

THttpPort::~THttpPort() {
    subscription_.Reset();
    Close();
}

void THttpPort::Attach(TReactor& reactor) {
    Join(reactor);
    players_.Attach(reactor, logs_.out);
    const TReactor::WakeId wake = reactor.AddWake([this](int64_t now) {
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
int THttpPort::Open(const std::string& bindAddress, THttpPortConfig config) {
    config_ = std::move(config);
    bytesSent_ = 0;
    refusalLog_.Reset();
    feed_.emplace(config_.containerFactory, config_.titleType,
                  [this](const std::string& line) { OutLog(line); });
    statusResult_ = config_.statusPort == 0
                        ? 0
                        : statusGate_.Open(*reactor_, tag_, kStatusListenKey, config_.statusBind,
                                           config_.statusPort);
    return OpenGate(bindAddress, config_.port);
}

void THttpPort::Close() {
    acceptGate_.Close();
    statusGate_.Close();
    feed_.reset();  // its chunks are of no use to the next run
}

bool THttpPort::NoteOtherArrivals(uint64_t key) {
    if (key != kStatusListenKey) {
        return false;
    }
    statusGate_.NoteArrivals();
    return true;
}

void THttpPort::AdmitArrivals(int64_t now) {
    const auto log = [this](const std::string& text) { OutLog(text); };
    acceptGate_.AdmitArrivals(
        now, [&](int fd) { Admit(fd, false, now); }, log);
    statusGate_.AdmitArrivals(
        now, [&](int fd) { Admit(fd, true, now); }, log);
}

bool THttpPort::GatesWaiting() const {
    return TReactorPort::GatesWaiting() || statusGate_.Paused();
}

// While nothing is to be watched, now and then for the refusals' sweep.
std::optional<int64_t> THttpPort::QuietHousekeeping(int64_t now) const {
    if (connections_.empty() && bans_.Size() == 0) {
        return std::nullopt;
    }
    return now + kQuietHousekeepingMs;
}

void THttpPort::Stopped() {
    statusGate_.ForgetArrivals();
    players_.OnStop();
}

void THttpPort::Admit(int fd, bool reportsOnly, int64_t now) {
    if (static_cast<int>(heads_.size()) >= kMaxPendingHeads) {
        End(*heads_.front());
    }
    auto owned = std::make_unique<Connection>();
    auto& connection = *owned;
    Take(connection, common::TTcpSocket(fd));
    if (tls_) {
        connection.channel.SetTls(common::TTlsSession::Accept(tls_, fd));
    }
    connection.TakePeer(connection.socket.PeerEndpoint());
    connection.reportsOnly = reportsOnly;
    connection.phaseStart = now;
    if (!Keep(std::move(owned))) {
        return;
    }
    connection.headEntry = heads_.insert(heads_.end(), &connection);
    if (connection.channel.Tls() != nullptr) {
        // The handshake starts at once, as the stream port's does: a session
        // that could not be made ends the connection here with its line, not
        // silently at the head's deadline.
        HandleEvent(connection, EPOLLIN, now);
    }
}

void THttpPort::HandleEvent(TPortConnection& base, uint32_t events, int64_t now) {
    Connection& connection = Of(base);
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
            OnWriteEvent(
                connection, events, [&] { End(connection); }, [&] { Write(connection, now); });
            break;
        case Phase::kEnded:
            break;
    }
}

// With TLS, the handshake comes before the request and counts against the
// head's time and the bound on heads. False while it is not done (or it
// failed, and the connection ended).
bool THttpPort::TlsReady(Connection& connection, int64_t now) {
    auto* tls = connection.channel.Tls();
    if (tls == nullptr || tls->Established()) {
        return true;
    }
    switch (StepTls(connection)) {
        case common::TTlsSession::Progress::kDone:
            return true;
        case common::TTlsSession::Progress::kPending:
            return false;
        case common::TTlsSession::Progress::kFailed:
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
void THttpPort::ReadHead(Connection& connection, int64_t now) {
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

void THttpPort::FeedHead(Connection& connection, std::string_view bytes, int64_t now) {
    switch (connection.parser.Feed(bytes)) {
        case common::THttpRequestParser::State::kNeedMore:
            break;
        case common::THttpRequestParser::State::kComplete:
            Answer(connection, connection.parser.Request(), now);
            break;
        case common::THttpRequestParser::State::kError: {
            Reply(connection, common::PlainStatusReply(connection.parser.ErrorStatus()), false,
                  now);
            break;
        }
    }
}

// With a status port of its own, the reports are served there only, and
// nothing else is.
void THttpPort::Answer(Connection& connection, const common::THttpRequest& request, int64_t now) {
    const bool headOnly = request.method == "HEAD";
    const bool report = reports_.Serves(request.path);
    if (connection.reportsOnly ? !report : report && config_.statusPort != 0) {
        Reply(connection, common::PlainStatusReply(404), headOnly, now);
    } else if (request.path == config_.mount) {
        if (PasswordAccepted(connection, request, headOnly, now)) {
            const auto metadata = request.Header("Icy-MetaData");
            StartStream(connection, headOnly, metadata && *metadata == "1", now);
        }
    } else {
        Reply(connection, reports_.Answer(request.path).value_or(common::PlainStatusReply(404)),
              headOnly, now);
    }
}

// A refused address is answered before its password is looked at. A
// missing password is only asked for (players ask their user after that
// first answer); a wrong one refuses the address.
bool THttpPort::PasswordAccepted(Connection& connection, const common::THttpRequest& request,
                                 bool headOnly, int64_t now) {
    if (config_.listenPassword.empty()) {
        return true;
    }
    if (bans_.Refuses(connection.address, now)) {
        refusals_.Write(refusals_.Refuse(connection.addressText, now),
                        "HTTP listener refused after a wrong password: " + connection.addressText);
        const int tenthsLeft = bans_.RefusalFor(connection.address, now) - 1;
        Reply(connection, {429, "text/plain", "Too many wrong passwords: try again later.\n"},
              headOnly, now, "Retry-After: " + std::to_string(tenthsLeft / 10 + 1));
        return false;
    }
    const TListenCredential credential = CheckListenPassword(request, config_.listenPassword);
    if (credential == TListenCredential::kRight) {
        return true;
    }
    if (credential == TListenCredential::kWrong) {
        TClientSlot record;
        record.address = connection.address;
        record.port = connection.port;
        bans_.Refuse(record, TLoginMachine::kRefuseAnswerTenths, now);
        refusals_.Write(refusals_.Refuse(connection.addressText, now),
                        "Invalid listen password from " + connection.addressText);
    }
    std::string realm = config_.stationName.empty() ? "Brivanta" : config_.stationName;
    std::replace(realm.begin(), realm.end(), '"', '\'');
    Reply(connection, {401, "text/plain", "A password is needed to listen.\n"}, headOnly, now,
          "WWW-Authenticate: Basic realm=\"" + HeaderValue(realm) + "\"");
    return false;
}

std::string THttpPort::StreamHead(bool metadata) const {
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

void THttpPort::StartStream(Connection& connection, bool headOnly, bool metadata, int64_t now) {
    feed_->Pull(queue_);
    if (!feed_->Ready()) {
        Reply(connection, {503, "text/plain", "No stream is being sent.\n"}, headOnly, now);
        return;
    }
    if (headOnly) {
        Respond(connection, std::make_unique<THttpListener>(StreamHead(metadata)),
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
        Reply(connection, {503, "text/plain", "Too many listeners.\n"}, false, now);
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
        std::make_unique<THttpListener>(StreamHead(metadata), *feed_, metadata ? kMetaInterval : 0),
        Phase::kStreaming, now);
}

void THttpPort::Reply(Connection& connection, const common::THttpReply& reply, bool headOnly,
                      int64_t now, const std::string& extraHeader) {
    std::string response = common::TStatusHttpPort::Response(kServerName, reply, headOnly);
    if (!extraHeader.empty()) {
        response.insert(response.find("\r\n\r\n") + 2, extraHeader + "\r\n");
    }
    Respond(connection, std::make_unique<THttpListener>(std::move(response)), Phase::kResponding,
            now);
}

// The request is read: from here on the connection is only written (its
// input is no longer watched) until the response or the stream ends.
void THttpPort::Respond(Connection& connection, std::unique_ptr<THttpListener> writer, Phase phase,
                        int64_t now) {
    heads_.erase(connection.headEntry);
    connection.phase = phase;
    connection.writer = std::move(writer);
    connection.lastProgress = now;
    SetEvents(connection, 0);
    Write(connection, now);
}

void THttpPort::Write(Connection& connection, int64_t now) {
    connection.lastRound = now;
    const uint64_t sentBefore = bytesSent_;
    const auto outcome = connection.writer->WritePending(*feed_, connection.channel, bytesSent_);
    // Every byte taken counts: a slow reader is not a stalled one.
    if (bytesSent_ != sentBefore || outcome == THttpListener::Outcome::kUpToDate) {
        connection.lastProgress = now;
    }
    switch (outcome) {
        case THttpListener::Outcome::kUpToDate:
        case THttpListener::Outcome::kParked:
            WaitAfterWrite(connection, outcome == THttpListener::Outcome::kParked);
            break;
        case THttpListener::Outcome::kFinished:
            Finish(connection, now);
            break;
        case THttpListener::Outcome::kBehind:
            Drop(connection, "too slow");
            break;
        case THttpListener::Outcome::kFailed:
            End(connection);
            break;
    }
}

// The whole response is out: the write side closes, and what the client
// still sends is read and dropped until it closes.
void THttpPort::Finish(Connection& connection, int64_t now) {
    CloseWriteSide(connection);
    connection.phase = Phase::kLinger;
    connection.phaseStart = now;
    connection.writer.reset();
    SetEvents(connection, EPOLLIN);
}

// Players announce no buffer: their rounds are spaced as if they had
// TBatchingRule::kHttpAssumedBufferMs.
void THttpPort::ServeListeners(int64_t now) {
    if (rounds_.NoneDue(listenerCount_, now)) {
        return;  // the feed catches up at the next pass, well within the queue
    }
    feed_->Pull(queue_);
    rounds_.BeginPass(listenerCount_);
    for (auto& [id, entry] : connections_) {
        Connection& connection = Of(*entry);
        if (connection.phase != Phase::kStreaming) {
            continue;
        }
        if (connection.writer->Generation() != feed_->Generation()) {
            // A player cannot follow a change of format: it reconnects.
            Drop(connection, "the stream's format changed");
        } else if (!connection.parked &&
                   rounds_.Due(connection.lastRound, TBatchingRule::kHttpAssumedBufferMs, now)) {
            Write(connection, now);
        }
    }
    rounds_.EndPass(*reactor_, [this](int64_t due) {
        if (IsOpen()) {
            ServeListeners(due);
        }
    });
}

void THttpPort::HousekeepPort(int64_t now) {
    statusGate_.ResumeWhenDue(now);
    bans_.Sweep(now);
}

void THttpPort::HousekeepConnection(TPortConnection& base, int stalledMs, int64_t now) {
    Connection& connection = Of(base);
    switch (connection.phase) {
        case Phase::kHead:
            if (now - connection.phaseStart < headTimeoutMs_) {
                break;
            }
            if (const auto* tls = connection.channel.Tls(); tls && !tls->Established()) {
                End(connection);  // no TLS yet: an answer could not be read
            } else {
                Reply(connection, common::PlainStatusReply(408), false, now);
            }
            break;
        case Phase::kLinger:
            if (now - connection.phaseStart >= lingerMs_) {
                End(connection);
            }
            break;
        case Phase::kResponding:
        case Phase::kStreaming:
            if (Stalled(connection, stalledMs, now)) {
                Drop(connection, "took nothing for " + std::to_string(stalledMs) + " ms");
            }
            break;
        case Phase::kEnded:
            break;
    }
}

void THttpPort::Drop(Connection& connection, const std::string& reason) {
    try {
        OutLog("HTTP " + connection.peerText + " dropped: " + reason);
    } catch (...) {
        // Clean-up always finishes.
    }
    End(connection);
}

void THttpPort::End(TPortConnection& base) {
    Connection& connection = Of(base);
    if (connection.phase == Phase::kEnded) {
        return;
    }
    if (connection.phase == Phase::kHead) {
        heads_.erase(connection.headEntry);
    }
    const bool wasListening = connection.phase == Phase::kStreaming;
    SetParked(connection, false);
    connection.phase = Phase::kEnded;
    Unwatch(connection);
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

}  // namespace brivanta::server
