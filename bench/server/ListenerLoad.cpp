// Listener load generator for the fan-out benchmark: N listeners from source
// addresses 127.3.x.y, all read by one epoll thread, against a Brivanta
// stream server (protocol login, numbered blocks; over TLS 1.3 with the
// server's certificate pinned by its fingerprint) or an HTTP mount (GET; an
// Icecast mount or Brivanta's own HTTP port). After a warm-up it measures for
// SECONDS and prints one line of key=value figures, among them the server's
// CPU and memory from /proc.
//
//   bench_listener_load brivanta|icecast|http PORT N SECONDS SERVER_PID [MOUNT]
//   bench_listener_load tls PORT N SECONDS SERVER_PID FINGERPRINT
//
// A stream listener announces a buffer of LISTENER_BUFFER_MS milliseconds
// at its login (default 3000; TLS listeners always 3000), from which the
// server spaces its write rounds.
//
// Per listener: dropped = the connection ended; starved = a gap of more than
// 2 s without a byte; in order (Brivanta) = every block numbered one after
// the other, none missing. The spread is how much later than at the first
// listener each block was complete at each other listener (Brivanta).
//
// HTTP listeners connect with at most kMaxWaiting of them connecting or
// unanswered, and the warm-up begins once all are answered: a server with a
// short listen queue, whose kernel drops the SYNs beyond it, then costs each
// of them a retransmit, not the whole run one retransmit after the other.

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ProcessSample.h"
#include "TlsLogin.h"
#include "client/stream/StreamLogin.h"
#include "common/TcpSocket.h"
#include "protocol/AudioProtocol.h"

namespace {

using namespace brivanta;
using bench::ProcessSample;
using bench::Sample;
using SteadyClock = std::chrono::steady_clock;

constexpr double kStarvedSeconds = 2.0;
constexpr double kWarmUpSeconds = 3.0;
// The spread histogram: 0.1 ms bins up to 2 s.
constexpr double kBinMs = 0.1;
constexpr size_t kBins = 20000;
// HTTP listeners connecting or waiting for their response header, at most.
// Icecast listens with a queue of 5 and answers a new listener only once it
// joined its mount, so more of them would only fill its queue.
constexpr int kMaxWaiting = 64;
// The connect phase gives up on HTTP listeners that got no answer for this long.
constexpr double kAnswerSeconds = 30.0;

double Seconds(SteadyClock::time_point from, SteadyClock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

struct Listener {
    common::TTcpSocket socket;
    std::unique_ptr<common::TTlsSession> tls;  // TLS mode: the session over socket
    protocol::Bytes pending;  // bytes of a block not complete yet, or the HTTP header
    bool headerDone = false;  // Icecast: the HTTP response header was read
    bool connecting = false;  // HTTP: the connect is under way
    bool dropped = false;
    bool inOrder = true;
    bool started = false;
    uint16_t expected = 0;
    uint64_t bytes = 0;   // within the window
    uint64_t blocks = 0;  // within the window
    SteadyClock::time_point lastByte;
    double longestGap = 0;
};

// The buffer a stream listener announces: LISTENER_BUFFER_MS, else 3 s.
uint16_t AnnouncedBufferMs() {
    const char* text = std::getenv("LISTENER_BUFFER_MS");
    const int ms = text != nullptr ? std::atoi(text) : 0;
    return static_cast<uint16_t>(ms > 0 && ms <= 65535 ? ms : 3000);
}

bool ConnectBrivanta(Listener& listener, uint16_t port, const std::string& local) {
    if (listener.socket.Connect("127.0.0.1", port, 5000, local) != 0) {
        return false;
    }
    listener.socket.SetReadTimeout(5000);
    client::TServerAnnouncement announcement;
    return client::ReadServerAnnouncement(listener.socket, announcement).ok &&
           client::WriteClientAnswer(listener.socket, "",
                                     {AnnouncedBufferMs(), protocol::kSeqNewest}, true)
               .ok;
}

bool ConnectTls(Listener& listener, uint16_t port, const std::string& local,
                const std::shared_ptr<const common::TTlsContext>& context) {
    if (listener.socket.Connect("127.0.0.1", port, 5000, local) != 0) {
        return false;
    }
    const int fd = listener.socket.Fd();
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    const auto deadline = SteadyClock::now() + std::chrono::seconds(5);
    listener.tls = bench::TlsHandshake(context, fd, deadline);
    return listener.tls && bench::TlsStreamLogin(*listener.tls, fd, deadline, listener.pending);
}

// Reads what the socket has, through TLS when the listener uses it: the
// plaintext byte count (0: nothing now), or -1 when the connection ended.
ssize_t ReadSome(Listener& listener, std::vector<uint8_t>& buffer) {
    if (!listener.tls) {
        const ssize_t got = read(listener.socket.Fd(), buffer.data(), buffer.size());
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
            return 0;
        }
        return got == 0 ? -1 : got;
    }
    size_t got = 0;
    if (listener.tls->Receive(buffer.data(), buffer.size(), got) != 0) {
        return -1;
    }
    return static_cast<ssize_t>(got);
}

// The GET of an HTTP listener, once connected.
bool RequestMount(Listener& listener, const std::string& mount) {
    const std::string request = "GET " + mount + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" +
                                "User-Agent: bench_listener_load\r\n\r\n";
    return listener.socket.WriteAll(request.data(), request.size()) == 0;
}

struct Spread {
    std::array<double, 65536> firstArrival{};  // seconds since start, per block number
    std::array<bool, 65536> seen{};
    std::vector<uint64_t> bins = std::vector<uint64_t>(kBins + 1, 0);
    uint64_t count = 0;
    double worstMs = 0;

