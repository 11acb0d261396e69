#include "client/stream/PrimaryProbe.h"

#include <utility>

#include "client/stream/StreamLogin.h"

namespace brivanta::client {

TPrimaryProbe::TPrimaryProbe(common::TEventLoop& loop, TStreamSession::AwaitNetwork awaitNetwork,
                             RouteSource route)
    : route_(std::move(route)), session_(loop, std::move(awaitNetwork)) {}

void TPrimaryProbe::Arm(int64_t now) {
    Disarm();
    armed_ = true;
    dueAt_ = now + kIntervalMs;
}

void TPrimaryProbe::Disarm() {
    session_.Close();
    armed_ = false;
    stage_ = Stage::Idle;
    admittedInARow_ = 0;
}

bool TPrimaryProbe::Tick(int64_t now, const TServer& server, const protocol::TClientStart& start,
                         int timeoutMs) {
    if (!armed_ || (stage_ == Stage::Idle && now < dueAt_)) {
        return false;
    }
    if (stage_ == Stage::Idle) {
        dueAt_ = now + kIntervalMs;
    }
    bool admitted = false;
    stage_ = Step(now, server, start, timeoutMs, admitted);
    if (stage_ != Stage::Idle) {
        return false;
    }
    session_.Close();
    admittedInARow_ = admitted ? admittedInARow_ + 1 : 0;
    if (admittedInARow_ < kLoginsToReturn) {
        return false;
    }
    Disarm();
    return true;
}

// A probe's connection starts on the path's route; false when there is none.
bool TPrimaryProbe::StartConnect(int64_t now, const TServer& server, int timeoutMs) {
    const auto route = route_();
    if (!route) {
        return false;
    }
    session_.StartConnect(server.host, server.port, now + timeoutMs, *route);
    return true;
}

// Runs the stages as far as the server's bytes allow in this cycle.
TPrimaryProbe::Stage TPrimaryProbe::Step(int64_t now, const TServer& server,
                                         const protocol::TClientStart& start, int timeoutMs,
                                         bool& admitted) {
    std::string connectFailure;
    TLoginStep loginFailure;
    switch (stage_) {
        case Stage::Idle:
            if (!StartConnect(now, server, timeoutMs)) {
                return Stage::Idle;
            }
            [[fallthrough]];
        case Stage::Connect:
            switch (session_.PollConnect(now, connectFailure)) {
                case TStreamSession::Step::Pending:
                    return Stage::Connect;
                case TStreamSession::Step::Failed:
                    return Stage::Idle;
                case TStreamSession::Step::Done:
                    session_.StartLogin(now, timeoutMs);
                    break;
            }
            [[fallthrough]];
        case Stage::Login:
            switch (session_.PollLogin(now, timeoutMs, loginFailure)) {
                case TStreamSession::Step::Pending:
                    return Stage::Login;
                case TStreamSession::Step::Failed:
                    return Stage::Idle;
                case TStreamSession::Step::Done:
                    break;
            }
            if (!session_.Answer(server.password, start, true).ok) {
                return Stage::Idle;
            }
            session_.StartBlocks(now, timeoutMs, {});
            [[fallthrough]];
        case Stage::FirstBlock:
            return AwaitFirstBlock(now, timeoutMs, admitted);
    }
    return Stage::Idle;
}

// An admitted login is followed by the stream's blocks; a refused one by a
// login result with the reason, or by the end of the connection. Any code
// but "admitted" is a refusal, those the client has no text for too (a full
// server's): returning to a primary that turns the stream away would only
// cost the working backup.
TPrimaryProbe::Stage TPrimaryProbe::AwaitFirstBlock(int64_t now, int timeoutMs, bool& admitted) {
    bool arrived = false;
    const auto first = [&](const protocol::TBlockHeader& header, const protocol::Bytes& payload) {
        arrived = true;
        const bool refusal = header.type == protocol::btMessage &&
                             header.seq == protocol::mcLoginResult &&
                             (payload.empty() || payload[0] != protocol::lrAdmitted);
        admitted = !refusal;
        return false;
    };
    if (session_.TakeBlocks(now, timeoutMs, true, first) == TStreamSession::Stream::Lost) {
        return Stage::Idle;
    }
    return arrived ? Stage::Idle : Stage::FirstBlock;
}

}  // namespace brivanta::client
