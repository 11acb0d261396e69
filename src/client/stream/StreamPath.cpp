#include "client/stream/StreamPath.h"

#include <exception>
#include <optional>

namespace brivanta::client {

TStreamPath::TStreamPath(size_t index, common::TEventLoop& loop, common::IClock& clock,
                         TSetting& settings, TClientRun& run, Stream& stream, Hooks hooks,
                         TStreamSession::AwaitNetwork awaitNetwork)
    : index_(index),
      clock_(clock),
      settings_(settings),
      run_(run),
      stream_(stream),
      log_(std::move(hooks.log)),
      setSystemTime_(std::move(hooks.setSystemTime)),
      rotation_(
          loop, awaitNetwork,
          [this] {
              std::string tlsError;  // the path's own attempts log it
              return Route(tlsError);
          },
          [this](const std::string& text) { Log(text); },
          [this](const std::string& text) { LogFailure(text); }),
      session_(loop, std::move(awaitNetwork)) {}

void TStreamPath::Set_Delayer(int steps, bool refusal) {
    retry_.Delay(steps, clock_.NowMs(), {stream_.Resuming(), stream_.OtherOnline(*this)}, refusal);
}

void TStreamPath::LogFailure(const std::string& text) {
    for (const std::string& line : failures_.Failure(text, clock_.NowMs())) {
        Log(line);
    }
}

void TStreamPath::EndFailureRun() {
    for (const std::string& line : failures_.EndRun(clock_.NowMs())) {
        Log(line);
    }
}

// Ends the connection or the attempt; a made connection that ends while the
// client runs means a retry.
void TStreamPath::CloseConnection() {
    const bool wasConnected = session_.Connected();
    session_.Close();
    if (wasConnected && state_ != csStop) {
        LogFailure("Disconnect from server");
        Set_Delayer(0);
        state_ = csOffline;
    }
}

void TStreamPath::ErrorInConnection(int delay, const std::string& text, bool refusal) {
    try {
        CloseConnection();
        CheckManualStop();
        if (state_ == csStop) {
            return;
        }
        Set_Delayer(delay, refusal);
        LogFailure(OneLogLine(text));
        // Whatever the login had reached (a decoder may already have declared
        // the stream online), without a connection the next step is a retry.
        state_ = csOffline;
    } catch (...) {  // a failure path never ends the client
    }
}

std::optional<TConnectRoute> TStreamPath::Route(std::string& tlsError) {
    auto tls = tls_.Context(settings_, tlsError);
    if (!tlsError.empty()) {
        return std::nullopt;
    }
    return TConnectRoute{local_, std::move(tls)};
}

int TStreamPath::AttemptTimeoutMs() const {
    const int normal = StreamReadTimeoutMs(settings_.Buffer);
    return stream_.Resuming() ? ResumingAttemptTimeoutMs(normal, stream_.Buffered()) : normal;
}

// State Connect: the first cycle starts an attempt at the current server,
// later ones see how it stands; once connected the login begins and its
// steps run in the next cycles as the server's bytes come in.
void TStreamPath::ConnectTick() {
    if (!session_.Attempting()) {
        if (session_.Connected()) {
            Log("Disconnect from server");
            CloseConnection();
        }
        stream_.AttemptStarts(*this);
        rotation_.AttemptStarts(run_.now);
        const TServer& server = rotation_.Current();
        std::string tlsError;
        const auto route = Route(tlsError);
        if (!route) {
            ErrorInConnection(0, tlsError);
            return;
        }
        session_.StartConnect(server.host, server.port, run_.now + AttemptTimeoutMs(), *route);
    }
    std::string failure;
    switch (session_.PollConnect(run_.now, failure)) {
        case TStreamSession::Step::Pending:
            return;
        case TStreamSession::Step::Done:
            state_ = csLogin;
            session_.StartLogin(run_.now, AttemptTimeoutMs());
            LoginTick();
            return;
        case TStreamSession::Step::Failed:
            ErrorInConnection(0, failure);
            return;
    }
}

// State Login: the announcement as far as it has come; once complete, the
// decoder opens, the answer goes out and the path streams.
void TStreamPath::LoginTick() {
    TLoginStep failure;
    const TStreamSession::Step step = session_.PollLogin(run_.now, AttemptTimeoutMs(), failure);
    if (step == TStreamSession::Step::Pending) {
        return;
    }
    ApplyServerTime(session_.Announcement().serverTime);
    try {
        if (step == TStreamSession::Step::Failed) {
            const bool silent = session_.PlainAndNothingHeard();
            ErrorInConnection(failure.delayTenths, failure.logText, failure.refusal);
            if (silent) {
                LogFailure("The server sent no greeting: if its port speaks TLS, set Tls=1");
            }
            return;
        }
        if (CompleteLogin(session_.Announcement())) {
            StartStreaming();
        }
    } catch (const std::exception& error) {
        ErrorInConnection(0, error.what());  // never left half logged in
    }
}

// The login is done: blocks are read from now on, in the cycles and
// whenever the socket has bytes.
void TStreamPath::StartStreaming() {
    EndFailureRun();
    stream_.StreamStarts(*this);
    state_ = csOnline;
    firstOfLogin_ = true;
    session_.StartBlocks(run_.now, StreamReadTimeoutMs(settings_.Buffer), [this] {
        ReadBlocks(false);
        stream_.Published();
    });
    ++connects_;
}

// Sets the computer's clock to the server's time when the SynhroTime key asks for
// it, unless that time cannot be right.
void TStreamPath::ApplyServerTime(common::DayCount serverTime) {
    if (settings_.SyncClock && setSystemTime_ && PlausibleServerTime(serverTime)) {
        setSystemTime_(serverTime);
    }
}

// Opens the decoder and answers the server; false when the login failed.
bool TStreamPath::CompleteLogin(const TServerAnnouncement& announcement) {
    std::string refusal;
    const auto opened = stream_.OpenStream(*this, announcement.params, refusal);
    if (!opened) {
        ErrorInConnection(TRetryDelay::kMaxSteps, refusal, true);
        return false;
    }
    resumeAsked_ = stream_.NextSeq();
    const TLoginStep answer =
        session_.Answer(rotation_.Current().password,
                        ClientStartRecord(settings_.Buffer, resumeAsked_), opened->decoderFound);
    if (!opened->decoderFound || answer.ok) {
        stream_.LoginSettled(*opened);
    }
    if (!answer.ok) {
        ErrorInConnection(answer.delayTenths, answer.logText);
        return false;
    }
    return true;
}

// Online, every cycle and whenever the socket has bytes: takes every block
// that has come. The header must come within the read time-out of the
// previous block, its payload within the read time-out of the header.
void TStreamPath::ReadBlocks(bool mayAwait) {
    if (state_ != csOnline) {
        // Left without closing (a low buffer): bytes that keep coming must not
        // wake the loop again and again before the next cycle closes it.
        session_.StopWatching();
        return;
    }
    if (!session_.Connected()) {  // closed by a handler: the next step is a retry
        state_ = csOffline;
        Set_Delayer(0);
        return;
    }
    run_.now = clock_.NowMs();
    const auto taken = [this](const protocol::TBlockHeader& header,
                              const protocol::Bytes& payload) {
        return TakeBlock(header, payload);
    };
    if (session_.TakeBlocks(run_.now, StreamReadTimeoutMs(settings_.Buffer), mayAwait, taken) ==
        TStreamSession::Stream::Lost) {
        stream_.StreamLost(*this);
        CloseConnection();  // the merged stream's next block stays: the reconnect resumes there
    }
}

// Routes one block; false when the stream is left (the pass stops).
bool TStreamPath::TakeBlock(const protocol::TBlockHeader& header, const protocol::Bytes& payload) {
    if (header.type == protocol::btMessage) {
        const auto code = protocol::LoginResultCode(header, payload);
        if (const auto text = code ? ServerRefusalText(*code) : std::nullopt) {
            Log(*text);
            Set_Delayer(0, true);
        }
    } else {
        const bool resumeMissed = firstOfLogin_ && resumeAsked_ >= 0 && header.seq != resumeAsked_;
        firstOfLogin_ = false;
        if (!stream_.Route(*this, header, payload, resumeMissed)) {
            stream_.StreamLost(*this);
            CloseConnection();
            return false;
        }
        if (header.type == protocol::btMusic) {
            retry_.ClearSteps();
            rotation_.StreamWorks();
        }
    }
    if (state_ == csOnline) {
        LowBufferCheck();
    }
    return state_ == csOnline && session_.Connected();
}

void TStreamPath::LowBufferCheck() {
    if (settings_.MinBuffer * settings_.Buffer / 100.0 > stream_.Buffered()) {
        if (!lowBufferLatch_) {
            lowBufferLatch_ = true;
            Set_Delayer(1);
            state_ = csOffline;  // the next attempt first closes this connection
        }
    } else {
        lowBufferLatch_ = false;
    }
}

void TStreamPath::Tick() {
    // The primary is back: the backup's connection ends and the path
    // resumes at the primary in this cycle.
    if (state_ != csStop &&
        rotation_.PrimaryBack(run_.now, ClientStartRecord(settings_.Buffer, stream_.NextSeq()),
                              StreamReadTimeoutMs(settings_.Buffer))) {
        session_.Close();
        stream_.StreamLost(*this);
        state_ = csConnect;
    }
    switch (state_) {
        case csOffline:
            // The stream hangs on the next login of a path from here on.
            if (stream_.Resuming() && !stream_.OtherOnline(*this)) {
                retry_.Hurry(run_.now);
            }
            if (retry_.Due(run_.now)) {
                state_ = csConnect;
            }
            break;
        case csConnect:
            ConnectTick();
            break;
        case csLogin:
            LoginTick();
            break;
        case csOnline:
            ReadBlocks(true);
            break;
        case csStop:
            break;
    }
}

void TStreamPath::Start() {
    retry_.Restart(0);
    rotation_.Restart();
    state_ = csConnect;
    lowBufferLatch_ = true;  // the first low-buffer check after a start cannot fire
}

void TStreamPath::CheckManualStop() {
    if (state_ == csStop) {
        CloseConnection();
        rotation_.Restart();
        EndFailureRun();
    }
}

void TStreamPath::FollowServers(const TSetting& settings, size_t paths) {
    const std::string& bind = index_ == 0 ? settings.BindAddress1 : settings.BindAddress2;
    local_ = bind.empty() ? std::nullopt : common::TNetAddress::Parse(bind);
    if (!bind.empty() && !local_) {
        Log("BindAddress" + std::to_string(index_ + 1) + " \"" + bind +
            "\" is no IP address; the system chooses the local address");
    }
    if (!rotation_.Follow(settings, index_, paths)) {
        return;
    }
    const TServer& server = rotation_.Current();
    const bool serverMoved = server.host != session_.Host() || server.port != session_.Port();
    if ((session_.Connected() || session_.Attempting()) && serverMoved) {
        CloseConnection();
        state_ = csConnect;
    }
}

}  // namespace brivanta::client