    void Add(uint16_t seq, double at, bool counted) {
        if (!seen[seq]) {
            seen[seq] = true;
            firstArrival[seq] = at;
        }
        if (!counted) {
            return;
        }
        const double ms = (at - firstArrival[seq]) * 1000.0;
        worstMs = std::max(worstMs, ms);
        ++bins[std::min(kBins, static_cast<size_t>(ms / kBinMs))];
        ++count;
    }
    double PercentileMs(double fraction) const {
        const auto wanted = static_cast<uint64_t>(fraction * static_cast<double>(count));
        uint64_t sum = 0;
        for (size_t i = 0; i <= kBins; ++i) {
            sum += bins[i];
            if (sum > wanted) {
                return static_cast<double>(i + 1) * kBinMs;
            }
        }
        return worstMs;
    }
};

// Takes the complete blocks off the front of a Brivanta listener's bytes.
void ParseBlocks(Listener& listener, Spread& spread, double at, bool inWindow) {
    auto& bytes = listener.pending;
    size_t offset = 0;
    while (bytes.size() - offset >= protocol::kBlockHeaderSize) {
        const auto header = *protocol::DecodeBlockHeader(
            protocol::ByteView(bytes.data() + offset, protocol::kBlockHeaderSize));
        if (bytes.size() - offset < protocol::kBlockHeaderSize + header.length) {
            break;
        }
        offset += protocol::kBlockHeaderSize + header.length;
        if (header.type == protocol::btMessage) {
            continue;
        }
        if (listener.started && header.seq != listener.expected) {
            listener.inOrder = false;
        }
        listener.started = true;
        listener.expected = protocol::NextSeq(header.seq);
        listener.blocks += inWindow ? 1 : 0;
        spread.Add(header.seq, at, inWindow);
    }
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(offset));
}

void SkipHttpHeader(Listener& listener) {
    static const std::string end = "\r\n\r\n";
    const auto found =
        std::search(listener.pending.begin(), listener.pending.end(), end.begin(), end.end());
    if (found != listener.pending.end()) {
        listener.headerDone = true;
    }
    listener.pending.clear();  // the stream bytes themselves are only counted
}

}  // namespace

