/*
 * One connection's life runs in three phases: StartConnect then PollConnect until Done or Failed,
 * StartLogin then PollLogin until the handshake completes (Answer writes the client's reply within
 * it), then StartBlocks and TakeBlocks for the stream. Each poll reads without blocking; when
 * nothing is ready it may call the AwaitNetwork hook once for the socket's events and then try
 * once more. deadline_ is shared by the phases and is restarted by each start and by each step of
 * progress, so a time-out measures silence, not the length of a phase. Close and destruction
 * remove the loop's watch before the socket goes.
 */
#include "client/stream/StreamSession.h"

#include <poll.h>

#include <cerrno>
#include <chrono>

#include "common/NetAddress.h"

namespace brivanta::client {

namespace {

// Why a connect failed and where it went, for the log: "Connection refused
// (host:port)"; a name that is not known is the name itself.
std::string ConnectErrorText(int code, const std::string& host, uint16_t port) {
    // An unresolved name has no socket error to report, so only the name is given.
    if (code == common::kUnknownHost) {
        return "Unknown server address: " + host;
    }
    return common::SocketErrorText(code) + " (" + common::HostPortText(host, port) + ")";
}

}  // namespace

TStreamSession::TStreamSession(common::TEventLoop& loop, AwaitNetwork awaitNetwork)
    : loop_(loop), awaitNetwork_(std::move(awaitNetwork)) {}

TStreamSession::~TStreamSession() {
    Unwatch();
}

void TStreamSession::Await(short events) {
    // Without the hook, or without an open socket, a poll does not wait and simply reports what it
    // has.
    if (awaitNetwork_ && connection_.Socket().IsOpen()) {
        awaitNetwork_(connection_.Socket().Fd(), events);
    }
}

void TStreamSession::Unwatch() {
    if (watch_ != 0) {
        loop_.Unwatch(watch_);
        watch_ = 0;
    }
}

void TStreamSession::Close() {
    Unwatch();
    connection_.Close();
}

void TStreamSession::StartConnect(const std::string& host, uint16_t port, int64_t deadline,
                                  const TConnectRoute& route) {
    // The old watch is removed first, so its callback cannot fire for the new connection.
    Unwatch();
    connection_.Start(host, port, route.local, route.tls);
    deadline_ = deadline;
    // The attempt's address is kept apart from host_ and port_, which change only when a connect
    // succeeds.
    attemptHost_ = host;
    attemptPort_ = port;
}

TStreamSession::Step TStreamSession::PollConnect(int64_t now, std::string& failure) {
    int error = 0;
    auto progress = connection_.PollConnect(error);
    // One wait for the socket's events, then one more poll; a connect still pending after that
    // falls to the deadline check.
    if (progress == TStreamConnection::Progress::Pending) {
        Await(connection_.AwaitedEvents());
        progress = connection_.PollConnect(error);
    }
    switch (progress) {
        case TStreamConnection::Progress::Connected:
            host_ = attemptHost_;
            port_ = attemptPort_;
            return Step::Done;
        case TStreamConnection::Progress::Pending:
            // A connect still pending at its deadline fails as ETIMEDOUT.
            if (now < deadline_) {
                return Step::Pending;
            }
            error = ETIMEDOUT;
            break;
        case TStreamConnection::Progress::Failed:
            break;
    }
    // A TLS failure text, when there is one, replaces the socket error, with the address added.
    failure = connection_.TlsFailure().empty()
                  ? ConnectErrorText(error, attemptHost_, attemptPort_)
                  : connection_.TlsFailure() + " (" +
                        common::HostPortText(attemptHost_, attemptPort_) + ")";
    // The socket is closed on every failed connect.
    connection_.Close();
    return Step::Failed;
}

void TStreamSession::StartLogin(int64_t now, int timeoutMs) {
    login_ = TClientLogin{};
    deadline_ = now + timeoutMs;
}

TStreamSession::Step TStreamSession::PollLogin(int64_t now, int timeoutMs, TLoginStep& failure) {
    // A nonzero result of Fill is treated as the end of the connection: no wait follows, and a
    // login still short of bytes fails.
    int ended = connection_.Fill();
    const auto stage = login_.CurrentStage();
    auto result = login_.Feed(connection_.Received());
    if (result == TClientLogin::Result::NeedMore && ended == 0) {
        Await(POLLIN);
        ended = connection_.Fill();
        result = login_.Feed(connection_.Received());
    }
    switch (result) {
        case TClientLogin::Result::Done:
            // Only the login's bytes are consumed; bytes that followed it stay received for the
            // first blocks.
            connection_.Consume(login_.Consumed());
            return Step::Done;
        case TClientLogin::Result::Failed:
            failure = login_.Failure();
            return Step::Failed;
        case TClientLogin::Result::NeedMore:
            break;
    }
    // Each new stage of the handshake gets a full time-out of its own rather than sharing one for
    // the whole login.
    if (login_.CurrentStage() != stage) {
        deadline_ = now + timeoutMs;  // each step has its own time-out
    }
    if (ended == 0 && now < deadline_) {
        return Step::Pending;
    }
    // The failure names what the handshake was still missing when the connection ended or the
    // deadline passed.
    failure = login_.MissingBytes();
    return Step::Failed;
}

// A few hundred bytes on a fresh connection: the socket's send buffer takes
// them at once, so the non-blocking write does not fall short.
TLoginStep TStreamSession::Answer(const std::string& password, const protocol::TClientStart& start,
                                  bool decoderFound) {
    return login_.Answer(connection_.Channel(), password, start, decoderFound);
}

void TStreamSession::StartBlocks(int64_t now, int timeoutMs, std::function<void()> readable) {
    deadline_ = now + timeoutMs;
    blockHeaderSeen_ = false;
    Unwatch();
    if (!readable) {
        return;
    }
    // The loop's event mask is ignored: every wake-up simply calls readable.
    watch_ = loop_.WatchFd(connection_.Socket().Fd(), POLLIN,
                           [readable = std::move(readable)](short) { readable(); });
}

TStreamSession::Stream TStreamSession::TakeBlocks(int64_t now, int timeoutMs, bool mayAwait,
                                                  const BlockSink& sink) {
    protocol::TBlockHeader header;
    protocol::Bytes payload;
    // Real time, not the injected clock: the budget bounds the loop's own
    // latency, which the clock of a test standing still would not measure.
    const auto passEnd =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kPassBudgetMs);
    while (std::chrono::steady_clock::now() < passEnd) {
        switch (TakeBlock(now, timeoutMs, mayAwait, header, payload)) {
            case Block::None:
                return Stream::Open;
            case Block::Lost:
                return Stream::Lost;
            case Block::Taken:
                break;
        }
        mayAwait = false;  // only a pass that found nothing waits
        // A sink that refuses a block ends the pass with the stream still reported Open; closing
        // is left to the caller.
        if (!sink(header, payload)) {
            return Stream::Open;
        }
    }
    return Stream::Open;
}

TStreamSession::Block TStreamSession::TakeBlock(int64_t now, int timeoutMs, bool mayAwait,
                                                protocol::TBlockHeader& header,
                                                protocol::Bytes& payload) {
    int ended = connection_.Fill();
    bool headerComplete = false;
    size_t taken = TakeStreamBlock(connection_.Received(), header, payload, headerComplete);
    if (taken == 0 && ended == 0 && mayAwait) {
        Await(POLLIN);
        ended = connection_.Fill();
        taken = TakeStreamBlock(connection_.Received(), header, payload, headerComplete);
    }
    if (taken == 0) {
        // A block whose header arrived but whose payload is still short restarts the deadline
        // once, so a large payload gets a full time-out from its header onward.
        if (headerComplete && !blockHeaderSeen_) {
            blockHeaderSeen_ = true;
            deadline_ = now + timeoutMs;
        }
        // The stream is lost when the connection ended or no block completed before the deadline.
        return ended != 0 || now >= deadline_ ? Block::Lost : Block::None;
    }
    connection_.Consume(taken);
    // Each block taken restarts the deadline and clears the header mark for the next block.
    deadline_ = now + timeoutMs;
    blockHeaderSeen_ = false;
    return Block::Taken;
}

}  // namespace brivanta::client
