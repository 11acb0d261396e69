// The client engine's connection policy over its stream session: when to
// connect and to which server, the retry delay, where the stream resumes, the
// route of every block and the low-buffer reconnect; and the decoder's events.

#include <algorithm>
#include <cmath>
#include <exception>

#include "client/ClientEngine.h"

namespace brivanta::client {

namespace {

constexpr int kDelayDecoderError = 10;

// Carriage returns removed, line feeds as blanks: one log line.
std::string OneLine(std::string text) {
    std::erase(text, '\r');
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

}  // namespace

void TBrivantaClient::Set_Delayer(int steps, bool refusal) {
    retry_.Delay(steps, env_.clock.NowMs(), Resuming() && !refusal);
}

// Ends the connection or the attempt; a made connection that ends while the
// client runs means a retry.
void TBrivantaClient::CloseConnection() {
    const bool wasConnected = session_.Connected();
    session_.Close();
    if (wasConnected && FState != csStop) {
        OutLog("Disconnect from server");
        Set_Delayer(0);
        FState = csOffline;
    }
}

void TBrivantaClient::ErrorInConnection(int delay, const std::string& text, bool refusal) {
    try {
        CloseConnection();
        CheckManualStop();
        if (FState == csStop) {
            return;
        }
        Set_Delayer(delay, refusal);
        OutLog(OneLine(text));
        // Whatever the login had reached (a decoder may already have declared
        // the stream online), without a connection the next step is a retry.
        FState = csOffline;
    } catch (...) {  // a failure path never ends the client
    }
}

// Normally half the buffer, at least 500 ms. While resuming, an attempt may
// take at most half of what the player still holds (at least 200 ms), so
// that several attempts fit before it runs dry.
int TBrivantaClient::AttemptTimeoutMs() const {
    const int normal = StreamReadTimeoutMs(settings_.Buffer);
    if (!Resuming()) {
        return normal;
    }
    const auto halfHeld = static_cast<int>(playback_.Buffered() * 500.0);
    return std::min(normal, std::max(static_cast<int>(kResumeRetryMs), halfHeld));
}

// State Connect: the first cycle starts an attempt at the server of the
// settings, later ones see how it stands; once connected the login begins
// and its steps run in the next cycles as the server's bytes come in.
void TBrivantaClient::ConnectTick() {
    if (!session_.Attempting()) {
        if (session_.Connected()) {
            OutLog("Disconnect from server");
            CloseConnection();
        }
        FLeftDb = FRightDb = -100;
        if (playback_.Buffered() <= 0) {
            ShowSetting();
        }
        session_.StartConnect(settings_.IP, settings_.Port, FNow + AttemptTimeoutMs());
    }
    std::string failure;
    switch (session_.PollConnect(FNow, failure)) {
        case TStreamSession::Step::Pending:
            return;
        case TStreamSession::Step::Done:
            FState = csLogin;
            session_.StartLogin(FNow, AttemptTimeoutMs());
            LoginTick();
            return;
        case TStreamSession::Step::Failed:
            ErrorInConnection(0, failure);
            return;
    }
}

// State Login: the announcement as far as it has come; once complete, the
// decoder opens, the answer goes out and the client streams.
void TBrivantaClient::LoginTick() {
    LoginStep failure;
    const TStreamSession::Step step = session_.PollLogin(FNow, AttemptTimeoutMs(), failure);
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
void TBrivantaClient::StartStreaming() {
    playback_.OpenPlayer();
    if (FNextSeq == -1) {
        playback_.PadToTarget();
    }
    FState = csOnline;
    external_.Start();
    FStateSince = FNow;
    session_.StartBlocks(FNow, StreamReadTimeoutMs(settings_.Buffer),
                         [weak = std::weak_ptr(alive_)] {
                             if (auto self = weak.lock()) {
                                 (*self)->ReadBlocks(false);
                                 (*self)->PublishStatus();
                             }
                         });
    ++FConnects;
    breaks_.StreamOnline();  // armed anew at every login; the break state stays
}

// Sets the computer's clock to the server's time when SynhroTime asks for
// it, unless that time cannot be right (not a number, before 1970, after 2099).
void TBrivantaClient::ApplyServerTime(common::DayCount serverTime) {
    constexpr common::DayCount kFirstDay = 25569;     // 1 January 1970
    constexpr common::DayCount kPastLastDay = 73051;  // 1 January 2100
    if (settings_.SynhroTime && env_.setSystemTime && serverTime >= kFirstDay &&
        serverTime < kPastLastDay) {
        env_.setSystemTime(serverTime);
    }
}

// Opens the decoder and answers the server; false when the login failed.
bool TBrivantaClient::CompleteLogin(const ServerAnnouncement& announcement) {
    settings_.Buffer = ClampBufferSeconds(settings_.Buffer);
    const auto opened =
        playback_.StartStream(announcement.params, Resuming(), BufferTenths(settings_.Buffer));
    if (playback_.Buffered() <= 0) {
        FNextSeq = -1;
    }
    const protocol::TClientStart start{
        AnnouncedBufferLength(settings_.Buffer),
        FNextSeq < 0 ? protocol::kSeqNewest : static_cast<uint16_t>(FNextSeq)};
    const LoginStep answer = session_.Answer(settings_.Password, start, opened.decoderFound);
    if (!opened.decoderFound || answer.ok) {
        FCodecText = opened.codec;
        FBitrateText = opened.bitrate;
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
void TBrivantaClient::ReadBlocks(bool mayAwait) {
    if (FState != csOnline) {
        return;
    }
    if (!session_.Connected()) {  // closed by a handler: the next step is a retry
        FState = csOffline;
        Set_Delayer(0);
        return;
    }
    FNow = env_.clock.NowMs();
    const auto taken = [this](const protocol::TBlockHeader& header,
                              const protocol::Bytes& payload) {
        return TakeBlock(header, payload);
    };
    if (session_.TakeBlocks(FNow, StreamReadTimeoutMs(settings_.Buffer), mayAwait, taken) ==
        TStreamSession::Stream::Lost) {
        FStateSince = FNow;
        CloseConnection();  // FNextSeq stays: the reconnect resumes there
    }
}

// Routes one block; false when the stream is left (the pass stops).
bool TBrivantaClient::TakeBlock(const protocol::TBlockHeader& header,
                                const protocol::Bytes& payload) {
    try {
        if (header.type == protocol::btMusic) {
            playback_.Take(header, payload, FNextSeq == -1);
            retry_.ClearSteps();
        } else if (header.type == protocol::btMessage) {
            if (header.seq == protocol::mcLoginResult && !payload.empty()) {
                if (const auto text = ServerRefusalText(payload[0])) {
                    OutLog(*text);
                    Set_Delayer(0, true);
                }
            }
        } else {
            const auto heardInMs = static_cast<int64_t>(std::trunc(playback_.Buffered() * 1000.0));
            external_.Take(header, payload, heardInMs);
        }
    } catch (const std::exception& error) {
        OutLog(error.what());
        FStateSince = FNow;
        CloseConnection();
        return false;
    }
    if (header.type != protocol::btMessage) {
        FNextSeq = protocol::NextSeq(header.seq);
    }
    if (FState == csOnline) {
        LowBufferCheck();
    }
    return FState == csOnline && session_.Connected();
}

void TBrivantaClient::LowBufferCheck() {
    if (settings_.MinBuffer * settings_.Buffer / 100.0 > playback_.Buffered()) {
        if (!FLowBufferLatch) {
            FLowBufferLatch = true;
            Set_Delayer(1);
            FState = csOffline;  // the next attempt first closes this connection
        }
    } else {
        FLowBufferLatch = false;
    }
}

void TBrivantaClient::DecoderStarted() {
    if (playback_.PlaysElsewhere()) {
        PlayerFinish();
    }
    FState = csOnline;
}

// During the login a failed candidate may report an error while another one
// opens; whether a decoder was found decides the login, not the report.
void TBrivantaClient::DecoderError(const std::string& text) {
    OutLog("Error decoder: " + text);
    if (FState == csLogin) {
        return;
    }
    CloseConnection();
    Set_Delayer(kDelayDecoderError);
}

}  // namespace brivanta::client
