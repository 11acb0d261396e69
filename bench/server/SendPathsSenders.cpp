/*
 * Writes each listener's due stream bytes with one of three methods: plain writev, sendmsg with
 * MSG_ZEROCOPY, or io_uring sendmsg with or without zerocopy. Every sender asks StreamRing::Gather
 * for the iovecs from the connection's sent offset and counts the call. It passes the kernel's
 * byte count to Counters::Wrote, which advances sent, and passes errors to Counters::Failed, which
 * counts EAGAIN as full. The io_uring sender keeps one iovec array, msghdr and asked size per
 * connection index, and marks the connection inFlight until Reap sees the send finish.
 * KnownMethods lists what this build offers, and MakeSender picks the sender by method name.
 */
#include "SendPathsSenders.h"

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>

#ifdef BRIVANTA_HAVE_LIBURING
#include <liburing.h>
#endif

namespace brivanta::bench {

// Reads the pending socket error through SO_ERROR and counts it; when none is pending it counts
// EPIPE, so a hang-up still shows as an error. Returning false tells the caller to stop watching
// the socket.
bool Sender::SocketError(Connection& connection, Counters& counters) {
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(connection.fd, SOL_SOCKET, SO_ERROR, &error, &length);
    counters.Failed(error != 0 ? error : EPIPE);
    return false;
}

namespace {

// One writev per listener per round. A short write is simply resumed next round, because sent only
// advances by what the kernel took.
class WritevSender : public Sender {
  public:
    void WriteRound(std::vector<Connection>& connections, const StreamRing& ring,
                    Counters& counters) override {
        std::array<iovec, kMaxIovecs> iov{};
        for (auto& connection : connections) {
            size_t bytes = 0;
            // bytes receives the total gathered, so Wrote can count a partial write when the
            // result is smaller; a count of 0 means the listener has everything produced so far.
            const size_t count = ring.Gather(connection.sent, iov.data(), bytes);
            if (count == 0) {
                continue;
            }
            ++counters.writes;
            // On failure errno goes to Failed, where EAGAIN counts as a full socket rather than an
            // error.
            const ssize_t result = writev(connection.fd, iov.data(), static_cast<int>(count));
            if (result < 0) {
                counters.Failed(errno);
            } else {
                counters.Wrote(connection, static_cast<size_t>(result), bytes);
            }
        }
    }
};

// Same gathering as writev, but sent with sendmsg and MSG_ZEROCOPY. MSG_DONTWAIT makes a full
// socket fail with EAGAIN instead of blocking, and MSG_NOSIGNAL keeps a closed peer from raising
// SIGPIPE.
class ZerocopySender : public Sender {
  public:
    void WriteRound(std::vector<Connection>& connections, const StreamRing& ring,
                    Counters& counters) override {
        std::array<iovec, kMaxIovecs> iov{};
        for (auto& connection : connections) {
            size_t bytes = 0;
            msghdr message{};
            message.msg_iov = iov.data();
            // The iovec count goes straight into msg_iovlen; zero means nothing is due for this
            // listener.
            message.msg_iovlen = ring.Gather(connection.sent, iov.data(), bytes);
            if (message.msg_iovlen == 0) {
                continue;
            }
            ++counters.writes;
            const ssize_t result =
                sendmsg(connection.fd, &message, MSG_ZEROCOPY | MSG_DONTWAIT | MSG_NOSIGNAL);
            if (result < 0) {
                counters.Failed(errno);
            } else {
                counters.Wrote(connection, static_cast<size_t>(result), bytes);
            }
        }
    }

