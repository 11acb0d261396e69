/*
 * Runs the Icecast output on two threads. The source thread follows the shared stream queue block
 * by block. While disconnected it only notes titles and waits for the retry time; it then
 * connects, sends the PUT request and the container header, and writes each converted music block,
 * dropping the connection on a write error, a lost place in the queue or a server close. The title
 * thread waits on titleMutex_ and titleChanged_ for a new title or a new connection number and
 * sends each title on a short-lived admin connection. online_, title_ and connectionNo_ are the
 * state the two threads share.
 */
#include "server/icecast/IcecastSource.h"

#include <exception>
#include <system_error>

#include "common/ClientTlsContext.h"
#include "common/NetAddress.h"
#include "server/containers/StreamTitle.h"
#include "server/icecast/IcecastConnection.h"

namespace brivanta::server {

namespace {

// How long the source thread waits for a block before it looks at the
// connection again.
constexpr int64_t kIdleCheckMs = 1000;

std::string StatusText(const THttpStatus& status) {
    return status.reason.empty() ? std::to_string(status.code)
                                 : std::to_string(status.code) + " " + status.reason;
}

// The first line of what came after a response's head, without control
// characters (it goes into a log line).
std::string FirstBodyLine(const std::string& received) {
    // When the head is incomplete, start is npos, so the loop starts at the end and the line is
    // empty. The line is capped at 200 characters.
    const size_t start = HttpHeadEnd(received);
    std::string line;
    for (size_t i = start == std::string::npos ? received.size() : start;
         i < received.size() && received[i] != '\r' && received[i] != '\n' && line.size() < 200;
         ++i) {
        if (static_cast<unsigned char>(received[i]) >= 0x20) {
            line.push_back(received[i]);
        }
    }
    return line;
}

}  // namespace

TIcecastSource::TIcecastSource(const TStreamQueue& queue, Config config,
                               ContainerFactory makeContainer, LogFn log)
    : queue_(queue),
      config_(std::move(config)),
      makeContainer_(std::move(makeContainer)),
      log_(std::move(log)) {}

TIcecastSource::~TIcecastSource() {
    // Joins both threads before the members they use are destroyed.
    Stop();
}

void TIcecastSource::Start() {
    // Both threads are joined before MakeTlsContext replaces tls_, which both thread bodies read.
    Stop();
    if (std::string error; !MakeTlsContext(error)) {
        const std::string line = "Icecast: " + error + "; the output does not start";
        log_(line);
        Report(TIcecastStatus::Phase::kFailed, line);
        return;
    }
    try {
        // If the second thread cannot start, Stop also joins the first, so the output runs with
        // both threads or neither.
        sourceThread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
        titleThread_ = std::jthread([this](std::stop_token stop) { RunTitles(stop); });
    } catch (const std::system_error& error) {
        log_(std::string("Icecast: cannot start the source: ") + error.what());
        Stop();
    }
}

void TIcecastSource::Stop() {
    // Each thread is asked to stop and then joined in turn. The waits in both threads take the
    // stop token, so the join does not sit out a full timeout.
    for (std::jthread* thread : {&sourceThread_, &titleThread_}) {
        if (thread->joinable()) {
            thread->request_stop();
            thread->join();
        }
    }
}

bool TIcecastSource::MakeTlsContext(std::string& error) {
    const TIcecastSetting& target = config_.target;
    tls_ = common::MakeClientTlsContext(target.Tls, target.TlsCa, target.ServerFingerprint, error);
    // Success is decided by the error text alone; a null context stands for plain TCP.
    return error.empty();
}

std::string TIcecastSource::TargetText() const {
    return common::HostPortText(config_.target.Host, config_.target.Port);
}

std::string TIcecastSource::Where() const {
    return TargetText() + config_.target.Mount;
}

void TIcecastSource::Report(TIcecastStatus::Phase phase, const std::string& error) {
    // Nothing is reported when the config has no state sink.
    if (config_.state) {
        config_.state->Set({phase, Where(), error});
    }
}

void TIcecastSource::Run(std::stop_token stop) {
    Report(TIcecastStatus::Phase::kConnecting);
    // Exceptions are caught here because one escaping a jthread's function terminates the program.
    try {
        Follow(stop);
    } catch (const std::exception& error) {
        log_(std::string("Icecast: the source stopped after an error: ") + error.what());
    } catch (...) {
        log_("Icecast: the source stopped after an unknown error");
    }
    // connection_ is still set only when a stop request or an exception ended streaming, since
    // Lose clears it in every other case.
    if (connection_) {
        connection_.reset();
        log_("Icecast: disconnected from " + Where());
    }
}

void TIcecastSource::Follow(std::stop_token stop) {
    // next_ starts after the newest queued block, so only blocks that arrive from now on are sent.
    // retryAt_ = now makes the first pass connect at once.
    next_ = protocol::NextSeq(queue_.LastSeq());
    retryAt_ = SteadyNowMs();
    while (!stop.stop_requested()) {
        if (connection_) {
            StreamNext(stop);
        } else if (SteadyNowMs() < retryAt_) {
            PassUntilRetry(stop);
        } else if (!TryConnect(stop)) {
            return;
        }
    }
}

TIcecastSource::Take TIcecastSource::TakeBlock(const std::stop_token& stop, int64_t untilMs,
                                               TStreamBlock& block) {
    const int64_t wait = untilMs - SteadyNowMs();
    // Nothing on timeout or stop. Gone when the wait said a block is there but NextBlock cannot
    // hand over the one wanted. Block otherwise.
    if (wait <= 0 || !queue_.WaitForBlock(next_, static_cast<int>(wait), stop)) {
        return Take::Nothing;
    }
    // NextBlock gets a copy, so next_ advances only after a block was really taken.
    uint16_t wanted = next_;
    if (!queue_.NextBlock(wanted, block)) {
        return Take::Gone;
    }
    next_ = protocol::NextSeq(next_);
    return Take::Block;
}

// Blocks are still taken while disconnected, so titles stay current and the position keeps up.
// After a reconnect, streaming resumes at live blocks, not stale ones.
void TIcecastSource::PassUntilRetry(const std::stop_token& stop) {
    TStreamBlock block;
    switch (TakeBlock(stop, retryAt_, block)) {
        case Take::Block:
            NoteTitle(block);
            break;
        case Take::Gone:  // the queue was cleared or ran ahead: go on from its newest block
            next_ = protocol::NextSeq(queue_.LastSeq());
            break;
        case Take::Nothing:
            break;
    }
}

bool TIcecastSource::TryConnect(const std::stop_token& stop) {
    std::string error;
    // A fresh container is made for every attempt, so each connection gets its own header.
    container_ = makeContainer_(error);
    if (!container_) {
        log_("Icecast: the stream cannot be sent (" + error + ")");
        Report(TIcecastStatus::Phase::kFailed,
               "Icecast: the stream cannot be sent (" + error + ")");
        return false;
    }
    sendsTitles_ =
        config_.titleType != protocol::btMusic && container_->ContentType() == "audio/mpeg";
    if (!warnedWav_ && container_->ContentType() == "audio/wav") {
        // Icecast passes the header on only to listeners present at the start.
        warnedWav_ = true;
        log_(
            "Icecast: players that join a WAV stream after its start get no WAV header and "
            "cannot play it; MP3, Opus or FLAC suit Icecast");
    }
    auto connection = std::make_unique<TIcecastConnection>(stop, tls_);
    bool refused = false;
    const std::string failure = Handshake(*connection, refused);
    // A stop during the handshake is not a failure: nothing is reported or scheduled, and Follow's
    // loop ends.
    if (stop.stop_requested()) {
        return true;
    }
    if (!failure.empty()) {
        // Only a connection that streamed for a while starts the series again.
        const int64_t retryMs = refused ? TIcecastBackoff::kRefusedMs : backoff_.Next();
        Report(TIcecastStatus::Phase::kFailed, failure);
        LogConnectFailure(failure, connection->TlsHandshakeFailed(), retryMs);
        retryAt_ = SteadyNowMs() + retryMs;
        return true;
    }
    connection_ = std::move(connection);
    connectedAt_ = SteadyNowMs();
    lastTlsFailure_.clear();
    Report(TIcecastStatus::Phase::kConnected);
    log_("Icecast: connected to " + Where() + (tls_ ? " over TLS" : ""));
    {
        std::lock_guard lock(titleMutex_);
        // A new connection number makes the title thread resend the current title to this
        // connection, even if it equals the one sent before.
        ++connectionNo_;
        online_ = true;
    }
    titleChanged_.notify_all();
    return true;
}

// A failed TLS handshake (most often a certificate that is not trusted)
// repeats the same way at every attempt: its line is logged once until the
// text changes or a connection succeeds.
void TIcecastSource::LogConnectFailure(const std::string& failure, bool tlsHandshake,
                                       int64_t retryMs) {
    if (tlsHandshake) {
        if (failure == lastTlsFailure_) {
            return;
        }
        lastTlsFailure_ = failure;
        log_(failure + ", retry in " + SecondsText(retryMs) +
             " (not logged again while it fails the same way)");
        return;
    }
    // A failure outside the handshake clears the remembered text, so a later TLS failure with the
    // same text is logged again.
    lastTlsFailure_.clear();
    log_(failure + ", retry in " + SecondsText(retryMs));
}

// Returns an empty string on success, or the log text of the failure. refused is set only for
// answers that retrying soon would not change. The status is checked before the container header
// is written, so a refused mount never receives stream bytes.
std::string TIcecastSource::Handshake(TIcecastConnection& connection, bool& refused) {
    const TIcecastSetting& target = config_.target;
    const std::string address = TargetText();
    if (const int error = connection.Connect(target.Host, target.Port, kConnectTimeoutMs)) {
        return "Icecast: cannot connect to " + address + (tls_ ? " over TLS (" : " (") +
               connection.ErrorText(error) + ")";
    }
    const std::string request =
        IcecastSourceRequest(target, {config_.streamName, container_->ContentType()});
    std::string head;
    int error = connection.Write({reinterpret_cast<const uint8_t*>(request.data()), request.size()},
                                 kAnswerTimeoutMs);
    if (error == 0) {
        error = connection.ReadHead(head, kAnswerTimeoutMs);
    }
    if (error != 0) {
        return "Icecast: no answer from " + address + " (" + connection.ErrorText(error) + ")";
    }
    const auto status = ParseHttpStatus(head);
    if (!status) {
        return "Icecast: " + address + " did not answer as an HTTP server";
    }
    // Icecast says why in the body's first line ("Mountpoint in use").
    const std::string why = FirstBodyLine(head);
    // This 403 is tested before the general one, so it stays on the normal backoff instead of the
    // one-minute wait.
    if (status->code == 403 && why.find("in use") != std::string::npos) {
        // Held by the connection just lost until Icecast notices (its source
        // time-out): not a refusal to wait a minute for.
        return "Icecast: the mount " + target.Mount + " is still in use (" + StatusText(*status) +
               ")";
    }
    if (status->code == 401) {
        refused = true;
        return "Icecast refused the source login for " + target.Mount + " (" + StatusText(*status) +
               "): check User and Password";
    }
    if (status->code == 403) {
        refused = true;
        return "Icecast refused the source for " + target.Mount + " (" + StatusText(*status) +
               (why.empty() ? "" : ": " + why) + ")";
    }
    // Any other non-2xx answer, such as 301 or 500, is an ordinary failure on the backoff.
    if (status->code / 100 != 2) {
        return "Icecast: " + address + " answered " + StatusText(*status) + " for " + target.Mount;
    }
    // The header goes out before any block; a container with an empty header sends nothing here.
    if (const protocol::Bytes& header = container_->Header(); !header.empty()) {
        if ((error = connection.Write(header, kWriteStallMs)) != 0) {
            return "Icecast: connection lost (" + connection.ErrorText(error) + ")";
        }
    }
    return {};
}

void TIcecastSource::StreamNext(const std::stop_token& stop) {
    TStreamBlock block;
    // The wait is capped at kIdleCheckMs, so a silent queue still lets PeerClosed be checked about
    // once a second.
    switch (TakeBlock(stop, SteadyNowMs() + kIdleCheckMs, block)) {
        case Take::Block:
            if (block.type != protocol::btMusic) {
                NoteTitle(block);
            } else if (const protocol::Bytes bytes = container_->Convert(*block.payload);
                       !bytes.empty()) {
                if (const int error = connection_->Write(bytes, kWriteStallMs)) {
                    Lose(stop, error, connection_->ErrorText(error));
                }
            }
            break;
        case Take::Gone:
            Lose(stop, 0, "fell behind the stream");
            // After Lose, next_ jumps to the newest block, so the next connection starts live
            // instead of replaying what was missed.
            next_ = protocol::NextSeq(queue_.LastSeq());
            break;
        case Take::Nothing:
            if (connection_->PeerClosed()) {
                Lose(stop, 0, "closed by the server");
            }
            break;
    }
}

// online_ drops at once so the title thread stops sending. A stop or ECANCELED skips the retry
// time and the log line. A connection that lasted kSteadyMs resets the backoff first, so its retry
// waits 500 ms, while a quick drop continues the doubling series.
void TIcecastSource::Lose(const std::stop_token& stop, int error, const std::string& reason) {
    connection_.reset();
    {
        std::lock_guard lock(titleMutex_);
        online_ = false;
    }
    if (stop.stop_requested() || error == ECANCELED) {
        return;
    }
    const int64_t now = SteadyNowMs();
    if (now - connectedAt_ >= TIcecastBackoff::kSteadyMs) {
        backoff_.Reset();
    }
    const int64_t wait = backoff_.Next();
    retryAt_ = now + wait;
    Report(TIcecastStatus::Phase::kFailed, "Icecast: connection lost (" + reason + ")");
    log_("Icecast: connection lost (" + reason + "), retry in " + SecondsText(wait));
}

// Runs on the source thread and only stores title_ and wakes the title thread, so streaming never
// waits on a metadata request. Empty titles are ignored.
void TIcecastSource::NoteTitle(const TStreamBlock& block) {
    if (!sendsTitles_ || !block.payload) {
        return;
    }
    const auto title = TitleFromBlock(block.type, *block.payload, config_.titleType);
    if (!title || title->empty()) {
        return;
    }
    {
        std::lock_guard lock(titleMutex_);
        title_ = *title;
    }
    titleChanged_.notify_all();
}

// sentTitle and sentFor remember the last send, so the predicate fires for a new title or a new
// connection but not twice for the same pair. sentTitle is set before sending, so a failed update
// is not retried until one of them changes.
void TIcecastSource::RunTitles(std::stop_token stop) {
    std::string sentTitle;
    uint64_t sentFor = 0;
    while (!stop.stop_requested()) {
        std::string title;
        {
            std::unique_lock lock(titleMutex_);
            // This wait returns false once stop is requested, which ends the thread. The send then
            // runs outside the lock, so NoteTitle and TryConnect never block on network I/O.
            const bool due = titleChanged_.wait(lock, stop, [&] {
                return online_ && !title_.empty() &&
                       (title_ != sentTitle || connectionNo_ != sentFor);
            });
            if (!due) {
                return;
            }
            title = title_;
            sentFor = connectionNo_;
        }
        sentTitle = title;
        try {
            SendTitle(stop, title);
        } catch (const std::exception& error) {
            log_(std::string("Icecast: title update failed: ") + error.what());
        } catch (...) {
            log_("Icecast: title update failed");
        }
    }
}

void TIcecastSource::SendTitle(const std::stop_token& stop, const std::string& title) {
    // Each update uses its own connection, which ends when this function returns. Only the TLS
    // context is shared with the source.
    TIcecastConnection connection(stop, tls_);
    const TIcecastSetting& target = config_.target;
    const std::string request = IcecastMetadataRequest(target, title);
    std::string head;
    int error = connection.Connect(target.Host, target.Port, kConnectTimeoutMs);
    if (error == 0) {
        error = connection.Write({reinterpret_cast<const uint8_t*>(request.data()), request.size()},
                                 kAnswerTimeoutMs);
    }
    if (error == 0) {
        error = connection.ReadHead(head, kAnswerTimeoutMs);
    }
    // ECANCELED means a stop request and is not logged.
    if (error == ECANCELED) {
        return;
    }
    if (error != 0) {
        log_("Icecast: title update failed (" + connection.ErrorText(error) + ") (" + TargetText() +
             ")");
        return;
    }
    const auto status = ParseHttpStatus(head);
    if (!status || status->code / 100 != 2) {
        log_("Icecast: title update refused (" +
             (status ? StatusText(*status) : std::string("no HTTP answer")) + ")");
    }
}

}  // namespace brivanta::server
