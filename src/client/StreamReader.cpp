/*
 * Performs the stream session's non-blocking steps (connect, the server's announcement, the stream
 * blocks) over one TStreamConnection, each as a Start and Poll pair sharing deadline_. Each poll
 * first works on the bytes already received. When that is not enough and the connection has not
 * ended, it waits once through awaitNetwork on the socket and tries again, so one poll waits at
 * most once. The connect deadline is fixed, the login deadline restarts at each announcement step,
 * and the block deadline restarts on a complete header and on each taken block.
 */
#include "client/StreamReader.h"

#include <poll.h>

#include <cerrno>

namespace brivanta::client {

namespace {

// Why a connect failed, for the log.
std::string ConnectErrorText(int code, const std::string& host) {
    if (code == common::kUnknownHost) {
        return "Unknown server address: " + host;
    }
    return common::SocketErrorText(code);
}

}  // namespace

TStreamReader::TStreamReader(AwaitNetwork awaitNetwork) : awaitNetwork_(std::move(awaitNetwork)) {}

void TStreamReader::Await(short events) {
    // Without an await callback or an open socket the poll does not wait and works with what it
    // has.
    if (awaitNetwork_ && connection_.Socket().IsOpen()) {
        awaitNetwork_(connection_.Socket().Fd(), events);
    }
}

void TStreamReader::StartConnect(const std::string& host, uint16_t port, int64_t deadline) {
    connection_.Start(host, port);
    deadline_ = deadline;
    host_ = host;
}

TStreamReader::Step TStreamReader::PollConnect(int64_t now, std::string& failure) {
    int error = 0;
    auto progress = connection_.PollConnect(error);
    // A connect that finishes during this one wait for writability still counts in this call.
    if (progress == TStreamConnection::Progress::Pending) {
        Await(POLLOUT);
        progress = connection_.PollConnect(error);
    }
    switch (progress) {
        case TStreamConnection::Progress::Connected:
            return Step::Done;
        case TStreamConnection::Progress::Pending:
            // Only a still-pending attempt times out; ETIMEDOUT gives the log its time-out text.
            if (now < deadline_) {
                return Step::Pending;
            }
            error = ETIMEDOUT;
            break;
        case TStreamConnection::Progress::Failed:
            break;
    }
    connection_.Close();
    failure = ConnectErrorText(error, host_);
    return Step::Failed;
}

void TStreamReader::StartLogin(int64_t now, int timeoutMs) {
    announcement_ = TAnnouncementReader{};
    deadline_ = now + timeoutMs;
}

TStreamReader::Step TStreamReader::PollLogin(int64_t now, int timeoutMs, LoginStep& failure) {
    // A nonzero result from Fill is treated as the end of the connection: the poll does not wait,
    // and it fails once the announcement is still incomplete.
    int ended = connection_.Fill();
    const int step = announcement_.Step();
    auto result = announcement_.Feed(connection_.Received());
    if (result == TAnnouncementReader::Result::NeedMore && ended == 0) {
        Await(POLLIN);
        ended = connection_.Fill();
        result = announcement_.Feed(connection_.Received());
    }
    switch (result) {
        case TAnnouncementReader::Result::Done:
            // Only the announcement's bytes are dropped; any bytes after it stay for the block
            // reader.
            connection_.Consume(announcement_.Consumed());
            return Step::Done;
        case TAnnouncementReader::Result::Failed:
            failure = announcement_.Failure();
            return Step::Failed;
        case TAnnouncementReader::Result::NeedMore:
            break;
    }
    // The step is taken before feeding. For example, with a 1000 ms time-out and a hello completed
    // at 900, the server time may come until 1900.
    if (announcement_.Step() != step) {
        deadline_ = now + timeoutMs;  // each step has its own time-out
    }
    if (ended == 0 && now < deadline_) {
        return Step::Pending;
    }
    // On a time-out or an ended connection, the failure names what the announcement still lacked.
    failure = announcement_.MissingBytes();
    return Step::Failed;
}

void TStreamReader::StartBlocks(int64_t now, int timeoutMs) {
    deadline_ = now + timeoutMs;
    blockHeaderSeen_ = false;
}

TStreamReader::Block TStreamReader::PollBlock(int64_t now, int timeoutMs,
                                              protocol::TBlockHeader& header,
                                              protocol::Bytes& payload) {
    int ended = connection_.Fill();
    bool headerComplete = false;
    size_t taken = TakeStreamBlock(connection_.Received(), header, payload, headerComplete);
    if (taken == 0 && ended == 0) {
        Await(POLLIN);
        ended = connection_.Fill();
        taken = TakeStreamBlock(connection_.Received(), header, payload, headerComplete);
    }
    if (taken == 0) {
        // The deadline restarts once, when the header completes, so the payload gets a full
        // time-out from the header. For example, with 1150 ms, a header arriving at 1000 leaves
        // the payload until 2150.
        if (headerComplete && !blockHeaderSeen_) {
            blockHeaderSeen_ = true;
            deadline_ = now + timeoutMs;
        }
        return ended != 0 || now >= deadline_ ? Block::Lost : Block::None;
    }
    connection_.Consume(taken);
    // After a taken block, the deadline and the header flag start over for the next block.
    StartBlocks(now, timeoutMs);
    return Block::Taken;
}

}  // namespace brivanta::client