int main(int argc, char** argv) {
    const bool tls = argc > 1 && std::strcmp(argv[1], "tls") == 0;
    if (argc < (tls ? 7 : 6)) {
        std::fprintf(stderr,
                     "usage: %s brivanta|icecast|http PORT N SECONDS SERVER_PID [MOUNT]\n"
                     "       %s tls PORT N SECONDS SERVER_PID FINGERPRINT\n",
                     argv[0], argv[0]);
        return 2;
    }
    // An HTTP mount, whoever serves it; only the label in the output differs.
    const bool icecast = std::strcmp(argv[1], "icecast") == 0 || std::strcmp(argv[1], "http") == 0;
    const auto port = static_cast<uint16_t>(std::atoi(argv[2]));
    const int count = std::atoi(argv[3]);
    const double seconds = std::atof(argv[4]);
    const long serverPid = std::atol(argv[5]);
    const std::string mount = argc > 6 ? argv[6] : "/stream";
    const auto tlsContext = tls ? bench::PinnedClientContext(argv[6]) : nullptr;

    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(count) + 256);
    setrlimit(RLIMIT_NOFILE, &limit);

    std::vector<Listener> listeners(static_cast<size_t>(count));
    const auto localAddress = [](int i) {
        return common::TNetAddress(127, 3, static_cast<uint8_t>(i / 250),
                                   static_cast<uint8_t>(i % 250 + 1));
    };
    const int epollFd = epoll_create1(EPOLL_CLOEXEC);
    std::vector<epoll_event> events(512);
    std::vector<uint8_t> buffer(1 << 16);
    Spread spread;
    const auto start = SteadyClock::now();
    bool windowOpen = false;
    int connected = 0;
    int waiting = 0;  // HTTP listeners connecting or waiting for their response header
    auto answeredAt = SteadyClock::now();
    const auto answered = [&] {
        --waiting;
        answeredAt = SteadyClock::now();
    };
    const auto drop = [&](Listener& listener) {
        if (icecast && !listener.headerDone) {
            answered();
        }
        listener.dropped = true;
        epoll_ctl(epollFd, EPOLL_CTL_DEL, listener.socket.Fd(), nullptr);
        listener.socket.Close();
    };
    // An HTTP listener's connect ended: it sends its GET and reads from now on.
    const auto connectEnded = [&](Listener& listener, uint64_t index) {
        const int result = listener.socket.FinishConnect();
        if (result == EINPROGRESS) {
            return;
        }
        listener.connecting = false;
        if (result != 0 || !RequestMount(listener, mount)) {
            drop(listener);
            return;
        }
        epoll_event event{EPOLLIN, {.u64 = index}};
        epoll_ctl(epollFd, EPOLL_CTL_MOD, listener.socket.Fd(), &event);
        ++connected;
    };
    // Reads every socket that has data, waiting at most waitMs for one: the
    // number of sockets read (as many as events holds: there may be more).
    const auto readPass = [&](int waitMs) {
        const int ready =
            epoll_wait(epollFd, events.data(), static_cast<int>(events.size()), waitMs);
        const auto at = SteadyClock::now();
        for (int k = 0; k < ready; ++k) {
            auto& listener = listeners[events[k].data.u64];
            if (listener.connecting) {
                connectEnded(listener, events[k].data.u64);
                continue;
            }
            for (;;) {
                const ssize_t got = ReadSome(listener, buffer);
                if (got > 0) {
                    if (windowOpen) {
                        listener.bytes += static_cast<uint64_t>(got);
                        listener.longestGap =
                            std::max(listener.longestGap, Seconds(listener.lastByte, at));
                        listener.lastByte = at;
                    }
                    listener.pending.insert(listener.pending.end(), buffer.begin(),
                                            buffer.begin() + got);
                    if (icecast) {
                        if (!listener.headerDone) {
                            SkipHttpHeader(listener);
                            if (listener.headerDone) {
                                answered();
                            }
                        }
                        listener.pending.clear();
                    } else {
                        ParseBlocks(listener, spread, Seconds(start, at), windowOpen);
                    }
                    // A short read emptied the socket: the next read would only
                    // say so (epoll reports it again when more comes). A TLS
                    // session may hold bytes it read already, so it reads on.
                    if (!listener.tls && static_cast<size_t>(got) < buffer.size()) {
                        break;
                    }
                    continue;
                }
                if (got < 0) {
                    drop(listener);
                }
                break;
            }
        }
        return ready;
    };
    if (icecast) {
        const common::TNetEndpoint server{common::TNetAddress(127, 0, 0, 1), port};
        for (int next = 0; next < count || waiting > 0;) {
            if (Seconds(answeredAt, SteadyClock::now()) > kAnswerSeconds) {
                break;
            }
            for (; next < count && waiting < kMaxWaiting; ++next) {
                auto& listener = listeners[static_cast<size_t>(next)];
                const int result = listener.socket.StartConnect(server, localAddress(next));
                if (result != 0 && result != EINPROGRESS) {
                    listener.dropped = true;
                    listener.socket.Close();
                    continue;
                }
                listener.connecting = true;
                ++waiting;
                epoll_event event{EPOLLOUT, {.u64 = static_cast<uint64_t>(next)}};
                epoll_ctl(epollFd, EPOLL_CTL_ADD, listener.socket.Fd(), &event);
            }
            readPass(20);
        }
    }
    for (int i = 0; i < count && !icecast; ++i) {
        auto& listener = listeners[static_cast<size_t>(i)];
        const std::string local = localAddress(i).Text();
        const bool ok = tls ? ConnectTls(listener, port, local, tlsContext)
                            : ConnectBrivanta(listener, port, local);
        if (!ok) {
            listener.dropped = true;
            listener.socket.Close();
            continue;
        }
        fcntl(listener.socket.Fd(), F_SETFL, fcntl(listener.socket.Fd(), F_GETFL) | O_NONBLOCK);
        epoll_event event{EPOLLIN, {.u64 = static_cast<uint64_t>(i)}};
        epoll_ctl(epollFd, EPOLL_CTL_ADD, listener.socket.Fd(), &event);
        ++connected;
        // No server may see a listener fall behind while others connect; a TLS
        // login takes long enough to read everything after each.
        if (tls || i % 16 == 15) {
            while (readPass(0) == static_cast<int>(events.size())) {
            }
        }
    }

    const auto connectedAt = SteadyClock::now();
    const auto windowStart = connectedAt + std::chrono::duration_cast<SteadyClock::duration>(
                                               std::chrono::duration<double>(kWarmUpSeconds));
    const auto windowEnd = windowStart + std::chrono::duration_cast<SteadyClock::duration>(
                                             std::chrono::duration<double>(seconds));
    ProcessSample before;
    for (;;) {
        const auto now = SteadyClock::now();
        if (!windowOpen && now >= windowStart) {
            windowOpen = true;
            before = Sample(serverPid);
            for (auto& listener : listeners) {
                listener.lastByte = now;
            }
        }
        if (now >= windowEnd) {
            break;
        }
        readPass(20);
    }
    const auto end = SteadyClock::now();
    const ProcessSample after = Sample(serverPid);
    const double window = Seconds(windowStart, end);

    int dropped = 0;
    int starved = 0;
    int complete = 0;
    uint64_t bytes = 0;
    for (auto& listener : listeners) {
        listener.longestGap = std::max(listener.longestGap, Seconds(listener.lastByte, end));
        const bool wasStarved = !listener.dropped && listener.longestGap > kStarvedSeconds;
        dropped += listener.dropped ? 1 : 0;
        starved += wasStarved ? 1 : 0;
        bytes += listener.bytes;
        const bool gotStream =
            icecast ? listener.bytes > 0 : listener.blocks > 0 && listener.inOrder;
        complete += !listener.dropped && !wasStarved && gotStream ? 1 : 0;
    }
    std::printf(
        "server=%s listeners=%d connected=%d complete=%d starved=%d dropped=%d "
        "kbit_per_listener=%.1f cpu_cores=%.3f rss_mib=%.1f peak_rss_mib=%.1f threads=%ld "
        "connect_s=%.1f",
        argv[1], count, connected, complete, starved, dropped,
        static_cast<double>(bytes) * 8.0 / 1000.0 / window / std::max(1, connected),
        (after.cpuSeconds - before.cpuSeconds) / window, static_cast<double>(after.rssKb) / 1024.0,
        static_cast<double>(after.peakRssKb) / 1024.0, after.threads, Seconds(start, connectedAt));
    if (!icecast) {
        std::printf(" spread_p50_ms=%.1f spread_p99_ms=%.1f spread_max_ms=%.1f",
                    spread.PercentileMs(0.5), spread.PercentileMs(0.99), spread.worstMs);
    }
    std::printf("\n");
    close(epollFd);
    return 0;
}
