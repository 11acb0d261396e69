// Handshake flood against a TLS stream port: RATE new connections per second,
// each from a source address of its own (127.4.0.1 on), that finish the TLS
// handshake and then never log in, for SECONDS. Beside them, once a second, a
// real login over TLS (from 127.9.0.x) that counts as in when its first
// audio block arrives within 5 s. Prints one line of key=value figures: the
// handshakes started and finished, the flood connections the server closed,
// the real logins tried and in with the slowest, and the server's CPU from
// /proc.
//
//   bench_handshake_flood PORT RATE SECONDS SERVER_PID FINGERPRINT
//
// Threads: the flood runs on main's epoll loop; the real logins on a thread
// of their own that shares only the atomic counters of RealLogins.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ProcessSample.h"
#include "TlsLogin.h"
#include "client/stream/StreamLogin.h"
#include "common/TcpSocket.h"
#include "protocol/AudioProtocol.h"

namespace {

using namespace brivanta;
using SteadyClock = std::chrono::steady_clock;

// Flood connections this side keeps open at most; the oldest is closed for a
// new one (the server drops its own oldest unfinished handshakes far sooner).
constexpr size_t kMaxOpenFlood = 4000;
constexpr auto kRealLoginLimit = std::chrono::seconds(5);

struct FloodConnection {
    int fd = -1;
    std::unique_ptr<common::TTlsSession> tls;  // made once the TCP connect is done
};

struct FloodCounts {
    uint64_t started = 0;
    uint64_t connectFailed = 0;
    uint64_t handshakes = 0;  // TLS handshakes finished
    uint64_t closedByServer = 0;
};

// The n-th source address of the flood: 127.4.0.1, 127.4.0.2, ... through
// 127.103.249.250, then again.
std::string FloodAddress(uint64_t n) {
    const uint64_t slot = n % (100 * 250 * 250);
    return "127." + std::to_string(4 + slot / 62500) + "." + std::to_string(slot / 250 % 250) +
           "." + std::to_string(slot % 250 + 1);
}

// A non-blocking connect from `local`; the socket, or -1.
int StartConnect(const std::string& local, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, local.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
        close(fd);
        return -1;
    }
    return fd;
}

// The real logins' results, written by their thread, read at the end.
struct RealLogins {
    std::atomic<int> tried{0};
    std::atomic<int> in{0};
    std::atomic<int64_t> slowestMs{0};
};

// One real login: TLS, the stream login, then blocks until the first audio
// block. True when it came within the limit.
bool RealLogin(uint16_t port, const std::string& local,
               const std::shared_ptr<const common::TTlsContext>& context) {
    const auto deadline = SteadyClock::now() + kRealLoginLimit;
    common::TTcpSocket socket;
    if (socket.Connect("127.0.0.1", port, 5000, local) != 0) {
        return false;
    }
    fcntl(socket.Fd(), F_SETFL, fcntl(socket.Fd(), F_GETFL) | O_NONBLOCK);
    const auto session = bench::TlsHandshake(context, socket.Fd(), deadline);
    protocol::Bytes received;
    if (!session || !bench::TlsStreamLogin(*session, socket.Fd(), deadline, received)) {
        return false;
    }
    uint8_t chunk[4096];
    for (;;) {
        protocol::TBlockHeader header;
        protocol::Bytes payload;
        bool headerComplete = false;
        const size_t taken = client::TakeStreamBlock(
            protocol::ByteView(received.data(), received.size()), header, payload, headerComplete);
        if (taken > 0) {
            if (header.type == protocol::btMessage) {
                return false;  // a refusal
            }
            return true;
        }
        size_t got = 0;
        if (session->Receive(chunk, sizeof chunk, got) != 0) {
            return false;
        }
        if (got == 0 && !bench::WaitReady(socket.Fd(), POLLIN, deadline)) {
            return false;
        }
        received.insert(received.end(), chunk, chunk + got);
    }
}

void RunRealLogins(uint16_t port, const std::shared_ptr<const common::TTlsContext>& context,
                   SteadyClock::time_point end, RealLogins& results) {
    for (int n = 0; SteadyClock::now() + kRealLoginLimit < end; ++n) {
        const auto start = SteadyClock::now();
        ++results.tried;
        if (RealLogin(port, "127.9.0." + std::to_string(n % 250 + 1), context)) {
            ++results.in;
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start)
                    .count();
            results.slowestMs = std::max<int64_t>(results.slowestMs, ms);
        }
        std::this_thread::sleep_until(start + std::chrono::seconds(1));
    }
}