    // Completions wait in the error queue: each names a range of sends.
    bool SocketError(Connection& connection, Counters& counters) override {
        // reaped becomes true after the first message is read. If the queue is empty on the very
        // first try, the base handling treats the event as a real socket error; if it is empty
        // after at least one message, the socket stays watched.
        for (bool reaped = false;; reaped = true) {
            // Only control data is received; msg_iov stays empty.
            std::array<char, 256> control{};
            msghdr message{};
            message.msg_control = control.data();
            message.msg_controllen = control.size();
            if (recvmsg(connection.fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
                // EAGAIN or EWOULDBLOCK here means the error queue is drained.
                const bool empty = errno == EAGAIN || errno == EWOULDBLOCK;
                return empty && reaped ? true : Sender::SocketError(connection, counters);
            }
            ++counters.errqueueReads;
            for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
                 header = CMSG_NXTHDR(&message, header)) {
                // Only IPv4 IP_RECVERR control messages are examined; any others are skipped.
                if (header->cmsg_level != SOL_IP || header->cmsg_type != IP_RECVERR) {
                    continue;
                }
                sock_extended_err notice{};
                // Copied out rather than cast in place, so reading the struct does not depend on
                // the control buffer's alignment.
                std::memcpy(&notice, CMSG_DATA(header), sizeof notice);
                // A notice from another origin carries a real socket error in ee_errno.
                if (notice.ee_origin != SO_EE_ORIGIN_ZEROCOPY) {
                    counters.Failed(static_cast<int>(notice.ee_errno));
                    continue;
                }
                // A zerocopy notice covers the inclusive range of send numbers from ee_info to
                // ee_data; for example, ee_info 5 and ee_data 9 give 5 sends.
                const uint64_t sends = notice.ee_data - notice.ee_info + 1ull;
                counters.zcSends += sends;
                // The copied code applies to the whole range, so every send in it counts as
                // copied.
                if ((notice.ee_code & SO_EE_CODE_ZEROCOPY_COPIED) != 0) {
                    counters.zcCopied += sends;
                }
            }
        }
    }
};

#ifdef BRIVANTA_HAVE_LIBURING
// Newer than liburing 2.3: ask the notification to say whether data was copied.
constexpr uint16_t kSendZcReportUsage = 1u << 3;
// The bit Completed tests in a notification's res to learn that the kernel copied the data.
constexpr int32_t kNotifUsageZcCopied = static_cast<int32_t>(1u << 31);

// One submission queue entry per listener with something due, all submitted
// with one io_uring_submit; the sendmsg of each is non-blocking (a full
// socket completes with -EAGAIN, as writev would return).
class UringSender : public Sender {
  public:
    // Indexes into these buffers follow each connection's position in the vector passed to
    // WriteRound, so that vector must keep its size and order while the sender lives.
    UringSender(size_t connectionCount, bool zerocopy)
        : zerocopy_(zerocopy),
          iovecs_(connectionCount * kMaxIovecs),
          messages_(connectionCount),
          asked_(connectionCount) {}
    // Tears down the ring only if Init set it up.
    ~UringSender() override {
        if (ready_) {
            io_uring_queue_exit(&ring_);
        }
    }

    // 0, or the error of io_uring_queue_init.
    int Init(size_t connectionCount) {
        // The submission queue is the smallest power of two from 64 that covers connectionCount,
        // capped at 16384; for example, 1000 connections give 1024. The completion queue is four
        // times that, leaving room for each send's completion plus its zerocopy notification.
        unsigned entries = 64;
        while (entries < connectionCount && entries < 16384) {
            entries *= 2;
        }
        io_uring_params params{};
        params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_COOP_TASKRUN | IORING_SETUP_CQSIZE;
        params.cq_entries = entries * 4;
        int result = io_uring_queue_init_params(entries, &ring_, &params);
        // When these setup flags or sizes are rejected with -EINVAL, Init retries once with
        // default parameters.
        if (result == -EINVAL) {
            params = {};
            result = io_uring_queue_init_params(entries, &ring_, &params);
        }
        ready_ = result == 0;
        return result;
    }

