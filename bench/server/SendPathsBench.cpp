// Cost of the kernel's write paths for the server's fan-out, on loopback: one
// sender thread writes a 128 kbit/s stream (a 12-byte header and a 420-byte
// payload every 26 ms) to N TCP connections in rounds of K blocks; a child
// process reads every connection with one epoll thread. Per case it prints
// the sender thread's CPU and the reader's, in ms per second of stream sent
// (real time below 1: the sender could not keep up and sent less), the
// machine's softirq and busy time a wall second, what the writes returned and
// the memory.
//
//   bench_send_paths [--seconds S] [--warmup S] [--n 2048,10000] [--k 1,10]
//                    [--methods writev,zerocopy,...] [--repeats R]
//
// Methods:
//   writev        the server's way: one writev of every due block per
//                 listener, SO_SNDBUF 64 000 bytes (4 s), TCP_NODELAY
//   writev-256k   the same with SO_SNDBUF 256 KiB
//   writev-1m     the same with SO_SNDBUF 1 MiB
//   writev-nagle  the same without TCP_NODELAY
//   zerocopy      sendmsg with MSG_ZEROCOPY; completions reaped from the
//                 socket's error queue when epoll reports EPOLLERR
//   uring         one io_uring submission a round of every listener's sendmsg
//   uring-zc      the same with SENDMSG_ZC, notifications reaped from the ring
//
// The uring methods are there when the build found liburing.
//
// The cases run interleaved, so that a neighbour's load falls on all of them
// alike: for each N and K, the baseline (writev) R times, each followed by a
// share of the other methods. Each case forks its own reader; the sender is
// this program's main thread and owns every sender-side socket and the ring.

#include <fcntl.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "ProcessSample.h"
#include "SendPathsSenders.h"

using namespace brivanta::bench;

