// Server cost of N listeners on loopback: the server runs in a child process
// (the stream sender's loop thread, a feeder appending one 371-byte block
// every 23.2 ms, as a 128 kbit/s stream at 44.1 kHz), the listeners in this one.
// Reports the server's CPU time per second of stream and its memory.
//
//   bench_stream_listeners [seconds] [N ...]     (default: 5 100 1000)

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ProcessSample.h"
#include "client/stream/StreamLogin.h"
#include "common/Clock.h"
#include "common/ResourceLimits.h"
#include "server/net/ListenerRegistry.h"
#include "server/outputs/NetPorts.h"
#include "server/stream/StreamQueue.h"

namespace {

using namespace brivanta;
using bench::ProcessSample;
using bench::Sample;
using SteadyClock = std::chrono::steady_clock;

// Measure derives each listener's expected rate from these two values: (kBlockBytes +
// kBlockHeaderSize) bytes every 23.22 ms.
constexpr auto kBlockInterval = std::chrono::microseconds(23220);
constexpr size_t kBlockBytes = 371;
// Bytes arriving during this time are drained but not measured, so login and the first burst do
// not count.
constexpr auto kWarmUp = std::chrono::seconds(1);

// The server process: runs until the control pipe closes.
[[noreturn]] void RunServer(int listeners, int readyFd, int controlFd) {
    common::TSystemClock clock;
    server::TStreamQueue queue;
    server::TListenerRegistry registry(clock);
    // The slot count leaves 16 spare beyond the listeners being measured.
    registry.SetSlotCount(listeners + 16);
    queue.SetStreamParams({common::TWaveFormatEx{85, 2, 44100, 16000, 1, 0, 12},
                           "MPEG Layer-3 Codec", "128 kBit/s, 44,100 Hz, Stereo"});
    server::TNetPorts server(queue, registry, {});
    uint16_t port = 0;
    // Port 0 lets the system choose a port. If Start fails, port stays 0, which the parent reads
    // as "server did not start".
    if (server.Start("127.0.0.1", 0, listeners + 16) == 0) {
        port = server.LocalPort();
    }
    // The chosen port reaches the parent through the ready pipe.
    [[maybe_unused]] auto written = write(readyFd, &port, sizeof(port));

    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        const std::vector<uint8_t> block(kBlockBytes, 0x5A);
        // sleep_until on an accumulating target keeps the average pace: a late wakeup is followed
        // by shorter sleeps rather than drift.
        auto next = SteadyClock::now();
        while (feeding) {
            queue.Append(block.data(), block.size(), protocol::btMusic);
            next += kBlockInterval;
            std::this_thread::sleep_until(next);
        }
    });
    pollfd control{controlFd, POLLIN, 0};
    // poll returns 0 on each 40 ms timeout. Once the parent closes the control pipe's write end,
    // poll reports the hang-up and the loop ends.
    while (poll(&control, 1, 40) == 0) {  // the 40 ms work tick
        registry.UpdateNow();
        registry.Sweep();
    }
    feeding = false;
    feeder.join();
    server.Stop();
    // _exit skips atexit handlers and the stdio buffers inherited at fork, so nothing the parent
    // buffered is written twice.
    _exit(0);
}

// Logs in `count` listeners, each from its own loopback address.
std::vector<common::TTcpSocket> ConnectListeners(int count, uint16_t port) {
    std::vector<common::TTcpSocket> sockets;
    for (int i = 0; i < count; ++i) {
        // Each listener gets its own source address: 250 per third octet, with the last octet
        // running from 1 to 250; for example, i = 260 gives 127.1.1.11.
        const std::string local =
            "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        common::TTcpSocket socket;
        client::TServerAnnouncement announcement;
        // Failed connects and logins are skipped, so the result may be shorter than count; Measure
        // prints both numbers.
        if (socket.Connect("127.0.0.1", port, 2000, local) != 0) {
            std::fprintf(stderr, "listener %d: connect failed\n", i);
            continue;
        }
        socket.SetReadTimeout(2000);
        if (!client::ReadServerAnnouncement(socket, announcement).ok ||
            !client::WriteClientAnswer(socket, "", {3000, protocol::kSeqNewest}, true).ok) {
            std::fprintf(stderr, "listener %d: login failed\n", i);
            continue;
        }
        // Non-blocking, so Drain's read loop stops at EAGAIN instead of waiting.
        fcntl(socket.Fd(), F_SETFL, fcntl(socket.Fd(), F_GETFL) | O_NONBLOCK);
        sockets.push_back(std::move(socket));
    }
    return sockets;
}