// The flood's state per socket, on main's thread.
class Flood {
  public:
    Flood(uint16_t port, std::shared_ptr<const common::TTlsContext> context)
        : port_(port), context_(std::move(context)), epollFd_(epoll_create1(EPOLL_CLOEXEC)) {}
    ~Flood() {
        while (!order_.empty()) {
            Close(order_.front());
        }
        close(epollFd_);
    }

    void Start() {
        const int fd = StartConnect(FloodAddress(counts_.started++), port_);
        if (fd < 0) {
            ++counts_.connectFailed;
            return;
        }
        if (order_.size() >= kMaxOpenFlood) {
            Close(order_.front());
        }
        connections_[fd].fd = fd;
        order_.push_back(fd);
        epoll_event event{EPOLLIN | EPOLLOUT | EPOLLET, {.fd = fd}};
        epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event);
    }

    // Steps every connection that has news, waiting at most waitMs.
    void Pass(int waitMs) {
        epoll_event events[256];
        const int ready = epoll_wait(epollFd_, events, 256, waitMs);
        for (int k = 0; k < ready; ++k) {
            const auto found = connections_.find(events[k].data.fd);
            if (found != connections_.end()) {
                Step(found->second);
            }
        }
    }

    const FloodCounts& Counts() const { return counts_; }

  private:
    void Step(FloodConnection& connection) {
        const int fd = connection.fd;
        if (!connection.tls) {
            int error = 0;
            socklen_t size = sizeof error;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
            if (error != 0) {
                ++counts_.connectFailed;
                Close(fd);
                return;
            }
            connection.tls = common::TTlsSession::Connect(context_, fd, "127.0.0.1");
        }
        if (!connection.tls->Established()) {
            const auto progress = connection.tls->Handshake();
            if (progress == common::TTlsSession::Progress::kPending) {
                return;
            }
            if (progress == common::TTlsSession::Progress::kFailed) {
                ++counts_.closedByServer;
                Close(fd);
                return;
            }
            ++counts_.handshakes;
        }
        // Established: never logs in, reads only to see the server close it.
        uint8_t chunk[4096];
        for (;;) {
            size_t got = 0;
            if (connection.tls->Receive(chunk, sizeof chunk, got) != 0) {
                ++counts_.closedByServer;
                Close(fd);
                return;
            }
            if (got == 0) {
                return;
            }
        }
    }

    void Close(int fd) {
        connections_.erase(fd);
        order_.erase(std::find(order_.begin(), order_.end(), fd));
        close(fd);
    }

    uint16_t port_;
    std::shared_ptr<const common::TTlsContext> context_;
    int epollFd_;
    std::unordered_map<int, FloodConnection> connections_;
    std::deque<int> order_;  // oldest first
    FloodCounts counts_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s PORT RATE SECONDS SERVER_PID FINGERPRINT\n", argv[0]);
        return 2;
    }
    const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
    const double rate = std::atof(argv[2]);
    const double seconds = std::atof(argv[3]);
    const long serverPid = std::atol(argv[4]);
    const auto context = bench::PinnedClientContext(argv[5]);

    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, kMaxOpenFlood + 256);
    setrlimit(RLIMIT_NOFILE, &limit);

    const auto start = SteadyClock::now();
    const auto end = start + std::chrono::duration_cast<SteadyClock::duration>(
                                 std::chrono::duration<double>(seconds));
    RealLogins real;
    std::thread realThread([&] { RunRealLogins(port, context, end, real); });
    const bench::ProcessSample before = bench::Sample(serverPid);
    {
        Flood flood(port, context);
        for (auto now = start; now < end; now = SteadyClock::now()) {
            const auto due =
                static_cast<uint64_t>(std::chrono::duration<double>(now - start).count() * rate);
            while (flood.Counts().started < due) {
                flood.Start();
            }
            flood.Pass(1);
        }
        const bench::ProcessSample after = bench::Sample(serverPid);
        const double window = std::chrono::duration<double>(SteadyClock::now() - start).count();
        realThread.join();
        const FloodCounts& counts = flood.Counts();
        std::printf(
            "flood_started=%llu flood_per_second=%.0f connect_failed=%llu handshakes=%llu "
            "closed_by_server=%llu real_logins=%d real_in=%d real_slowest_ms=%lld "
            "cpu_cores=%.3f rss_mib=%.1f\n",
            static_cast<unsigned long long>(counts.started),
            static_cast<double>(counts.started) / window,
            static_cast<unsigned long long>(counts.connectFailed),
            static_cast<unsigned long long>(counts.handshakes),
            static_cast<unsigned long long>(counts.closedByServer), real.tried.load(),
            real.in.load(), static_cast<long long>(real.slowestMs.load()),
            (after.cpuSeconds - before.cpuSeconds) / window,
            static_cast<double>(after.rssKb) / 1024.0);
    }
    return 0;
}