namespace {

using SteadyClock = std::chrono::steady_clock;

SteadyClock::duration FromSeconds(double seconds) {
    return std::chrono::duration_cast<SteadyClock::duration>(
        std::chrono::duration<double>(seconds));
}

// --- The machine --------------------------------------------------------------

struct CpuTimes {
    double threadSeconds = 0;  // the calling thread, scheduler's precise time
    double userSeconds = 0;    // the calling thread, from getrusage
    double systemSeconds = 0;
    double softirqSeconds = 0;  // the whole machine, from /proc/stat
    double busySeconds = 0;     // the whole machine
};

double ToSeconds(const timeval& value) {
    return static_cast<double>(value.tv_sec) + static_cast<double>(value.tv_usec) / 1e6;
}

CpuTimes ThreadCpu() {
    CpuTimes times;
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    times.threadSeconds = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    times.userSeconds = ToSeconds(usage.ru_utime);
    times.systemSeconds = ToSeconds(usage.ru_stime);
    std::ifstream stat("/proc/stat");
    std::string cpu;
    std::array<double, 8> ticks{};  // user nice system idle iowait irq softirq steal
    stat >> cpu;
    for (auto& value : ticks) {
        stat >> value;
    }
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    times.softirqSeconds = ticks[6] / tick;
    times.busySeconds = (ticks[0] + ticks[1] + ticks[2] + ticks[5] + ticks[6] + ticks[7]) / tick;
    return times;
}

// What the kernel holds for the sender's sockets: the send queues (data not
// yet acknowledged, with the overhead of their buffers) and the option
// memory, where zerocopy keeps its completion records.
struct KernelMemory {
    uint64_t queuedBytes = 0;
    uint64_t optionBytes = 0;
};

KernelMemory SocketMemory(const std::vector<Connection>& connections) {
    KernelMemory memory;
    for (const auto& connection : connections) {
        std::array<uint32_t, SK_MEMINFO_VARS> info{};
        socklen_t length = sizeof info;
        if (getsockopt(connection.fd, SOL_SOCKET, SO_MEMINFO, info.data(), &length) == 0) {
            memory.queuedBytes += info[SK_MEMINFO_WMEM_QUEUED];
            memory.optionBytes += info[SK_MEMINFO_OPTMEM];
        }
    }
    return memory;
}

std::string LoadAverage() {
    std::ifstream load("/proc/loadavg");
    std::string one;
    load >> one;
    return one;
}

void RaiseFileLimit(size_t needed) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < needed) {
        limit.rlim_cur = std::min<rlim_t>(needed, limit.rlim_max);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

bool SetNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// --- The reader process -------------------------------------------------------

// What the reader measured between the parent's 'b' and 'e'.
struct ReaderFigures {
    double cpuSeconds = 0;
    uint64_t bytes = 0;
    long rssKb = 0;
};

double ProcessCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Connects N sockets to the port, says so on resultFd, then reads all of them
// with one epoll loop until the control pipe closes. Commands on controlFd:
// 'b' begins the window, 'e' ends it and sends ReaderFigures on resultFd.
int ReadAll(uint16_t port, size_t count, int controlFd, int resultFd) {
    RaiseFileLimit(count + 64);
    const int poller = epoll_create1(0);
    epoll_event event{EPOLLIN, {}};
    event.data.fd = controlFd;
    epoll_ctl(poller, EPOLL_CTL_ADD, controlFd, &event);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (size_t i = 0; i < count; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 ||
            connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            std::fprintf(stderr, "reader: connection %zu: %s\n", i, std::strerror(errno));
            return 1;
        }
        SetNonBlocking(fd);
        event.data.fd = fd;
        epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event);
    }
    const char ready = 'r';
    if (write(resultFd, &ready, 1) != 1) {
        return 1;
    }
    std::vector<char> buffer(65536);
    std::array<epoll_event, 1024> events{};
    uint64_t bytes = 0;
    ReaderFigures start;
    for (;;) {
        const int ready = epoll_wait(poller, events.data(), events.size(), -1);
        for (int i = 0; i < ready; ++i) {
            const int fd = events[static_cast<size_t>(i)].data.fd;
            if (fd == controlFd) {
                char command = 0;
                if (read(controlFd, &command, 1) != 1) {
                    return 0;
                }
                const ReaderFigures now{ProcessCpuSeconds(), bytes,
                                        brivanta::bench::Sample(getpid()).rssKb};
                if (command == 'b') {
                    start = now;
                } else {
                    const ReaderFigures window{now.cpuSeconds - start.cpuSeconds,
                                               now.bytes - start.bytes, now.rssKb};
                    if (write(resultFd, &window, sizeof window) != sizeof window) {
                        return 1;
                    }
                }
                continue;
            }
            for (;;) {
                const ssize_t got = read(fd, buffer.data(), buffer.size());
                if (got > 0) {
                    bytes += static_cast<uint64_t>(got);
                }
                if (got <= 0 || static_cast<size_t>(got) < buffer.size()) {
                    if (got == 0 || (got < 0 && errno != EAGAIN)) {
                        epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr);
                        close(fd);
                    }
                    break;
                }
            }
        }
    }
}

// --- One case -----------------------------------------------------------------

struct CaseSetup {
    Method method;
    size_t connections = 0;
    size_t blocksPerRound = 1;
    double warmUpSeconds = 2;
    double seconds = 10;
};

struct CaseResult {
    CaseSetup setup;
    bool ran = false;
    std::string load;
    CpuTimes sender;  // deltas over the window
    ReaderFigures reader;
    Counters counters;
    double wallSeconds = 0;        // the window's length
    double streamSeconds = 0;      // the stream sent in the window; less when behind
    KernelMemory socketMemoryMax;  // the largest of one sample a second
    long senderRssKb = 0;
    double delivered = 0;  // share of the bytes due that the reader got
};

