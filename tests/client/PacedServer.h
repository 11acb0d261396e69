#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "LoopbackListener.h"
#include "protocol/AudioProtocol.h"

namespace brivanta::client::testkit {

// A stream server on loopback that the test's own thread drives between two
// steps of the engine's virtual clock: Serve(now) accepts, reads logins and
// writes what each connection's plan has due by `now`, never blocking. Since
// the engine and this server take turns on one thread, an engine test runs
// the network on its virtual time, blocks "in real time" included.
class PacedServer {
  public:
    // What one connection is served after its login.
    struct Plan {
        int musicBlocks = -1;  // -1: no end
        uint16_t firstSeq = 1;
        bool backToBack = false;  // else one block per block length of real time
        // Once the blocks are out: a login-result message with this code (0: none),
        std::optional<uint8_t> refusal;
        // then the connection is held open this long and closed.
        int64_t holdMs = 0;
        // Back to back at one block per this many ms; 0: all at once.
        int64_t backToBackEveryMs = 0;
    };
    // The plan for a connection whose login, asking to resume at `resumeSeq`,
    // was read at `now`.
    using Planner = std::function<Plan(int64_t now, uint16_t resumeSeq)>;
    // The PCM of block `seq`.
    using Payload = std::function<protocol::Bytes(uint16_t seq)>;

    static constexpr int kFramesPerBlock = 1024;

    PacedServer(protocol::TStreamParams params, Planner planner, Payload payload)
        : params_(std::move(params)), planner_(std::move(planner)), payload_(std::move(payload)) {
        listener_ = test::ListenOnLoopback(16, port_);
        fcntl(listener_, F_SETFL, fcntl(listener_, F_GETFL) | O_NONBLOCK);
    }
    ~PacedServer() {
        for (auto& session : sessions_) {
            close(session->fd);
        }
        close(listener_);
    }
    PacedServer(const PacedServer&) = delete;
    PacedServer& operator=(const PacedServer&) = delete;

    uint16_t Port() const { return port_; }
    int Accepted() const { return static_cast<int>(sessions_.size()); }

    void Serve(int64_t now) {
        for (int fd; (fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
            // Each block goes out at once, not held back until the last one is acknowledged.
            const int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            auto session = std::make_unique<Session>();
            session->fd = fd;
            session->out = protocol::EncodeServerAnnouncement(46000.5, params_);
            sessions_.push_back(std::move(session));
        }
        for (auto& session : sessions_) {
            Serve(*session, now);
        }
    }

  private:
    enum class Stage { Login, Streaming, Holding, Closed };

    struct Session {
        int fd = -1;
        Plan plan;
        Stage stage = Stage::Login;
        protocol::Bytes in;
        protocol::Bytes out;
        size_t written = 0;
        int64_t streamStart = 0;
        int sent = 0;
        uint16_t nextSeq = 1;
        int64_t holdUntil = 0;
    };

    void Serve(Session& session, int64_t now) {
        if (session.stage == Stage::Closed) {
            return;
        }
        if (session.stage == Stage::Login && LoginRead(session)) {
            const size_t resumeAt = protocol::kStreamHelloSize + session.in[11] + 2;
            session.plan = planner_(
                now, static_cast<uint16_t>(session.in[resumeAt] | session.in[resumeAt + 1] << 8));
            session.nextSeq = session.plan.firstSeq;
            session.stage = Stage::Streaming;
            session.streamStart = now;
        }
        if (session.stage == Stage::Streaming) {
            QueueDueBlocks(session, now);
        }
        Flush(session);
        if (session.stage == Stage::Streaming && session.sent == session.plan.musicBlocks &&
            session.written == session.out.size()) {
            if (session.plan.refusal) {
                Queue(session, protocol::EncodeLoginResultMessage(*session.plan.refusal));
                Flush(session);
            }
            session.stage = Stage::Holding;
            session.holdUntil = now + session.plan.holdMs;
        }
        if (session.stage == Stage::Holding && now >= session.holdUntil) {
            shutdown(session.fd, SHUT_RDWR);
            session.stage = Stage::Closed;
        }
    }

    // The client's hello, password and start record have all come.
    static bool LoginRead(Session& session) {
        uint8_t buffer[512];
        for (ssize_t got; (got = recv(session.fd, buffer, sizeof buffer, 0)) > 0;) {
            session.in.insert(session.in.end(), buffer, buffer + got);
        }
        return session.in.size() >= protocol::kStreamHelloSize &&
               session.in.size() >=
                   protocol::kStreamHelloSize + session.in[11] + protocol::kClientStartSize;
    }

    void QueueDueBlocks(Session& session, int64_t now) {
        const double blockMs = 1000.0 * kFramesPerBlock / params_.format.nSamplesPerSec;
        while (session.sent != session.plan.musicBlocks &&
               (session.plan.backToBack
                    ? session.streamStart + session.sent * session.plan.backToBackEveryMs <= now
                    : session.streamStart + std::llround(session.sent * blockMs) <= now)) {
            const protocol::Bytes payload = payload_(session.nextSeq);
            protocol::Bytes block;
            protocol::EncodeBlockHeader(
                protocol::TBlockHeader{static_cast<uint16_t>(payload.size()), session.nextSeq,
                                       protocol::btMusic},
                block);
            block.insert(block.end(), payload.begin(), payload.end());
            Queue(session, block);
            session.nextSeq = protocol::NextSeq(session.nextSeq);
            ++session.sent;
        }
    }

    static void Queue(Session& session, const protocol::Bytes& bytes) {
        session.out.insert(session.out.end(), bytes.begin(), bytes.end());
    }

    static void Flush(Session& session) {
        while (session.written < session.out.size()) {
            const ssize_t sent = send(session.fd, session.out.data() + session.written,
                                      session.out.size() - session.written, MSG_NOSIGNAL);
            if (sent <= 0) {
                break;
            }
            session.written += static_cast<size_t>(sent);
        }
        if (session.written == session.out.size()) {
            session.out.clear();
            session.written = 0;
        }
    }

    protocol::TStreamParams params_;
    Planner planner_;
    Payload payload_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::vector<std::unique_ptr<Session>> sessions_;
};

// One block of a 440 Hz tone at -12 dBFS, 16-bit stereo at 44.1 kHz, its
// phase running on from block to block.
inline protocol::Bytes ToneBlock(uint16_t seq) {
    protocol::Bytes pcm(PacedServer::kFramesPerBlock * 4);
    for (int i = 0; i < PacedServer::kFramesPerBlock; ++i) {
        const double t = (static_cast<double>(seq) * PacedServer::kFramesPerBlock + i) / 44100.0;
        const auto sample = static_cast<int16_t>(8192 * std::sin(2 * M_PI * 440 * t));
        std::memcpy(pcm.data() + i * 4, &sample, 2);
        std::memcpy(pcm.data() + i * 4 + 2, &sample, 2);
    }
    return pcm;
}

}  // namespace brivanta::client::testkit
