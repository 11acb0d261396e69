// How long a command waits for the client engine's loop, while the server
// does not answer the connect, while it hangs in its greeting, and while it
// streams: a task is posted every 5 ms and its wait until it runs is
// measured, and the loop reports the longest task it ran meanwhile (the
// longest a command can wait behind one task, apart from the scheduler's
// own delays). A loop that waited for the network would hold tasks for the
// whole connect or read time-out.
//
//   bench_client_loop_latency [seconds per case]     (default: 5)

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "audio/VirtualDevices.h"
#include "client/engine/BrivantaClient.h"
#include "client/report/ClientLink.h"
#include "common/EngineHost.h"
#include "protocol/AudioProtocol.h"
#include "server/net/ListenerRegistry.h"
#include "server/outputs/NetPorts.h"
#include "server/stream/StreamQueue.h"

namespace {

using namespace brivanta;
using SteadyClock = std::chrono::steady_clock;

int ListenOnLoopback(int backlog, uint16_t& port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd, backlog);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

// A server that accepts and sends the first bytes of its greeting, then
// nothing, for every connection until `done`.
void HangInGreeting(int listener, const std::atomic<bool>& done) {
    const auto greeting = protocol::EncodeServerAnnouncement(
        46000.5, {common::MakePcmFormat(44100, 2, 16), "PCM", "PCM"});
    std::vector<int> held;
    while (!done) {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) {
            break;
        }
        [[maybe_unused]] const auto sent = send(fd, greeting.data(), 7, MSG_NOSIGNAL);
        held.push_back(fd);
    }
    for (const int fd : held) {
        close(fd);
    }
}

struct Waits {
    std::vector<double> ms;
    double longestTaskMs = 0;
    double Percentile(double p) const { return ms[static_cast<size_t>(p * (ms.size() - 1))]; }
};

// Runs a client against the port for `seconds` and measures how long posted
// tasks wait.
Waits Measure(uint16_t port, int seconds) {
    common::TSystemClock clock;
    audio::TVirtualBackend devices(clock, audio::TVirtualDeviceConfig{});
    client::TNullClientLink link;
    client::TClientLog log(clock, {});
    common::TEngineHost host(clock);
    client::TSetting settings;
    client::ReadSettings("/nonexistent/BrivantaClient.ini", settings);
    settings.Device = "Virtual null output";
    settings.Port = port;
    settings.Mode = 1;
    settings.Buffer = 10;  // an attempt may wait 5 s for the server
    client::TBrivantaClient engine(
        host, client::TClientEnvironment{
                  clock, devices, link, log, audio::msacm::CreateCodecLayer(), "", {}, {}, {}});
    engine.Start(settings);
    host.StartThread();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // past the start-up
    host.Loop().TakeLongestTaskUs();
    Waits waits;
    const auto end = SteadyClock::now() + std::chrono::seconds(seconds);
    while (SteadyClock::now() < end) {
        const auto posted = SteadyClock::now();
        host.Call([&] {
            waits.ms.push_back(
                std::chrono::duration<double, std::milli>(SteadyClock::now() - posted).count());
            return 0;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    waits.longestTaskMs = static_cast<double>(host.Loop().TakeLongestTaskUs()) / 1000.0;
    host.StopThread([&] { engine.Close(); });
    std::sort(waits.ms.begin(), waits.ms.end());
    return waits;
}

void Report(const char* name, const Waits& waits) {
    std::printf(
        "%-28s %6zu tasks  wait: median %6.2f ms  p99 %6.2f ms  longest %7.2f ms"
        "  longest task %6.2f ms\n",
        name, waits.ms.size(), waits.Percentile(0.5), waits.Percentile(0.99), waits.ms.back(),
        waits.longestTaskMs);
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

    uint16_t unansweredPort = 0;
    const int unanswered = ListenOnLoopback(0, unansweredPort);
    std::vector<common::TTcpSocket> fillers(4);  // the queue full: connects stay unanswered
    for (auto& filler : fillers) {
        filler.Connect("127.0.0.1", unansweredPort, 100);
    }
    Report("server never answers", Measure(unansweredPort, seconds));
    close(unanswered);

    uint16_t hangingPort = 0;
    const int hanging = ListenOnLoopback(16, hangingPort);
    std::atomic<bool> done{false};
    std::thread hanger([&] { HangInGreeting(hanging, done); });
    Report("server hangs in greeting", Measure(hangingPort, seconds));
    done = true;
    shutdown(hanging, SHUT_RDWR);
    hanger.join();
    close(hanging);

    // A stream of 16-bit stereo PCM, one 25 ms block every 25 ms.
    common::TSystemClock clock;
    server::TStreamQueue queue;
    server::TListenerRegistry registry(clock);
    registry.SetSlotCount(4);
    queue.SetStreamParams({common::MakePcmFormat(44100, 2, 16), "PCM", "PCM"});
    server::TNetPorts server(queue, registry, {});
    if (server.Start("127.0.0.1", 0, 4) != 0) {
        std::fprintf(stderr, "the stream server did not start\n");
        return 1;
    }
    std::atomic<bool> streaming{true};
    std::thread feeder([&] {
        const std::vector<uint8_t> block(4410, 0);
        while (streaming) {
            queue.Append(block.data(), block.size(), protocol::btMusic);
            registry.UpdateNow();
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    });
    Report("server streams", Measure(server.LocalPort(), seconds));
    streaming = false;
    feeder.join();
    server.Stop();
    return 0;
}