// The sockets of one case: the accepted ends here, the connected ones in the
// reader process.
class Fixture {
  public:
    ~Fixture() {
        for (const auto& connection : connections) {
            // Reset rather than close: no TIME_WAIT left for the next case.
            const linger reset{1, 0};
            setsockopt(connection.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            close(connection.fd);
        }
        if (controlFd >= 0) {
            close(controlFd);
        }
        if (resultFd >= 0) {
            close(resultFd);
        }
        if (readerPid > 0) {
            waitpid(readerPid, nullptr, 0);
        }
    }

    bool Open(const CaseSetup& setup) {
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener < 0 ||
            bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener, 4096) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            std::fprintf(stderr, "listen: %s\n", std::strerror(errno));
            return false;
        }
        std::array<int, 2> control{};
        std::array<int, 2> result{};
        if (pipe(control.data()) != 0 || pipe(result.data()) != 0) {
            return false;
        }
        std::fflush(nullptr);
        readerPid = fork();
        if (readerPid == 0) {
            close(listener);
            close(control[1]);
            close(result[0]);
            _exit(ReadAll(ntohs(address.sin_port), setup.connections, control[0], result[1]));
        }
        close(control[0]);
        close(result[1]);
        controlFd = control[1];
        resultFd = result[0];
        while (connections.size() < setup.connections) {
            const int fd = accept(listener, nullptr, nullptr);
            if (fd < 0) {
                std::fprintf(stderr, "accept: %s\n", std::strerror(errno));
                close(listener);
                return false;
            }
            connections.push_back({fd});
        }
        close(listener);
        char ready = 0;
        if (read(resultFd, &ready, 1) != 1) {
            std::fprintf(stderr, "the reader did not connect\n");
            return false;
        }
        return Configure(setup.method);
    }

    bool Command(char command) { return write(controlFd, &command, 1) == 1; }
    bool ReadFigures(ReaderFigures& figures) {
        return read(resultFd, &figures, sizeof figures) == sizeof figures;
    }

    std::vector<Connection> connections;
    pid_t readerPid = -1;

  private:
    bool Configure(const Method& method) {
        const int noDelay = method.noDelay ? 1 : 0;
        const int zerocopy = 1;
        for (const auto& connection : connections) {
            if (!SetNonBlocking(connection.fd) ||
                setsockopt(connection.fd, SOL_SOCKET, SO_SNDBUF, &method.sendBuffer,
                           sizeof method.sendBuffer) != 0 ||
                setsockopt(connection.fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay) !=
                    0 ||
                (method.zerocopy && setsockopt(connection.fd, SOL_SOCKET, SO_ZEROCOPY, &zerocopy,
                                               sizeof zerocopy) != 0)) {
                std::fprintf(stderr, "socket options: %s\n", std::strerror(errno));
                return false;
            }
        }
        return true;
    }

    int controlFd = -1;
    int resultFd = -1;
};

CpuTimes Minus(const CpuTimes& end, const CpuTimes& start) {
    return {end.threadSeconds - start.threadSeconds, end.userSeconds - start.userSeconds,
            end.systemSeconds - start.systemSeconds, end.softirqSeconds - start.softirqSeconds,
            end.busySeconds - start.busySeconds};
}

