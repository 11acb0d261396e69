/*
 * Drives the relay's connection to its origin as a state machine on the loop thread. A periodic
 * timer and fd watches move it through Waiting, Connecting (name lookup, then a non-blocking
 * connect), Handshake with TLS, Announcement (the login exchange fed from received_) and
 * Streaming. In Streaming, each framed block is appended to the queue under the origin's own
 * sequence number. Every step has a deadline from StepTimeoutMs. Any failure goes through Fail,
 * which closes the connection, logs with repeated failures filtered, and schedules the next
 * Connect by the back-off. Start begins a run and Stop returns to Idle.
 */
#include "server/inputs/RelayInput.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <utility>

#include "common/ClientTlsContext.h"
#include "common/TcpSocket.h"
#include "protocol/LoginExchange.h"

namespace brivanta::server {

namespace {

// How often the loop looks at a connect, an announcement and the deadlines.
// A backlog after an outage is queued over several passes (a pass reads at
// most protocol::TReceiveBuffer::kMaxUnread), so the loop's other work is not
// held up.
constexpr int64_t kTickMs = 20;

// The three protocol mismatches read as another protocol, a wrong password names the password key,
// and any other code is given only as a number.
std::string RefusalText(uint8_t code, const std::string& passwordKey) {
    switch (code) {
        case protocol::lrNoMagicWord:
        case protocol::lrNoClientKind:
        case protocol::lrInvalidVersion:
            return "refused the login (code " + std::to_string(code) + "): another protocol";
        case protocol::lrInvalidPassword:
            return "refused the login: wrong password (" + passwordKey + ")";
        default:
            return "refused the login (code " + std::to_string(code) + ")";
    }
}

std::string TenthsText(int tenths) {
    // Formats tenths as seconds with one decimal: 25 gives "2.5 s" and 7 gives "0.7 s".
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

// The relay's words for a login to its origin that did not get through.
std::string LoginFailureText(const protocol::TLoginExchange::Result& result,
                             const std::string& passwordKey) {
    using Outcome = protocol::TLoginExchange::Outcome;
    // Outcomes with words of their own return them. A refused login, and an admitted result if one
    // is passed, fall through to the origin's refusal code.
    switch (result.outcome) {
        case Outcome::kNotBrivanta:
            return "not a Brivanta server of this protocol version";
        case Outcome::kAddressRefused:
            return "refuses this address for " + TenthsText(result.refusalTenths);
        case Outcome::kBadParams:
            return "the stream parameters do not read";
        case Outcome::kPasswordTooLong:
            return "the password (" + passwordKey + ") is longer than 255 bytes";
        case Outcome::kLoginRefused:
        case Outcome::kAdmitted:
            break;
    }
    return RefusalText(result.code, passwordKey);
}

}  // namespace

TRelayInput::TRelayInput(common::TEventLoop& loop, TStreamQueue& queue, LogFn log,
                         Announced announced, TRelayWording wording)
    : loop_(loop),
      queue_(queue),
      log_(std::move(log)),
      announced_(std::move(announced)),
      wording_(std::move(wording)) {}

TRelayInput::~TRelayInput() {
    Stop();
}

void TRelayInput::Start(const Config& config) {
    // A restart is a full stop first, so config_ changes only while nothing is connected or
    // watched.
    Stop();
    config_ = config;
    const TRelayWording& words = wording_;
    if (words.logRunning) {
        // The buffer is shown in rounded tenths: 2.04 s gives 20 tenths, logged as "2.0 s".
        log_(words.prefix + "relaying " + words.origin + config_.origin.Text() + " (buffer " +
             TenthsText(static_cast<int>(std::lround(config_.bufferSeconds * 10))) +
             (config_.tls ? ", TLS)" : ")"));
    }
    // Dropping the context makes the next Connect build it again from this configuration's CA file
    // and fingerprint.
    tls_.reset();  // the CA file is read again
    // The failure filter, the back-off series and the last block's time start afresh. A new run
    // therefore logs its first failure and retries quickly only after blocks of its own.
    failures_.Reset();
    backoff_.Reset();
    lastBlockAt_.reset();
    // The tick drives deadlines and retries every kTickMs; the first attempt is made at once
    // rather than a tick later.
    timer_ = loop_.AddTimer(kTickMs, [this] { Tick(); });
    Connect(loop_.Clock().NowMs());
}

void TRelayInput::Stop() {
    // Stop on an idle input does nothing, so it neither logs nor removes a timer twice; the
    // destructor relies on this.
    if (phase_ == Phase::Idle) {
        return;
    }
    Close();
    loop_.RemoveTimer(timer_);
    timer_ = 0;
    phase_ = Phase::Idle;
    const TRelayWording& words = wording_;
    if (words.logRunning) {
        log_(words.prefix + "stopped relaying " + words.origin + config_.origin.Text());
    }
}

// Returns all connection state to how it was before a connect. It unwatches the fd, abandons any
// lookup, replaces the channel, closes the socket, empties the receive buffer and starts a fresh
// login exchange. The timer and the phase are left to the caller.
void TRelayInput::Close() {
    if (watch_ != 0) {
        loop_.Unwatch(watch_);
        watch_ = 0;
        watchedEvents_ = 0;
    }
    lookingUp_ = false;
    channel_ = common::TByteChannel();
    attempt_.Socket().Close();
    received_.Clear();
    login_ = protocol::TLoginExchange(protocol::kKindRelay);
    admitted_ = false;
}

int TRelayInput::StepTimeoutMs() const {
    // Half the buffer, at least 500 ms: a 3 s buffer gives 1500 ms and a 0.5 s buffer gives 500
    // ms. The 1e-6 keeps a product that should be whole from flooring one below it through
    // rounding error.
    return std::max(500, static_cast<int>(std::floor(config_.bufferSeconds * 500.0 + 1e-6)));
}

void TRelayInput::Tick() {
    const int64_t now = loop_.Clock().NowMs();
    switch (phase_) {
        case Phase::Waiting:
            // Waiting ends only when the retry time set by Fail has come.
            if (now >= retryAt_) {
                Connect(now);
            }
            break;
        case Phase::Connecting:
            PollConnect(now);
            break;
        case Phase::Handshake:
            PollHandshake(now);
            break;
        case Phase::Announcement:
            PollAnnouncement(now);
            break;
        case Phase::Streaming:
            TakeBlocks(now);
            break;
        case Phase::Idle:
            break;
    }
}

void TRelayInput::Connect(int64_t now) {
    Close();
    phase_ = Phase::Connecting;
    // One deadline covers the lookup, the connect and, with TLS, the handshake.
    deadline_ = now + StepTimeoutMs();
    // The TLS context is made once per Start and kept across retries. Unusable trust settings fail
    // the attempt and are retried on the back-off, like a connect error.
    if (config_.tls && !tls_) {
        std::string error;
        tls_ = common::MakeClientTlsContext(true, config_.tlsCa, config_.serverFingerprint, error);
        if (!tls_) {
            Fail(now, "TLS cannot be used: " + error);
            return;
        }
    }
    lookup_.Start(config_.origin.host);
    lookingUp_ = true;
    // Polled at once, so a lookup that answers immediately connects in the same pass.
    PollConnect(now);
}

void TRelayInput::PollConnect(int64_t now) {
    if (lookingUp_) {
        const auto outcome = lookup_.Result();
        // With no lookup result yet, the attempt waits for the next tick unless the deadline has
        // passed.
        if (!outcome) {
            if (now >= deadline_) {
                Fail(now,
                     "the name lookup took longer than " + std::to_string(StepTimeoutMs()) + " ms");
            }
            return;
        }
        lookingUp_ = false;
        attempt_.Start(outcome->addresses, config_.origin.port);  // none: an unknown host
    }
    const int error = attempt_.Poll();
    // EINPROGRESS means the connect is still pending. It is checked again each tick until the
    // deadline, then reported as a time-out.
    if (error == EINPROGRESS) {
        if (now >= deadline_) {
            Fail(now, common::SocketErrorText(ETIMEDOUT));
        }
        return;
    }
    if (error != 0) {
        Fail(now, common::SocketErrorText(error));
        return;
    }
    Connected(now);
}

void TRelayInput::Connected(int64_t now) {
    const int fd = attempt_.Socket().Fd();
    channel_ = common::TByteChannel(fd);
    if (tls_) {
        // The session is set on the channel, so every later read and write of the login and the
        // blocks goes through TLS.
        channel_.SetTls(common::TTlsSession::Connect(tls_, fd, config_.origin.host));
        phase_ = Phase::Handshake;  // within the connect's deadline
        PollHandshake(now);
        return;
    }
    phase_ = Phase::Announcement;
    deadline_ = now + StepTimeoutMs();
    PollAnnouncement(now);
}

// A handshake that fails, above all on a certificate not trusted, ends the
// attempt: the connection never goes on in plain text.
void TRelayInput::PollHandshake(int64_t now) {
    common::TTlsSession& session = *channel_.Tls();
    switch (session.Handshake()) {
        case common::TTlsSession::Progress::kDone:
            // The handshake watch is removed; the announcement is then polled by the tick until
            // Answer sets the streaming watch.
            loop_.Unwatch(watch_);
            watch_ = 0;
            watchedEvents_ = 0;
            phase_ = Phase::Announcement;
            deadline_ = now + StepTimeoutMs();
            PollAnnouncement(now);
            return;
        case common::TTlsSession::Progress::kFailed: {
            const std::string why = session.FailureText();  // Fail ends the session
            Fail(now, why);
            return;
        }
        case common::TTlsSession::Progress::kPending:
            break;
    }
    if (now >= deadline_) {
        Fail(now, "no TLS handshake within " + std::to_string(StepTimeoutMs()) + " ms");
        return;
    }
    // While the handshake is pending, the fd is watched so that progress does not wait for the
    // next tick.
    WatchHandshake();
}

void TRelayInput::WatchHandshake() {
    const auto events = static_cast<short>(POLLIN | (channel_.Tls()->WantsWrite() ? POLLOUT : 0));
    // The watch is replaced only when the wanted events change, since the handshake may want
    // writing on one step and only reading on the next.
    if (watch_ != 0 && events == watchedEvents_) {
        return;
    }
    loop_.Unwatch(watch_);
    watchedEvents_ = events;
    watch_ = loop_.WatchFd(attempt_.Socket().Fd(), events, [this](short) {
        // A callback that fires after the phase has moved on does nothing.
        if (phase_ == Phase::Handshake) {
            PollHandshake(loop_.Clock().NowMs());
        }
    });
}

void TRelayInput::PollAnnouncement(int64_t now) {
    // The end-of-stream result is checked last, so bytes that arrived before the end are still fed
    // to the login first.
    const int ended = received_.Fill(channel_);
    // The exchange consumes what it recognises; the unread rest stays in received_ for the next
    // pass.
    const auto step = login_.Feed(received_.Unread());
    received_.Consume(step.consumed);
    if (step.result) {
        Fail(now, LoginFailureText(*step.result, wording_.passwordKey));
        return;
    }
    // The announcement is complete once the exchange wants the relay's answer.
    if (login_.CurrentStage() == protocol::TLoginExchange::Stage::kAnswer) {
        Answer(now);
        return;
    }
    if (ended != 0) {
        Fail(now, common::SocketErrorText(ended) + " during the login");
    } else if (now >= deadline_) {
        Fail(now, "no login within " + std::to_string(StepTimeoutMs()) + " ms");
    }
}

// The relay's answer: kind 'R', its buffer, and the block after its queue's
// newest, or the newest of the origin's when its queue is empty. A few dozen
// bytes on a fresh connection: the socket's buffer takes them at once.
void TRelayInput::Answer(int64_t now) {
    // Resuming after the queue's newest block lets a reconnect continue without copies: a last seq
    // of 41 asks for 42.
    const uint16_t resume =
        queue_.Size() > 0 ? protocol::NextSeq(queue_.LastSeq()) : protocol::kSeqNewest;
    // The buffer goes out in whole milliseconds in 16 bits: 2.5 s gives 2500.
    const auto bufferMs = static_cast<uint16_t>(std::floor(config_.bufferSeconds * 1000.0 + 1e-6));
    const auto answer = login_.Answer(config_.password, {bufferMs, resume}, true);
    if (answer.result) {
        Fail(now, LoginFailureText(*answer.result, wording_.passwordKey));
        return;
    }
    // errno is cleared so that a failed send which sets no error is reported as EIO rather than as
    // a stale error.
    errno = 0;
    if (!channel_.SendNow(answer.toSend.data(), answer.toSend.size())) {
        const int error = errno != 0 ? errno : EIO;
        Fail(now, common::SocketErrorText(error) + " while logging in");
        return;
    }
    phase_ = Phase::Streaming;
    deadline_ = now + StepTimeoutMs();
    // From now on, readable data takes blocks at once; the tick still checks the deadline.
    watch_ = loop_.WatchFd(attempt_.Socket().Fd(), POLLIN, [this](short) { ReadBlocks(); });
    TakeBlocks(now);
}

void TRelayInput::ReadBlocks() {
    if (phase_ == Phase::Streaming) {
        TakeBlocks(loop_.Clock().NowMs());
    }
}

bool TRelayInput::TakeBlocks(int64_t now) {
    const int ended = received_.Fill(channel_);
    protocol::TBlockHeader header;
    protocol::ByteView payload;
    // Takes every complete block now buffered; a partial block stays for the next fill.
    while (const size_t taken = protocol::TakeBlock(received_.Unread(), header, payload)) {
        const auto result = login_.Block(header, payload);
        // A refusal can still arrive as a block after the answer, and it ends the attempt.
        if (result && result->outcome == protocol::TLoginExchange::Outcome::kLoginRefused) {
            Fail(now, LoginFailureText(*result, wording_.passwordKey));
            return false;
        }
        // Message blocks are consumed but neither queued nor counted as a sign of life, so the
        // deadline does not move and admission is not triggered.
        if (header.type == protocol::btMessage) {
            received_.Consume(taken);
            continue;  // other messages say nothing to a relay
        }
        if (result) {  // admitted: the origin's first block
            admitted_ = true;
            log_(wording_.prefix + "connected to " + wording_.origin + config_.origin.Text());
            const protocol::TStreamParams params = login_.Params();  // a stop resets the login
            // The owner may stop the input inside this call, which is why phase_ is checked right
            // after it.
            announced_(params);
            if (phase_ != Phase::Streaming) {
                return false;  // the engine stopped the input: its outputs did not start
            }
        }
        // A block whose seq is not the one after the queue's newest means the origin numbers its
        // stream anew. With the queue at 500, a block numbered 3 runs the hook before it is
        // appended.
        if (renumbered_ && queue_.Size() > 0 && header.seq != protocol::NextSeq(queue_.LastSeq())) {
            renumbered_();
        }
        // The origin's own numbers are kept, so listeners and a later resume use them.
        queue_.AppendAs(header.seq, payload.data(), payload.size(), header.type);
        received_.Consume(taken);
        // Each block moves the deadline on, records the time used for the buffer test in Fail, and
        // restarts the back-off series.
        deadline_ = now + StepTimeoutMs();
        lastBlockAt_ = now;
        backoff_.Reset();
    }
    // An ended connection is reported only after the blocks already received have been queued.
    if (ended != 0) {
        Fail(now, common::SocketErrorText(ended));
        return false;
    }
    if (now >= deadline_) {
        Fail(now, "no block for " + std::to_string(StepTimeoutMs()) + " ms");
        return false;
    }
    return true;
}

void TRelayInput::Fail(int64_t now, const std::string& why) {
    // Read before Close, which clears admitted_.
    const bool wasAdmitted = admitted_;
    Close();
    const TRelayWording& words = wording_;
    const std::string origin = words.origin + config_.origin.Text();
    // A loss after admission is always logged. Failures before admission go through the filter, so
    // repeated identical failures do not flood the log.
    if (wasAdmitted) {
        log_(words.prefix + "lost " + origin + ": " + why);
        failures_.Reset();  // failures of the next outage are news
    } else if (auto line = failures_.Filter(words.prefix + origin + ": " + why, now)) {
        log_(*line);
    }
    // A failure counts as within the buffer when the last block came less than bufferSeconds ago.
    // With a 3 s buffer, a failure 2 s after the last block gets the quick wait; one 4 s after it
    // gets the doubling series.
    const bool withinBuffer =
        lastBlockAt_ && now - *lastBlockAt_ < static_cast<int64_t>(config_.bufferSeconds * 1000);
    retryAt_ = now + backoff_.Next(withinBuffer);
    phase_ = Phase::Waiting;
}

}  // namespace brivanta::server