    void WriteRound(std::vector<Connection>& connections, const StreamRing& ring,
                    Counters& counters) override {
        // Reap first, so sends that finished since the last round have cleared inFlight and
        // advanced sent before gathering again.
        Reap(connections, counters);
        unsigned queued = 0;
        for (size_t index = 0; index < connections.size(); ++index) {
            Connection& connection = connections[index];
            iovec* iov = &iovecs_[index * kMaxIovecs];
            msghdr& message = messages_[index];
            // A connection whose send is still in flight is skipped, since its iovecs and msghdr
            // are still in use and its sent offset has not advanced.
            if (connection.inFlight) {
                continue;
            }
            message = {};
            message.msg_iov = iov;
            // asked_ keeps the gathered size until the completion, where Wrote compares it with
            // the result.
            message.msg_iovlen = ring.Gather(connection.sent, iov, asked_[index]);
            if (message.msg_iovlen == 0) {
                continue;
            }
            io_uring_sqe* entry = io_uring_get_sqe(&ring_);
            // The submission queue is full: push what is queued, reap, and try again.
            if (entry == nullptr) {
                Submit(counters);
                Reap(connections, counters);
                entry = io_uring_get_sqe(&ring_);
            }
            if (zerocopy_) {
                io_uring_prep_sendmsg_zc(entry, connection.fd, &message,
                                         MSG_DONTWAIT | MSG_NOSIGNAL);
                entry->ioprio |= kSendZcReportUsage;
            } else {
                io_uring_prep_sendmsg(entry, connection.fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
            }
            // The connection index travels as user data, so Completed can find the connection
            // again.
            io_uring_sqe_set_data64(entry, index);
            // Marked before submitting, so later rounds skip this connection until Completed
            // clears the flag.
            connection.inFlight = true;
            ++counters.writes;
            ++queued;
        }
        if (queued > 0) {
            Submit(counters);
            // Reaping right after submitting picks up sends that completed at once.
            Reap(connections, counters);
        }
    }

    // Drains the completion queue in batches of 256. A batch smaller than the array means the
    // queue is empty, while a full batch may leave more behind. Entries are advanced only after
    // being handled, so they stay valid while read.
    void Reap(std::vector<Connection>& connections, Counters& counters) override {
        std::array<io_uring_cqe*, 256> completions{};
        for (;;) {
            const unsigned count =
                io_uring_peek_batch_cqe(&ring_, completions.data(), completions.size());
            for (unsigned i = 0; i < count; ++i) {
                Completed(connections, *completions[i], counters);
            }
            io_uring_cq_advance(&ring_, count);
            if (count < completions.size()) {
                return;
            }
        }
    }

  private:
    // A failed submit is counted with its positive errno; -EAGAIN counts as full.
    void Submit(Counters& counters) {
        ++counters.submits;
        const int result = io_uring_submit(&ring_);
        if (result < 0) {
            counters.Failed(-result);
        }
    }

    void Completed(std::vector<Connection>& connections, const io_uring_cqe& completion,
                   Counters& counters) {
        const size_t index = io_uring_cqe_get_data64(&completion);
        // A zerocopy notification is only counted; inFlight and sent are settled by the send's own
        // completion.
        if ((completion.flags & IORING_CQE_F_NOTIF) != 0) {
            ++counters.zcSends;
            if ((completion.res & kNotifUsageZcCopied) != 0) {
                ++counters.zcCopied;
            }
            return;
        }
        Connection& connection = connections[index];
        connection.inFlight = false;
        // res is -errno on failure, for example -EAGAIN when the socket was full under
        // MSG_DONTWAIT.
        if (completion.res < 0) {
            counters.Failed(-completion.res);
        } else {
            counters.Wrote(connection, static_cast<size_t>(completion.res), asked_[index]);
        }
    }

    bool zerocopy_;
    bool ready_ = false;
    io_uring ring_{};
    // Per listener, read by the kernel until the send completes.
    std::vector<iovec> iovecs_;
    std::vector<msghdr> messages_;
    std::vector<size_t> asked_;
};
#endif

}  // namespace

// Fields are name, sendBuffer, noDelay and zerocopy. The writev variants differ only in send
// buffer size or Nagle, and only the zerocopy method asks for SO_ZEROCOPY on its sockets.
std::vector<Method> KnownMethods() {
    std::vector<Method> methods = {
        {"writev", kServerSendBuffer, true, false},
        {"writev-256k", 256 * 1024, true, false},
        {"writev-1m", 1024 * 1024, true, false},
        {"writev-nagle", kServerSendBuffer, false, false},
        {"zerocopy", kServerSendBuffer, true, true},
    };
#ifdef BRIVANTA_HAVE_LIBURING
    methods.push_back({"uring", kServerSendBuffer, true, false});
    methods.push_back({"uring-zc", kServerSendBuffer, true, false});
#endif
    return methods;
}

std::unique_ptr<Sender> MakeSender(const Method& method, size_t connectionCount) {
    // rfind at position 0 is a prefix test, so all four writev variants share WritevSender. Any
    // other name that is not zerocopy reaches the io_uring branch, where only uring-zc turns
    // zerocopy on.
    if (method.name.rfind("writev", 0) == 0) {
        return std::make_unique<WritevSender>();
    }
    if (method.name == "zerocopy") {
        return std::make_unique<ZerocopySender>();
    }
#ifdef BRIVANTA_HAVE_LIBURING
    auto sender = std::make_unique<UringSender>(connectionCount, method.name == "uring-zc");
    // Init returns a negative errno, hence strerror(-result); the caller gets nullptr.
    if (const int result = sender->Init(connectionCount); result != 0) {
        std::fprintf(stderr, "io_uring_queue_init: %s\n", std::strerror(-result));
        return nullptr;
    }
    return sender;
#else
    (void)connectionCount;
    // Without liburing, only the writev and zerocopy names yield a sender.
    return nullptr;
#endif
}

}  // namespace brivanta::bench