// Sends the stream for warm-up and window on this thread, the way the
// server's reactor does: write a round, then wait on epoll for the next one,
// handling what the sockets report (EPOLLERR: a zerocopy completion).
CaseResult RunCase(const CaseSetup& setup) {
    CaseResult result;
    result.setup = setup;
    result.load = LoadAverage();
    Fixture fixture;
    if (!fixture.Open(setup)) {
        return result;
    }
    auto sender = MakeSender(setup.method, setup.connections);
    if (!sender) {
        return result;
    }
    auto& connections = fixture.connections;
    const int poller = epoll_create1(0);
    for (size_t index = 0; index < connections.size(); ++index) {
        epoll_event event{0, {}};  // EPOLLERR and EPOLLHUP are always reported
        event.data.u64 = index;
        epoll_ctl(poller, EPOLL_CTL_ADD, connections[index].fd, &event);
    }

    StreamRing ring;
    Counters counters;
    std::array<epoll_event, 1024> events{};
    // Reports from the sockets and the ring, waiting up to the given time.
    const auto handleEvents = [&](int waitMs) {
        const int ready = epoll_wait(poller, events.data(), events.size(), waitMs);
        for (int i = 0; i < ready; ++i) {
            Connection& connection = connections[events[static_cast<size_t>(i)].data.u64];
            if (!sender->SocketError(connection, counters)) {
                epoll_ctl(poller, EPOLL_CTL_DEL, connection.fd, nullptr);
            }
        }
        sender->Reap(connections, counters);
    };
    const auto round = kBlockInterval * static_cast<int>(setup.blocksPerRound);
    const auto begin = SteadyClock::now();
    const auto windowStart = begin + FromSeconds(setup.warmUpSeconds);
    const auto end = windowStart + FromSeconds(setup.seconds);
    auto nextRound = begin;
    auto nextMemorySample = windowStart;
    bool inWindow = false;
    CpuTimes cpuAtStart;
    uint64_t endOffsetAtStart = 0;
    SteadyClock::time_point windowOpened;
    double samplingSeconds = 0;
    // Wall-clock bound: a sender that cannot keep up produces less stream in
    // the window, and its CPU is divided by the stream it did send.
    for (auto now = begin; now < end; now = SteadyClock::now()) {
        // At least one look at the sockets a round, even when behind.
        handleEvents(0);
        for (now = SteadyClock::now(); now < nextRound; now = SteadyClock::now()) {
            handleEvents(static_cast<int>(
                std::chrono::ceil<std::chrono::milliseconds>(nextRound - now).count()));
        }
        if (!inWindow && now >= windowStart) {
            inWindow = true;
            fixture.Command('b');
            cpuAtStart = ThreadCpu();
            counters = {};
            endOffsetAtStart = ring.EndOffset();
            windowOpened = now;
        }
        for (size_t block = 0; block < setup.blocksPerRound; ++block) {
            ring.Produce();
        }
        for (auto& connection : connections) {
            if (connection.sent < ring.OldestOffset() && !connection.inFlight) {
                ++counters.lagged;
                connection.sent = ring.EndOffset() - setup.blocksPerRound * kBlockBytes;
            }
        }
        sender->WriteRound(connections, ring, counters);
        if (inWindow && SteadyClock::now() >= nextMemorySample) {
            // Sampled right after a round, when the queues are at their
            // longest; the sampling's CPU is not the sender's.
            const double before = ThreadCpu().threadSeconds;
            const KernelMemory memory = SocketMemory(connections);
            auto& largest = result.socketMemoryMax;
            largest.queuedBytes = std::max(largest.queuedBytes, memory.queuedBytes);
            largest.optionBytes = std::max(largest.optionBytes, memory.optionBytes);
            samplingSeconds += ThreadCpu().threadSeconds - before;
            nextMemorySample += std::chrono::seconds(1);
        }
        nextRound += round;
    }
    result.sender = Minus(ThreadCpu(), cpuAtStart);
    result.sender.threadSeconds -= samplingSeconds;
    result.wallSeconds = std::chrono::duration<double>(SteadyClock::now() - windowOpened).count();
    const uint64_t streamBytes = ring.EndOffset() - endOffsetAtStart;
    result.streamSeconds = static_cast<double>(streamBytes / kBlockBytes) *
                           std::chrono::duration<double>(kBlockInterval).count();
    fixture.Command('e');
    result.ran = fixture.ReadFigures(result.reader);
    result.counters = counters;
    result.senderRssKb = brivanta::bench::Sample(getpid()).rssKb;
    const double dueBytes = static_cast<double>(streamBytes * connections.size());
    result.delivered = static_cast<double>(result.reader.bytes) / dueBytes;
    close(poller);
    return result;
}

// ms of CPU per second of stream sent.
double PerSecondMs(double seconds, const CaseResult& result) {
    return seconds * 1000.0 / result.streamSeconds;
}

