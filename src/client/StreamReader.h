#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "client/StreamConnection.h"
#include "client/StreamLogin.h"
#include "protocol/AudioProtocol.h"

namespace brivanta::client {

// The first stage of the client's audio path: one connection to the server,
// read without waiting. It connects, reads the server's announcement and then
// takes one stream block at a time; each of these has a deadline, which the
// caller's cycles run into when the server does not deliver.
//
// Threads: the client's loop thread only.
class TStreamReader {
  public:
    enum class Step { Pending, Done, Failed };
    enum class Block { None, Taken, Lost };
    // How a step that lacks bytes may wait for them (socket, poll events), or
    // empty: not at all.
    using AwaitNetwork = std::function<void(int, short)>;

    explicit TStreamReader(AwaitNetwork awaitNetwork = {});

    // Starts an attempt (name lookup and TCP handshake) that must end by the
    // deadline.
    void StartConnect(const std::string& host, uint16_t port, int64_t deadline);
    // How the attempt stands at now; on Failed, `failure` is the log line.
    Step PollConnect(int64_t now, std::string& failure);

    // The connection is made: the announcement is read from here, each of its
    // steps within timeoutMs.
    void StartLogin(int64_t now, int timeoutMs);
    // How the announcement stands; on Failed, `failure` says why and how long
    // to wait. The announcement, as far as it came, is Announcement().
    Step PollLogin(int64_t now, int timeoutMs, LoginStep& failure);
    const ServerAnnouncement& Announcement() const { return announcement_.Announcement(); }

    // The login is done: blocks are read from here, the first one within
    // timeoutMs.
    void StartBlocks(int64_t now, int timeoutMs);
    // Takes the next block once all of it has come. Its header must come
    // within timeoutMs of the previous block, its payload within timeoutMs of
    // its header; Lost when not, or when the connection ended.
    Block PollBlock(int64_t now, int timeoutMs, protocol::TBlockHeader& header,
                    protocol::Bytes& payload);

    bool Attempting() const { return connection_.Attempting(); }
    bool Connected() const { return connection_.Connected(); }
    // For the client's answer during the login.
    common::TcpSocket& Socket() { return connection_.Socket(); }
    void Close() { connection_.Close(); }

  private:
    void Await(short events);

    const AwaitNetwork awaitNetwork_;
    TStreamConnection connection_;
    int64_t deadline_ = 0;  // of the connect, of the login's step, or of the next block
    TAnnouncementReader announcement_;
    bool blockHeaderSeen_ = false;  // the header of the next block has come
    std::string host_;              // of the attempt, for its failure text
};

}  // namespace brivanta::client
