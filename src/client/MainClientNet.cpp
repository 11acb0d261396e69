// The connection side of the client engine: connecting, the login, the block
// reader, disconnects and the reconnect back-off; and the decoder's events.

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <exception>
#include <new>

#include "client/MainClient.h"

namespace brivanta::client {

namespace {

constexpr int kDelayDecoderError = 10;
constexpr int kMaxRetrySteps = 50;
constexpr int64_t kStepMs = 100;
constexpr int64_t kExternalLeadMs = 50;

// Carriage returns removed, line feeds as blanks: one log line.
std::string OneLine(std::string text) {
    std::erase(text, '\r');
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

// Why a connect failed, for the log.
std::string ConnectErrorText(int code, const std::string& host) {
    if (code == common::kUnknownHost) {
        return "Unknown server address: " + host;
    }
    return common::SocketErrorText(code);
}

}  // namespace

void TBrivantaClient::Set_Delayer(int steps) {
    const int64_t now = env_.clock.NowMs();
    if (steps > 0) {
        FRetrySteps = steps;
        FRetryAt = now + steps * kStepMs;
    } else {
        FRetryAt = now + FRetrySteps * kStepMs;
        FRetrySteps += 1;
    }
    // The wait was taken before the cap: an explicit delay is waited in full once.
    FRetrySteps = std::min(FRetrySteps, kMaxRetrySteps);
    // While the player still plays the stream, waiting longer would turn an
    // outage shorter than the buffer into a gap.
    if (Resuming()) {
        FRetryAt = std::min(FRetryAt, now + kResumeRetryMs);
    }
}

// Ends the connection or the attempt; closing a made connection raises the
// disconnected event.
void TBrivantaClient::CloseConnection() {
    const bool wasConnected = connection_.Connected();
    connection_.Close();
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

void TBrivantaClient::ErrorInConnection(int delay, const std::string& text) {
    try {
        CloseConnection();
        CheckManualStop();
        if (FState == csStop) {
            return;
        }
        Set_Delayer(delay);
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
    if (!connection_.Attempting()) {
        if (connection_.Connected()) {
            OutLog("Disconnect from server");
            CloseConnection();
        }
        FLeftDb = FRightDb = -100;
        if (PlayerBuffered() <= 0) {
            ShowSetting();
        }
        connection_.Start(settings_.IP, settings_.Port);
        FStepDeadline = FNow + AttemptTimeoutMs();
    }
    int error = 0;
    auto progress = connection_.PollConnect(error);
    if (progress == TStreamConnection::Progress::Pending) {
        AwaitServer(POLLOUT);
        progress = connection_.PollConnect(error);
    }
    switch (progress) {
        case TStreamConnection::Progress::Pending:
            if (FNow < FStepDeadline) {
                return;
            }
            error = ETIMEDOUT;
            break;
        case TStreamConnection::Progress::Connected:
            FHost = settings_.IP;
            FHostPort = settings_.Port;
            TCPClientConnected();
            return;
        case TStreamConnection::Progress::Failed:
            break;
    }
    connection_.Close();
    ErrorInConnection(0, ConnectErrorText(error, settings_.IP));
}

void TBrivantaClient::AwaitServer(short events) {
    if (env_.awaitNetwork && connection_.Socket().IsOpen()) {
        env_.awaitNetwork(connection_.Socket().Fd(), events);
    }
}

// The connection is made: the login begins, its steps run in the next cycles
// as the server's bytes come in.
void TBrivantaClient::TCPClientConnected() {
    FState = csLogin;
    FAnnouncement = TAnnouncementReader{};
    FStepDeadline = FNow + AttemptTimeoutMs();
    LoginTick();
}

// State Login: reads the server's announcement as far as it has come; each
// step (greeting, time, stream parameters) has the connection's time-out.
void TBrivantaClient::LoginTick() {
    int ended = connection_.Fill();
    const int step = FAnnouncement.Step();
    auto result = FAnnouncement.Feed(connection_.Received());
    if (result == TAnnouncementReader::Result::NeedMore && ended == 0) {
        AwaitServer(POLLIN);
        ended = connection_.Fill();
        result = FAnnouncement.Feed(connection_.Received());
    }
    if (result == TAnnouncementReader::Result::NeedMore) {
        if (FAnnouncement.Step() != step) {
            FStepDeadline = FNow + AttemptTimeoutMs();
        }
        if (ended == 0 && FNow < FStepDeadline) {
            return;
        }
    }
    const ServerAnnouncement& announcement = FAnnouncement.Announcement();
    ApplyServerTime(announcement.serverTime);
    try {
        if (result == TAnnouncementReader::Result::NeedMore) {
            const LoginStep missing = FAnnouncement.MissingBytes();
            ErrorInConnection(missing.delayTenths, missing.logText);
        } else if (result == TAnnouncementReader::Result::Failed) {
            ErrorInConnection(FAnnouncement.Failure().delayTenths, FAnnouncement.Failure().logText);
        } else {
            connection_.Consume(FAnnouncement.Consumed());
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
    FCodecText = acm_->DriverNameById(acm_->Current()->DriverId);
    FBitrateText = acm_->Current()->Name;
    if (player_ && !player_->Active()) {
        player_->SelectByName(settings_.Device);
        player_->Open();
    }
    if (FNextSeq == -1) {
        feed_.PutInList(feed_.Levels().Target);
    }
    FState = csOnline;
    EnableTimerExternal(true);
    FStateSince = FNow;
    FBlockDeadline = FNow + StreamReadTimeoutMs(settings_.Buffer);
    FBlockHeaderSeen = false;
    ++FConnects;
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
    feed_.DropDecoderUnlessContinued(*acm_, params.format, Resuming());
    feed_.ApplyBitrate(*acm_, static_cast<int>(params.format.nSamplesPerSec),
                       params.format.nChannels, params.format.wBitsPerSample);
    const audio::TACMFormatItem* decoder =
        feed_.TryToStartDecoder(*acm_, params.format, params.driverName);
    feed_.BufferToByte(BufferTenths(settings_.Buffer));
    if (PlayerBuffered() <= 0) {
        FNextSeq = -1;
    }
    const protocol::TClientStart start{
        AnnouncedBufferLength(settings_.Buffer),
        FNextSeq < 0 ? protocol::kSeqNewest : static_cast<uint16_t>(FNextSeq)};
    const LoginStep answer =
        WriteClientAnswer(connection_.Socket(), settings_.Password, start, decoder != nullptr);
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
    if (!connection_.Connected()) {
        if (FState == csOnline) {  // closed by a handler: the next step is a retry
            FState = csOffline;
            Set_Delayer(0);
        }
        return;
    }
    int ended = connection_.Fill();
    protocol::TBlockHeader header;
    protocol::Bytes payload;
    bool headerComplete = false;
    size_t taken = TakeStreamBlock(connection_.Received(), header, payload, headerComplete);
    if (taken == 0 && ended == 0) {
        AwaitServer(POLLIN);
        ended = connection_.Fill();
        taken = TakeStreamBlock(connection_.Received(), header, payload, headerComplete);
    }
    if (taken == 0) {
        if (headerComplete && !FBlockHeaderSeen) {
            FBlockHeaderSeen = true;
            FBlockDeadline = FNow + StreamReadTimeoutMs(settings_.Buffer);
        }
        if (ended != 0 || FNow >= FBlockDeadline) {
            DisconnectFromServer();  // FNextSeq stays: the reconnect resumes there
        }
        return;
    }
    connection_.Consume(taken);
    FBlockHeaderSeen = false;
    FBlockDeadline = FNow + StreamReadTimeoutMs(settings_.Buffer);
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
        feed_.PutInList(feed_.Levels().Target);
    }
    acm_->Convert(payload.data(), payload.size());
    FRetrySteps = 0;
}

void TBrivantaClient::WRK_Protocol_Message(const protocol::TBlockHeader& header,
                                           const protocol::Bytes& payload) {
    if (header.seq != protocol::mcLoginResult || payload.empty()) {
        return;
    }
    if (const auto text = ServerRefusalText(payload[0])) {
        OutLog(*text);
        Set_Delayer(0);
    }
}

void TBrivantaClient::WRK_Protocol_Define(const protocol::TBlockHeader& header,
                                          const protocol::Bytes& payload) {
    if (FExternalBytes + payload.size() > kMaxExternalBytes) {
        if (!FExternalFullNoted) {
            FExternalFullNoted = true;
            OutLog("External data queue full: blocks dropped");
        }
        return;
    }
    try {
        const auto heard = static_cast<int64_t>(std::trunc(PlayerBuffered() * 1000.0));
        FExternalQueue.push_back(TExternalBlock{env_.clock.NowMs() + heard - kExternalLeadMs,
                                                header.type, header.length, payload});
        FExternalBytes += payload.size();
    } catch (const std::bad_alloc&) {  // no memory for the copy: the block is dropped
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

// Sends the blocks that are due; later blocks may be due before earlier ones.
void TBrivantaClient::TimerExternalTick() {
    for (auto it = FExternalQueue.begin(); it != FExternalQueue.end();) {
        if (it->Type == protocol::btMusic) {
            FExternalBytes -= it->Data.size();
            it = FExternalQueue.erase(it);
        } else if (it->Due > FNow) {
            ++it;
        } else {
            const TExternalBlock block = std::move(*it);
            it = FExternalQueue.erase(it);
            FExternalBytes -= block.Data.size();
            SendExternalData(block);
        }
    }
    if (FExternalQueue.empty()) {
        FExternalFullNoted = false;  // a later overflow is reported again
    }
}

void TBrivantaClient::SendExternalData(const TExternalBlock& block) {
    if (settings_.ExternalMode == 1) {
        if (block.Data.size() >= 4) {
            const protocol::ByteView bytes(block.Data);
            env_.link.BroadcastData(protocol::GetU16(bytes, 0), protocol::GetU16(bytes, 2),
                                    block.Data.data() + 4, block.Data.size() - 4);
        }
    } else if (settings_.ExternalMode == 2 && !FLanPortNoted) {
        FLanPortNoted = true;
        OutLog("External data to a LAN port is not forwarded by this build");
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
    if (player_ && player_->Active() && !PlayerOnDevice()) {
        PlayerFinish();
    }
    feed_.ResetRateControl();
    FState = csOnline;
}

void TBrivantaClient::ACMHaveData(const uint8_t* data, uint32_t size) {
    if (!player_) {
        return;
    }
    if (!player_->Active()) {
        if (!player_->SelectByName(settings_.Device) || player_->Open() != 0) {
            return;  // dropped: no device to play it on
        }
    }
    feed_.SendDataToList(data, size);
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

void TBrivantaClient::WCP_BlockPlayed(TWavePlayer& player, const uint8_t* data, int32_t size,
                                      const uint8_t* scaled) {
    const bool showOriginal = settings_.Mode >= 2 && settings_.OriginalLevel;
    feed_.BlockPlayed(player, data, size, scaled, showOriginal);
}

}  // namespace brivanta::client