void PrintCase(const CaseResult& result) {
    const auto& setup = result.setup;
    if (!result.ran) {
        std::printf("method=%s n=%zu k=%zu failed\n", setup.method.name.c_str(), setup.connections,
                    setup.blocksPerRound);
        std::fflush(stdout);
        return;
    }
    const auto& c = result.counters;
    std::printf(
        "method=%s n=%zu k=%zu load=%s realtime=%.2f sender_ms_per_s=%.1f user=%.1f sys=%.1f "
        "reader_ms_per_s=%.1f softirq_ms_per_s=%.1f machine_busy_ms_per_s=%.1f "
        "writes_per_s=%.0f submits=%llu full=%llu partial=%llu lagged=%llu errors=%llu "
        "last_error=%s zc_done=%llu zc_copied=%llu errqueue_reads=%llu delivered=%.4f "
        "send_queues_kib_max=%llu optmem_kib_max=%llu sender_rss_kib=%ld reader_rss_kib=%ld\n",
        setup.method.name.c_str(), setup.connections, setup.blocksPerRound, result.load.c_str(),
        result.streamSeconds / result.wallSeconds, PerSecondMs(result.sender.threadSeconds, result),
        PerSecondMs(result.sender.userSeconds, result),
        PerSecondMs(result.sender.systemSeconds, result),
        PerSecondMs(result.reader.cpuSeconds, result),
        result.sender.softirqSeconds * 1000.0 / result.wallSeconds,
        result.sender.busySeconds * 1000.0 / result.wallSeconds,
        static_cast<double>(c.writes) / result.wallSeconds,
        static_cast<unsigned long long>(c.submits), static_cast<unsigned long long>(c.full),
        static_cast<unsigned long long>(c.partial), static_cast<unsigned long long>(c.lagged),
        static_cast<unsigned long long>(c.errors), c.lastErrno ? std::strerror(c.lastErrno) : "-",
        static_cast<unsigned long long>(c.zcSends), static_cast<unsigned long long>(c.zcCopied),
        static_cast<unsigned long long>(c.errqueueReads), result.delivered,
        static_cast<unsigned long long>(result.socketMemoryMax.queuedBytes / 1024),
        static_cast<unsigned long long>(result.socketMemoryMax.optionBytes / 1024),
        result.senderRssKb, result.reader.rssKb);
    std::fflush(stdout);
}

// The summary: per N, K and method the median of the sender's and the
// reader's ms per second of stream, with the range over the repeats.
void PrintSummary(const std::vector<CaseResult>& results) {
    std::map<std::tuple<size_t, size_t, std::string>, std::vector<const CaseResult*>> groups;
    std::vector<std::tuple<size_t, size_t, std::string>> order;
    for (const auto& result : results) {
        if (!result.ran) {
            continue;
        }
        const auto key = std::make_tuple(result.setup.connections, result.setup.blocksPerRound,
                                         result.setup.method.name);
        if (groups[key].empty()) {
            order.push_back(key);
        }
        groups[key].push_back(&result);
    }
    std::printf(
        "\n| N | K | method | runs | sender ms/s (median, range) | reader ms/s | real time "
        "| writes/s | full | delivered | send queues KiB "
        "|\n|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const auto& key : order) {
        auto cases = groups[key];
        const auto perSecond = [](const CaseResult* result) {
            return PerSecondMs(result->sender.threadSeconds, *result);
        };
        std::sort(cases.begin(), cases.end(), [&](const CaseResult* a, const CaseResult* b) {
            return perSecond(a) < perSecond(b);
        });
        const auto& median = *cases[cases.size() / 2];
        std::string range;
        if (cases.size() > 1) {
            std::ostringstream text;
            text.precision(0);
            text << std::fixed << " (" << perSecond(cases.front()) << "–" << perSecond(cases.back())
                 << ")";
            range = text.str();
        }
        std::printf("| %zu | %zu | %s | %zu | %.0f%s | %.0f | %.2f | %.0f | %llu | %.3f | %llu |\n",
                    std::get<0>(key), std::get<1>(key), std::get<2>(key).c_str(), cases.size(),
                    PerSecondMs(median.sender.threadSeconds, median), range.c_str(),
                    PerSecondMs(median.reader.cpuSeconds, median),
                    median.streamSeconds / median.wallSeconds,
                    static_cast<double>(median.counters.writes) / median.wallSeconds,
                    static_cast<unsigned long long>(median.counters.full), median.delivered,
                    static_cast<unsigned long long>(median.socketMemoryMax.queuedBytes / 1024));
    }
}

