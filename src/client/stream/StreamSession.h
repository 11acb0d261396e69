#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/stream/StreamConnection.h"
#include "client/stream/StreamLogin.h"
#include "common/EventLoop.h"
#include "common/NetAddress.h"
#include "common/TlsContext.h"
#include "protocol/AudioProtocol.h"

namespace brivanta::client {

// How a connection to a server goes out: from a local address (none: the
// system chooses; a host with two networks sets it), over TLS with a context
// (nullptr: plain).
struct TConnectRoute {
    std::optional<common::TNetAddress> local;
    std::shared_ptr<const common::TTlsContext> tls;
};

// One connection of the client to a server, as a machine that never waits:
// it connects (name lookup and TCP handshake), reads the server's
// announcement, sends the client's answer and then reads stream blocks. Each
// of these has a deadline, which the owner's cycles run into when the server
// does not deliver. Everything of the connection lives here (its address, its
// socket and unread bytes, its deadlines, the loop's watch on its socket), so
// several sessions can run side by side; the owner keeps the policy (when to
// retry, where to resume, which server).
//
// While streaming, the socket is watched by the loop: when bytes arrive the
// owner's `readable` handler runs at once and takes every block that has
// come with TakeBlocks. The socket stays non-blocking from its creation on.
//
// Threads: the loop thread that drives the owner only.
class TStreamSession {
  public:
    enum class Step { Pending, Done, Failed };
    // How the stream stands after TakeBlocks.
    enum class Stream { Open, Lost };
    // How a step that lacks bytes may wait for them (socket, poll events), or
    // empty: not at all.
    using AwaitNetwork = std::function<void(int, short)>;
    // One block taken; false stops the pass (the owner left the stream).
    using BlockSink =
        std::function<bool(const protocol::TBlockHeader& header, const protocol::Bytes& payload)>;

    TStreamSession(common::TEventLoop& loop, AwaitNetwork awaitNetwork = {});
    ~TStreamSession();
    TStreamSession(const TStreamSession&) = delete;
    TStreamSession& operator=(const TStreamSession&) = delete;

    // Starts an attempt (name lookup, TCP handshake and, over a TLS route,
    // the TLS handshake) that must end by the deadline; an open connection is
    // closed first.
    void StartConnect(const std::string& host, uint16_t port, int64_t deadline,
                      const TConnectRoute& route = {});
    // How the attempt stands at now; on Failed, `failure` is the log line.
    Step PollConnect(int64_t now, std::string& failure);

    // The connection is made: the announcement is read from here, each of its
    // steps within timeoutMs.
    void StartLogin(int64_t now, int timeoutMs);
    // How the announcement stands; on Failed, `failure` says why and how long
    // to wait. The announcement, as far as it came, is Announcement().
    Step PollLogin(int64_t now, int timeoutMs, TLoginStep& failure);
    const TServerAnnouncement& Announcement() const { return login_.Announcement(); }
    // A plain login that has not had a single byte: what a port that speaks
    // TLS looks like to a client without it.
    bool PlainAndNothingHeard() const {
        return login_.HeardNothing() && connection_.Channel().Tls() == nullptr;
    }
    // Sends the client's answer to the announcement.
    TLoginStep Answer(const std::string& password, const protocol::TClientStart& start,
                      bool decoderFound);

    // The login is done: blocks are read from here, the first one within
    // timeoutMs; `readable` runs on the loop whenever bytes arrive (empty:
    // the socket is not watched, the owner's cycles take the blocks).
    void StartBlocks(int64_t now, int timeoutMs, std::function<void()> readable);
    // A pass that has taken blocks for this long stops, even while more keep
    // coming, so that a server flooding the client cannot hold its loop:
    // the next pass (the socket still readable, or the next cycle) goes on.
    static constexpr int64_t kPassBudgetMs = 100;
    // Takes every block that has come, in order, into `sink`. A header must
    // come within timeoutMs of the previous block, its payload within
    // timeoutMs of its header; Lost when not, or when the connection ended.
    // mayAwait: when nothing has come, the AwaitNetwork hook may wait once.
    Stream TakeBlocks(int64_t now, int timeoutMs, bool mayAwait, const BlockSink& sink);

    // The loop stops watching the socket; the connection stays open (its
    // owner left the stream and closes it on its next step).
    void StopWatching() { Unwatch(); }

    bool Attempting() const { return connection_.Attempting(); }
    bool Connected() const { return connection_.Connected(); }
    // The server this session last connected to.
    const std::string& Host() const { return host_; }
    uint16_t Port() const { return port_; }
    void Close();

  private:
    enum class Block { None, Taken, Lost };
    Block TakeBlock(int64_t now, int timeoutMs, bool mayAwait, protocol::TBlockHeader& header,
                    protocol::Bytes& payload);
    void Await(short events);
    void Unwatch();

    common::TEventLoop& loop_;
    const AwaitNetwork awaitNetwork_;
    TStreamConnection connection_;
    std::string attemptHost_;  // of the attempt, for its failure text
    uint16_t attemptPort_ = 0;
    std::string host_;  // of the last connection made
    uint16_t port_ = 0;
    int64_t deadline_ = 0;  // of the connect, of the login's step, or of the next block
    TClientLogin login_;
    bool blockHeaderSeen_ = false;           // the header of the next block has come
    common::TEventLoop::WatchId watch_ = 0;  // on the socket while streaming; 0 none
};

}  // namespace brivanta::client
