// The connection side of the client engine: connecting, the login, the block
// reader, disconnects and the reconnect back-off; and the decoder's events.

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

// Ends the connection or the attempt; closing a made connection raises the
// disconnected event.
void TBrivantaClient::CloseConnection() {
    const bool wasConnected = reader_.Connected();
    reader_.Close();
    if (wasConnected) {
        TCPClientDisconnected();
    }
}

void TBrivantaClient::TCPClientDisconnected() {
    if (FState == csStop) {
        return;
    }
    OutLog("Disconnect from server");
    Set_Delayer(0);
    FState = csOffline;
}

void TBrivantaClient::DisconnectFromServer() {
    FStateSince = FNow;
    CloseConnection();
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

// State Connect: the first cycle starts an attempt, later ones see how it
// stands; the attempt (name lookup and TCP handshake) has the connect
// time-out.
void TBrivantaClient::ConnectToServer() {
    if (!reader_.Attempting()) {
        if (reader_.Connected()) {
            OutLog("Disconnect from server");
            CloseConnection();
        }
        FLeftDb = FRightDb = -100;
        if (PlayerBuffered() <= 0) {
            ShowSetting();
        }
        reader_.StartConnect(settings_.IP, settings_.Port, FNow + AttemptTimeoutMs());
    }
    std::string failure;
    switch (reader_.PollConnect(FNow, failure)) {
        case TStreamReader::Step::Pending:
            return;
        case TStreamReader::Step::Done:
            FHost = settings_.IP;
            FHostPort = settings_.Port;
            TCPClientConnected();
            return;
        case TStreamReader::Step::Failed:
            ErrorInConnection(0, failure);
            return;
    }
}

// The connection is made: the login begins, its steps run in the next cycles
// as the server's bytes come in.
void TBrivantaClient::TCPClientConnected() {
    FState = csLogin;
    reader_.StartLogin(FNow, AttemptTimeoutMs());
    LoginTick();
}

// State Login: reads the server's announcement as far as it has come; each
// step (greeting, time, stream parameters) has the connection's time-out.
void TBrivantaClient::LoginTick() {
    LoginStep failure;
    const TStreamReader::Step step = reader_.PollLogin(FNow, AttemptTimeoutMs(), failure);
    if (step == TStreamReader::Step::Pending) {
        return;
    }
    const ServerAnnouncement& announcement = reader_.Announcement();
    ApplyServerTime(announcement.serverTime);
    try {
        if (step == TStreamReader::Step::Failed) {
            ErrorInConnection(failure.delayTenths, failure.logText, failure.refusal);
        } else {
            FinishLogin(announcement);
        }
    } catch (const std::exception& error) {
        ErrorInConnection(0, error.what());  // never left half logged in
    }
}

// The announcement is complete: the decoder opens, the answer goes out and
// the client streams.
void TBrivantaClient::FinishLogin(const ServerAnnouncement& announcement) {
    if (!CompleteLogin(announcement)) {
        return;
    }
    const audio::TACM& decoder = playback_.Decoder();
    FCodecText = decoder.DriverNameById(decoder.Current()->DriverId);
    FBitrateText = decoder.Current()->Name;
    playback_.OpenPlayer();
    if (FNextSeq == -1) {
        playback_.Feed().PutInList(playback_.Feed().Levels().Target);
    }
    FState = csOnline;
    EnableTimerExternal(true);
    FStateSince = FNow;
    reader_.StartBlocks(FNow, StreamReadTimeoutMs(settings_.Buffer));
    ++FConnects;
    if (settings_.Mode == 2) {
        // Armed anew at every login; the break state stays as it is.
        playback_.Silence().Setup(swSilence, settings_.Time, settings_.Silence);
    }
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
    const protocol::TStreamParams& params = announcement.params;
    settings_.Buffer = ClampBufferSeconds(settings_.Buffer);
    const audio::TACMFormatItem* decoder =
        playback_.StartStream(params, Resuming(), BufferTenths(settings_.Buffer));
    if (PlayerBuffered() <= 0) {
        FNextSeq = -1;
    }
    const protocol::TClientStart start{
        AnnouncedBufferLength(settings_.Buffer),
        FNextSeq < 0 ? protocol::kSeqNewest : static_cast<uint16_t>(FNextSeq)};
    const LoginStep answer =
        WriteClientAnswer(reader_.Socket(), settings_.Password, start, decoder != nullptr);
    if (decoder == nullptr) {
        FCodecText = params.driverName;
        FBitrateText = params.formatName;
    }
    if (!answer.ok) {
        ErrorInConnection(answer.delayTenths, answer.logText);
        return false;
    }
    return true;
}

// State Online: takes the next block once all of it has come. The header
// must come within the read time-out of the previous block, its payload
// within the read time-out of the header.
void TBrivantaClient::OnlineTick() {
    CheckManualStop();
    if (!reader_.Connected()) {
        if (FState == csOnline) {  // closed by a handler: the next step is a retry
            FState = csOffline;
            Set_Delayer(0);
        }
        return;
    }
    protocol::TBlockHeader header;
    protocol::Bytes payload;
    switch (reader_.PollBlock(FNow, StreamReadTimeoutMs(settings_.Buffer), header, payload)) {
        case TStreamReader::Block::None:
            return;
        case TStreamReader::Block::Lost:
            DisconnectFromServer();  // FNextSeq stays: the reconnect resumes there
            return;
        case TStreamReader::Block::Taken:
            break;
    }
    try {
        DispatchBlock(header, payload);
    } catch (const std::exception& error) {
        OutLog(error.what());
        DisconnectFromServer();
        return;
    }
    if (header.type != protocol::btMessage) {
        FNextSeq = protocol::NextSeq(header.seq);
    }
    if (FState == csOnline) {
        LowBufferCheck();
    }
}

void TBrivantaClient::DispatchBlock(const protocol::TBlockHeader& header,
                                    const protocol::Bytes& payload) {
    if (header.type == protocol::btMusic) {
        WRK_Protocol_Music(payload);
    } else if (header.type == protocol::btMessage) {
        WRK_Protocol_Message(header, payload);
    } else {
        WRK_Protocol_Define(header, payload);
    }
}

void TBrivantaClient::WRK_Protocol_Music(const protocol::Bytes& payload) {
    if (FNextSeq == -1) {
        playback_.Feed().PutInList(playback_.Feed().Levels().Target);
    }
    playback_.Decode(payload);
    retry_.ClearSteps();
}

void TBrivantaClient::WRK_Protocol_Message(const protocol::TBlockHeader& header,
                                           const protocol::Bytes& payload) {
    if (header.seq != protocol::mcLoginResult || payload.empty()) {
        return;
    }
    if (const auto text = ServerRefusalText(payload[0])) {
        OutLog(*text);
        Set_Delayer(0, true);
    }
}

void TBrivantaClient::WRK_Protocol_Define(const protocol::TBlockHeader& header,
                                          const protocol::Bytes& payload) {
    const auto heardInMs = static_cast<int64_t>(std::trunc(PlayerBuffered() * 1000.0));
    if (external_.Add(header, payload, env_.clock.NowMs(), heardInMs) ==
        TExternalScheduler::Queued::DroppedFirst) {
        OutLog("External data queue full: blocks dropped");
    }
}

void TBrivantaClient::EnableTimerExternal(bool enabled) {
    if (enabled && FTimerExternal == 0) {
        FTimerExternal = loop_.AddTimer(10, [weak = std::weak_ptr(alive_)] {
            if (auto self = weak.lock()) {
                (*self)->TimerExternalTick();
            }
        });
    } else if (!enabled && FTimerExternal != 0) {
        loop_.RemoveTimer(FTimerExternal);
        FTimerExternal = 0;
    }
}

void TBrivantaClient::TimerExternalTick() {
    external_.SendDue(FNow, [this](const TExternalBlock& block) { SendExternalData(block); });
}

void TBrivantaClient::SendExternalData(const TExternalBlock& block) {
    if (settings_.ExternalMode == 1) {
        // Text goes whole; the other types carry a code and a value in front.
        if (block.Type == link::kTextBlockType) {
            links_.BroadcastData(block.Type, 0, block.Data.data(), block.Data.size());
        } else if (block.Data.size() >= 4) {
            const protocol::ByteView bytes(block.Data);
            links_.BroadcastData(protocol::GetU16(bytes, 0), protocol::GetU16(bytes, 2),
                                 block.Data.data() + 4, block.Data.size() - 4);
        }
    } else if (settings_.ExternalMode == 2) {
        portSender_.Send(
            {settings_.ExtIP, static_cast<uint16_t>(settings_.ExtPort), settings_.ExtPassword},
            block.Type, block.Data);
    }
}

void TBrivantaClient::LowBufferCheck() {
    if (settings_.MinBuffer * settings_.Buffer / 100.0 > PlayerBuffered()) {
        if (!FLowBufferLatch) {
            FLowBufferLatch = true;
            Set_Delayer(1);
            FState = csOffline;  // the next attempt first closes this connection
        }
    } else {
        FLowBufferLatch = false;
    }
}

void TBrivantaClient::ACMHaveStart() {
    if (const TWavePlayer* player = playback_.Player();
        player && player->Active() && !PlayerOnDevice()) {
        PlayerFinish();
    }
    playback_.Feed().ResetRateControl();
    FState = csOnline;
}

// During the login a failed candidate may report an error while another one
// opens; whether a decoder was found decides the login, not the report.
void TBrivantaClient::ACMHaveError(const std::string& text) {
    OutLog("Error decoder: " + text);
    if (FState == csLogin) {
        return;
    }
    CloseConnection();
    Set_Delayer(kDelayDecoderError);
}

}  // namespace brivanta::client