// --- Options ------------------------------------------------------------------

std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> items;
    std::istringstream stream(text);
    for (std::string item; std::getline(stream, item, ',');) {
        if (!item.empty()) {
            items.push_back(item);
        }
    }
    return items;
}

struct Options {
    double seconds = 10;
    double warmUpSeconds = 2;
    std::vector<size_t> connectionCounts = {2048, 10000};
    std::vector<size_t> roundSizes = {1, 10};
    std::vector<Method> methods = KnownMethods();
    size_t repeats = 3;
};

bool ParseSizes(const std::string& text, std::vector<size_t>& sizes) {
    sizes.clear();
    for (const auto& item : SplitList(text)) {
        char* rest = nullptr;
        const unsigned long value = std::strtoul(item.c_str(), &rest, 10);
        if (*rest != '\0' || value == 0) {
            return false;
        }
        sizes.push_back(value);
    }
    return !sizes.empty();
}

bool ParseMethods(const std::string& text, std::vector<Method>& methods) {
    const auto known = KnownMethods();
    methods.clear();
    for (const auto& name : SplitList(text)) {
        const auto found = std::find_if(known.begin(), known.end(),
                                        [&](const Method& method) { return method.name == name; });
        if (found == known.end()) {
            std::fprintf(stderr, "unknown method %s\n", name.c_str());
            return false;
        }
        methods.push_back(*found);
    }
    return !methods.empty();
}

bool ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--seconds") {
            options.seconds = std::atof(value.c_str());
        } else if (name == "--warmup") {
            options.warmUpSeconds = std::atof(value.c_str());
        } else if (name == "--n") {
            if (!ParseSizes(value, options.connectionCounts)) {
                return false;
            }
        } else if (name == "--k") {
            if (!ParseSizes(value, options.roundSizes)) {
                return false;
            }
        } else if (name == "--methods") {
            if (!ParseMethods(value, options.methods)) {
                return false;
            }
        } else if (name == "--repeats") {
            options.repeats = std::strtoul(value.c_str(), nullptr, 10);
        } else {
            return false;
        }
    }
    const bool paired = argc % 2 == 1;
    return paired && options.seconds > 0 && options.warmUpSeconds >= 0 && options.repeats > 0 &&
           options.methods.front().name == "writev";
}

// The baseline R times, each followed by its share of the other methods.
std::vector<Method> InterleavedOrder(const Options& options) {
    std::vector<std::vector<Method>> shares(options.repeats);
    for (size_t i = 1; i < options.methods.size(); ++i) {
        shares[(i - 1) % options.repeats].push_back(options.methods[i]);
    }
    std::vector<Method> order;
    for (const auto& share : shares) {
        order.push_back(options.methods.front());
        order.insert(order.end(), share.begin(), share.end());
    }
    return order;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: bench_send_paths [--seconds S] [--warmup S] [--n N,...] [--k K,...] "
                     "[--methods writev,...] [--repeats R]\n(the methods start with writev, the "
                     "baseline)\n");
        return 2;
    }
    const size_t largest =
        *std::max_element(options.connectionCounts.begin(), options.connectionCounts.end());
    RaiseFileLimit(largest + 64);
    std::vector<CaseResult> results;
    for (const size_t connections : options.connectionCounts) {
        for (const size_t blocksPerRound : options.roundSizes) {
            for (const auto& method : InterleavedOrder(options)) {
                results.push_back(RunCase(
                    {method, connections, blocksPerRound, options.warmUpSeconds, options.seconds}));
                PrintCase(results.back());
            }
        }
    }
    PrintSummary(results);
    return 0;
}