// Reads everything that arrives on the sockets until the deadline.
uint64_t Drain(const std::vector<common::TTcpSocket>& sockets, SteadyClock::time_point until) {
    const int epoll = epoll_create1(0);
    for (size_t i = 0; i < sockets.size(); ++i) {
        epoll_event event{};
        event.events = EPOLLIN;
        // The event carries the socket's index in the vector, not its descriptor.
        event.data.u64 = i;
        epoll_ctl(epoll, EPOLL_CTL_ADD, sockets[i].Fd(), &event);
    }
    uint64_t bytes = 0;
    std::vector<epoll_event> events(256);
    std::vector<uint8_t> buffer(1 << 16);
    while (SteadyClock::now() < until) {
        // The 20 ms timeout lets the deadline be checked even when nothing arrives.
        const int ready = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 20);
        for (int i = 0; i < ready; ++i) {
            const int fd = sockets[events[i].data.u64].Fd();
            ssize_t got = 0;
            // Reads until the socket is empty (-1 with EAGAIN) or closed (0).
            while ((got = read(fd, buffer.data(), buffer.size())) > 0) {
                bytes += static_cast<uint64_t>(got);
            }
        }
    }
    close(epoll);
    return bytes;
}

void Measure(int listeners, int seconds) {
    int ready[2];
    int control[2];
    if (pipe(ready) != 0 || pipe(control) != 0) {
        std::perror("pipe");
        return;
    }
    // The child never returns because RunServer exits. If fork fails, the parent's read on ready
    // returns 0, since no write end stays open, and it reports that the server did not start.
    const pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        close(control[1]);
        RunServer(listeners, ready[1], control[0]);
    }
    close(ready[1]);
    close(control[0]);
    uint16_t port = 0;
    if (read(ready[0], &port, sizeof(port)) != sizeof(port) || port == 0) {
        std::fprintf(stderr, "server did not start\n");
        return;
    }
    const auto sockets = ConnectListeners(listeners, port);
    Drain(sockets, SteadyClock::now() + kWarmUp);
    // CPU and memory are sampled from the server child only, around the measured window.
    const ProcessSample before = Sample(child);
    const auto start = SteadyClock::now();
    const uint64_t bytes = Drain(sockets, start + std::chrono::seconds(seconds));
    const double wall = std::chrono::duration<double>(SteadyClock::now() - start).count();
    const ProcessSample after = Sample(child);
    // Closing the control pipe ends the server's loop; waitpid then collects the child.
    close(control[1]);
    close(ready[0]);
    waitpid(child, nullptr, 0);

    // Expected bytes per second for one listener.
    const double expectedPerListener =
        static_cast<double>(kBlockBytes + protocol::kBlockHeaderSize) /
        std::chrono::duration<double>(kBlockInterval).count();
    // CPU ms per second is divided by the requested listeners, while the received percentage is
    // bytes per second per logged-in socket relative to the expected rate.
    std::printf("%6d %9zu %12.1f %9.2f %10.1f %10.1f %8ld %9.1f%%\n", listeners, sockets.size(),
                (after.cpuSeconds - before.cpuSeconds) / wall * 1000.0,
                (after.cpuSeconds - before.cpuSeconds) / wall * 1000.0 / listeners,
                static_cast<double>(after.rssKb) / 1024.0,
                static_cast<double>(after.peakRssKb) / 1024.0, after.threads,
                static_cast<double>(bytes) / wall / static_cast<double>(sockets.size()) /
                    expectedPerListener * 100.0);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    // atoi returns 0 for text that is not a number, and std::max turns both that and negative
    // values into 1.
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::vector<int> counts;
    for (int i = 2; i < argc; ++i) {
        counts.push_back(std::max(1, std::atoi(argv[i])));
    }
    if (counts.empty()) {
        counts = {100, 1000};
    }
    int most = 0;
    for (const int count : counts) {
        most = std::max(most, count);
    }
    // Each listener costs one descriptor here and one in the server process.
    common::RaiseDescriptorLimit(static_cast<uint64_t>(most) + 256);
    std::printf("listeners  logged  cpu ms/s  ms/s each  rss MiB  peak MiB  threads  received\n");
    for (const int count : counts) {
        Measure(count, seconds);
    }
    return 0;
}
