// Capture-to-play-out probe of playout_delay.sh. It is the external sender on
// the server's LAN port and, at the same time, the LAN receiver that the
// client forwards the stream's external data to: every 500 ms it sends a
// numbered item into the stream, which the server queues behind the audio
// being captured, and the client forwards the item when that audio is about
// to be heard (TExternalScheduler::kLeadMs early). So
//   delay = received - sent + kLeadMs,
// both read on this process's steady clock.
//
//   bench_playout_delay SERVER_EXT_PORT RECEIVER_PORT
//
// Runs until SIGINT or SIGTERM and prints, one line each and flushed at once:
//   sent SEQ UNIX_S              an item went to the server
//   heard SEQ UNIX_S DELAY_MS    the client forwarded it (UNIX_S: when it was sent)
// UNIX_S is wall-clock time, so that a script can cut the lines into phases.
//
// Threads: the main thread logs in on the server's LAN port and sends; the
// receiver thread accepts the client's connections and reads its frames. The
// send times are shared under `mutex`.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "client/external/ExternalScheduler.h"
#include "common/TcpSocket.h"
#include "protocol/AudioProtocol.h"

namespace {

using namespace brivanta;
using SteadyClock = std::chrono::steady_clock;

constexpr int kStepTimeoutMs = 5000;
constexpr auto kItemEvery = std::chrono::milliseconds(500);
// The block type of the items: a data block without a meaning of its own to
// the server (type 1 is text, which would become the stream's title).
constexpr uint8_t kItemType = 2;
constexpr size_t kMaxLineBytes = 4096;

volatile std::sig_atomic_t stopRequested = 0;
void RequestStop(int) {
    stopRequested = 1;
}

double UnixSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct SentItem {
    SteadyClock::time_point at;
    double unixSeconds = 0;
};

// What the two threads share.
struct Shared {
    std::mutex mutex;
    std::unordered_map<uint32_t, SentItem> sent;  // guarded by mutex
    int clientFd = -1;  // guarded by mutex: the client's connection, for the stop
    std::atomic<bool> stopping{false};
};

// The sender's side of the LAN port: greeting line, empty password line, and
// an empty answer line for admission.
bool LogInToServer(common::TTcpSocket& socket, uint16_t port) {
    if (const int error = socket.Connect("127.0.0.1", port, kStepTimeoutMs); error != 0) {
        std::fprintf(stderr, "LAN port %u: %s\n", port, common::SocketErrorText(error).c_str());
        return false;
    }
    std::string line;
    if (common::ReadLine(socket, line, kStepTimeoutMs, kMaxLineBytes) != 0 ||
        socket.WriteAll("\r\n", 2) != 0 ||
        common::ReadLine(socket, line, kStepTimeoutMs, kMaxLineBytes) != 0 || !line.empty()) {
        std::fprintf(stderr, "LAN port %u: login failed (%s)\n", port, line.c_str());
        return false;
    }
    return true;
}

// One packet: u16 length of type and payload, the type, the item's number.
int SendItem(common::TTcpSocket& socket, uint32_t seq) {
    protocol::Bytes packet;
    protocol::PutU16(packet, 5);
    packet.push_back(kItemType);
    protocol::PutU32(packet, seq);
    return socket.WriteAll(packet.data(), packet.size());
}

// Reads the client's frames (u16 payload length, type, payload) until the
// connection ends, printing each item with its delay.
void ReadItems(common::TTcpSocket& socket, Shared& shared) {
    for (;;) {
        uint8_t head[3];
        if (socket.ReadExactly(head, sizeof head) != 0) {
            return;
        }
        protocol::Bytes payload(protocol::GetU16(protocol::ByteView(head, 2), 0));
        if (socket.ReadExactly(payload.data(), payload.size()) != 0) {
            return;
        }
        const auto now = SteadyClock::now();
        if (head[2] != kItemType || payload.size() != 4) {
            continue;
        }
        const uint32_t seq = protocol::GetU32(protocol::ByteView(payload), 0);
        std::lock_guard lock(shared.mutex);
        const auto found = shared.sent.find(seq);
        if (found == shared.sent.end()) {
            continue;
        }
        const double delayMs =
            std::chrono::duration<double, std::milli>(now - found->second.at).count() +
            static_cast<double>(client::TExternalScheduler::kLeadMs);
        std::printf("heard %u %.3f %.1f\n", seq, found->second.unixSeconds, delayMs);
        std::fflush(stdout);
    }
}

// The receiver thread: one client connection at a time, each greeted, its
// password line taken (any) and admitted with an empty line.
void Receive(int listenFd, Shared& shared) {
    while (!shared.stopping) {
        pollfd waiting{listenFd, POLLIN, 0};
        if (poll(&waiting, 1, 200) <= 0) {
            continue;
        }
        const int fd = accept(listenFd, nullptr, nullptr);
        if (fd < 0) {
            continue;
        }
        common::TTcpSocket socket(fd);
        {
            std::lock_guard lock(shared.mutex);
            shared.clientFd = fd;
        }
        std::string password;
        if (socket.WriteAll("Brivanta\r\n", 10) == 0 &&
            common::ReadLine(socket, password, kStepTimeoutMs, kMaxLineBytes) == 0 &&
            socket.WriteAll("\r\n", 2) == 0) {
            ReadItems(socket, shared);
        }
        std::lock_guard lock(shared.mutex);
        shared.clientFd = -1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SERVER_EXT_PORT RECEIVER_PORT\n", argv[0]);
        return 2;
    }
    const auto serverPort = static_cast<uint16_t>(std::atoi(argv[1]));
    const auto receiverPort = static_cast<uint16_t>(std::atoi(argv[2]));
    std::signal(SIGINT, RequestStop);
    std::signal(SIGTERM, RequestStop);
    std::signal(SIGPIPE, SIG_IGN);

    int listenFd = -1;
    uint16_t boundPort = 0;
    if (const int error =
            common::OpenListener("127.0.0.1", receiverPort, false, listenFd, boundPort);
        error != 0) {
        std::fprintf(stderr, "receiver port %u: %s\n", receiverPort,
                     common::SocketErrorText(error).c_str());
        return 1;
    }
    Shared shared;
    std::thread receiver(Receive, listenFd, std::ref(shared));

    common::TTcpSocket server;
    int status = 0;
    if (LogInToServer(server, serverPort)) {
        auto next = SteadyClock::now();
        for (uint32_t seq = 0; !stopRequested; ++seq) {
            {
                std::lock_guard lock(shared.mutex);
                shared.sent[seq] = {SteadyClock::now(), UnixSeconds()};
                std::printf("sent %u %.3f\n", seq, shared.sent[seq].unixSeconds);
                std::fflush(stdout);
            }
            if (const int error = SendItem(server, seq); error != 0) {
                std::fprintf(stderr, "LAN port: %s\n", common::SocketErrorText(error).c_str());
                status = 1;
                break;
            }
            next += kItemEvery;
            std::this_thread::sleep_until(next);
        }
    } else {
        status = 1;
    }

    shared.stopping = true;
    {
        std::lock_guard lock(shared.mutex);
        if (shared.clientFd >= 0) {
            shutdown(shared.clientFd, SHUT_RDWR);
        }
    }
    receiver.join();
    close(listenFd);
    return status;
}
