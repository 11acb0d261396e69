#include "client/StreamPolicy.h"

#include <cmath>
#include <exception>

namespace brivanta::client {

void TStreamPolicy::Set_Delayer(int steps, bool refusal) {
    retry_.Delay(steps, clock_.NowMs(), Resuming() && !refusal);
}

// Ends the connection or the attempt; a made connection that ends while the
// client runs means a retry.
void TStreamPolicy::CloseConnection() {
    const bool wasConnected = session_.Connected();
    session_.Close();
    if (wasConnected && run_.state != csStop) {
        log_("Disconnect from server");
        Set_Delayer(0);
        run_.state = csOffline;
    }
}

void TStreamPolicy::ErrorInConnection(int delay, const std::string& text, bool refusal) {
    try {
        CloseConnection();
        CheckManualStop();
        if (run_.state == csStop) {
            return;
        }
        Set_Delayer(delay, refusal);
        log_(OneLogLine(text));
        // Whatever the login had reached (a decoder may already have declared
        // the stream online), without a connection the next step is a retry.
        run_.state = csOffline;
    } catch (...) {  // a failure path never ends the client
    }
}

int TStreamPolicy::AttemptTimeoutMs() const {
    const int normal = StreamReadTimeoutMs(settings_.Buffer);
    return Resuming() ? ResumingAttemptTimeoutMs(normal, playback_.Buffered()) : normal;
}

// State Connect: the first cycle starts an attempt at the server of the
// settings, later ones see how it stands; once connected the login begins
// and its steps run in the next cycles as the server's bytes come in.
void TStreamPolicy::ConnectTick() {
    if (!session_.Attempting()) {
        if (session_.Connected()) {
            log_("Disconnect from server");
            CloseConnection();
        }
        levelsCleared_();
        if (playback_.Buffered() <= 0) {
            showSetting_();
        }
        rotation_.AttemptStarts(run_.now);
        const TServer& server = rotation_.Current();
        session_.StartConnect(server.host, server.port, run_.now + AttemptTimeoutMs());
    }
    std::string failure;
    switch (session_.PollConnect(run_.now, failure)) {
        case TStreamSession::Step::Pending:
            return;
        case TStreamSession::Step::Done:
            run_.state = csLogin;
            session_.StartLogin(run_.now, AttemptTimeoutMs());
            LoginTick();
            return;
        case TStreamSession::Step::Failed:
            ErrorInConnection(0, failure);
            return;
    }
}

// State Login: the announcement as far as it has come; once complete, the
// decoder opens, the answer goes out and the client streams.
void TStreamPolicy::LoginTick() {
    LoginStep failure;
    const TStreamSession::Step step = session_.PollLogin(run_.now, AttemptTimeoutMs(), failure);
    if (step == TStreamSession::Step::Pending) {
        return;
    }
    ApplyServerTime(session_.Announcement().serverTime);
    try {
        if (step == TStreamSession::Step::Failed) {
            ErrorInConnection(failure.delayTenths, failure.logText, failure.refusal);
            return;
        }
        if (CompleteLogin(session_.Announcement())) {
            StartStreaming();
        }
    } catch (const std::exception& error) {
        ErrorInConnection(0, error.what());  // never left half logged in
    }
}

// The login is done: the player opens and blocks are read from now on, in
// the cycles and whenever the socket has bytes.
void TStreamPolicy::StartStreaming() {
    playback_.OpenPlayer();
    if (nextSeq_ == -1) {
        playback_.PadToTarget();
    }
    run_.state = csOnline;
    external_.Start();
    run_.stateSince = run_.now;
    session_.StartBlocks(run_.now, StreamReadTimeoutMs(settings_.Buffer), [this] {
        ReadBlocks(false);
        published_();
    });
    ++connects_;
    log_("Connected to " + rotation_.Current().Text() + ": " + codecText_ + ", " + bitrateText_);
    breaks_.StreamOnline();  // armed anew at every login; the break state stays
}

// Sets the computer's clock to the server's time when SynhroTime asks for
// it, unless that time cannot be right.
void TStreamPolicy::ApplyServerTime(common::DayCount serverTime) {
    if (settings_.SynhroTime && setSystemTime_ && PlausibleServerTime(serverTime)) {
        setSystemTime_(serverTime);
    }
}

// Opens the decoder and answers the server; false when the login failed.
bool TStreamPolicy::CompleteLogin(const ServerAnnouncement& announcement) {
    settings_.Buffer = ClampBufferSeconds(settings_.Buffer);
    const auto opened =
        playback_.StartStream(announcement.params, Resuming(), BufferTenths(settings_.Buffer));
    if (playback_.Buffered() <= 0) {
        nextSeq_ = -1;
    }
    const LoginStep answer =
        session_.Answer(rotation_.Current().password, ClientStartRecord(settings_.Buffer, nextSeq_),
                        opened.decoderFound);
    if (!opened.decoderFound || answer.ok) {
        codecText_ = opened.codec;
        bitrateText_ = opened.bitrate;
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
void TStreamPolicy::ReadBlocks(bool mayAwait) {
    if (run_.state != csOnline) {
        // Left without closing (a low buffer): bytes that keep coming must not
        // wake the loop again and again before the next cycle closes it.
        session_.StopWatching();
        return;
    }
    if (!session_.Connected()) {  // closed by a handler: the next step is a retry
        run_.state = csOffline;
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
        run_.stateSince = run_.now;
        CloseConnection();  // nextSeq_ stays: the reconnect resumes there
    }
}

// Routes one block; false when the stream is left (the pass stops).
bool TStreamPolicy::TakeBlock(const protocol::TBlockHeader& header,
                              const protocol::Bytes& payload) {
    try {
        if (header.type == protocol::btMusic) {
            playback_.Take(header, payload, nextSeq_ == -1);
            retry_.ClearSteps();
            rotation_.StreamWorks();
        } else if (header.type == protocol::btMessage) {
            if (header.seq == protocol::mcLoginResult && !payload.empty()) {
                if (const auto text = ServerRefusalText(payload[0])) {
                    log_(*text);
                    Set_Delayer(0, true);
                }
            }
        } else {
            const auto heardInMs = static_cast<int64_t>(std::trunc(playback_.Buffered() * 1000.0));
            external_.Take(header, payload, heardInMs);
        }
    } catch (const std::exception& error) {
        log_(error.what());
        run_.stateSince = run_.now;
        CloseConnection();
        return false;
    }
    if (header.type != protocol::btMessage) {
        nextSeq_ = protocol::NextSeq(header.seq);
    }
    if (run_.state == csOnline) {
        LowBufferCheck();
    }
    return run_.state == csOnline && session_.Connected();
}

void TStreamPolicy::LowBufferCheck() {
    if (settings_.MinBuffer * settings_.Buffer / 100.0 > playback_.Buffered()) {
        if (!lowBufferLatch_) {
            lowBufferLatch_ = true;
            Set_Delayer(1);
            run_.state = csOffline;  // the next attempt first closes this connection
        }
    } else {
        lowBufferLatch_ = false;
    }
}

void TStreamPolicy::DecoderStarted() {
    if (playback_.PlaysElsewhere()) {
        PlayerFinish();
    }
    run_.state = csOnline;
}

// During the login a failed candidate may report an error while another one
// opens; whether a decoder was found decides the login, not the report.
void TStreamPolicy::DecoderError(const std::string& text) {
    log_("Error decoder: " + text);
    if (run_.state == csLogin) {
        return;
    }
    CloseConnection();
    Set_Delayer(kDelayDecoderError);
}

TStreamPolicy::TStreamPolicy(common::EventLoop& loop, common::IClock& clock, TSetting& settings,
                             TClientRun& run, TPlaybackPath& playback, TExternalForwarder& external,
                             TBreakWatch& breaks, Hooks hooks,
                             TStreamSession::AwaitNetwork awaitNetwork)
    : clock_(clock),
      settings_(settings),
      run_(run),
      playback_(playback),
      external_(external),
      breaks_(breaks),
      log_(std::move(hooks.log)),
      setSystemTime_(std::move(hooks.setSystemTime)),
      showSetting_(std::move(hooks.showSetting)),
      levelsCleared_(std::move(hooks.levelsCleared)),
      published_(std::move(hooks.published)),
      rotation_(loop, awaitNetwork, log_),
      session_(loop, std::move(awaitNetwork)) {}

void TStreamPolicy::Tick() {
    // The primary is back: the backup's connection ends and the stream
    // resumes at the primary in this cycle.
    if (run_.state != csStop &&
        rotation_.PrimaryBack(run_.now, ClientStartRecord(settings_.Buffer, nextSeq_),
                              StreamReadTimeoutMs(settings_.Buffer))) {
        session_.Close();
        run_.state = csConnect;
        run_.stateSince = run_.now;
    }
    switch (run_.state) {
        case csOffline:
            if (retry_.Due(run_.now)) {
                run_.state = csConnect;
            }
            break;
        case csConnect:
            ConnectTick();
            break;
        case csLogin:
            LoginTick();
            break;
        case csOnline:
            CheckManualStop();
            ReadBlocks(true);
            break;
        case csStop:
            break;
    }
}

void TStreamPolicy::Start() {
    retry_.Restart(0);
    rotation_.Restart();
    run_.state = csConnect;
    lowBufferLatch_ = true;  // the first low-buffer check after a start cannot fire
}

void TStreamPolicy::CheckManualStop() {
    if (run_.state == csStop) {
        CloseConnection();
        rotation_.Restart();
        external_.Stop();
    }
}

void TStreamPolicy::PlayerFinish() {
    playback_.ClosePlayer();
    nextSeq_ = -1;
    CloseConnection();
}

void TStreamPolicy::FollowServer() {
    if (!rotation_.Follow(settings_)) {
        return;
    }
    const TServer& server = rotation_.Current();
    const bool serverMoved = server.host != session_.Host() || server.port != session_.Port();
    if ((session_.Connected() || session_.Attempting()) && serverMoved) {
        CloseConnection();
        run_.state = csConnect;
    }
}

void TStreamPolicy::Describe(TClientStatus& status) const {
    status.server = rotation_.Current().Text();
    status.nextSeq = nextSeq_;
    status.connects = connects_;
    status.retryAt = retry_.At();
    status.retrySteps = retry_.Steps();
    status.codec = codecText_;
    status.bitrate = bitrateText_;
}

}  // namespace brivanta::client
