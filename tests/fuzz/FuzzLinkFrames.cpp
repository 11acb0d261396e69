// Fuzz target: any bytes as what a control program sends a program's local
// link, over a real Unix-domain connection to a running listener; the same
// bytes also go through the greeting decoder a control program uses.

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "link/LinkClient.h"
#include "link/LinkFrame.h"
#include "link/LinkListener.h"

namespace {

using namespace brivanta;

const std::string& SocketPath() {
    static link::TLinkListener listener(link::TLinkListener::Events{[](link::TFrame) {}, {}});
    static const std::string path = [] {
        char folder[] = "/tmp/brivanta-fuzz-XXXXXX";
        if (mkdtemp(folder) == nullptr) {
            std::abort();
        }
        const std::string socket = std::string(folder) + "/fuzz.sock";
        std::string error;
        if (listener.Start(socket, 1, {link::TProgramKind::Server, true, 7, 1, "f.ini"}, error) !=
            0) {
            std::abort();
        }
        return socket;
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    link::DecodeGreeting({data, size});
    link::TLinkClient peer;
    if (peer.Connect(SocketPath(), 5000) != 0) {
        std::abort();
    }
    // Raw bytes on the client's connection: the listener parses them, then
    // sees the end of the input and closes, whatever it made of them.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    SocketPath().copy(address.sun_path, sizeof(address.sun_path) - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        std::abort();
    }
    const timeval patience{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
    size_t written = 0;
    while (written < size) {
        const ssize_t sent = send(fd, data + written, size - written, MSG_NOSIGNAL);
        if (sent <= 0) {
            break;  // the listener closed on a bad frame
        }
        written += static_cast<size_t>(sent);
    }
    shutdown(fd, SHUT_WR);
    char answer[4096];
    ssize_t got = 0;
    while ((got = recv(fd, answer, sizeof answer, 0)) > 0) {
    }
    const bool timedOut = got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    close(fd);
    // A reset is a close too: the listener closes on a bad frame while more
    // of the input may still be unread.
    if (timedOut) {
        std::abort();  // the listener kept the connection open
    }
    // The listener still serves others.
    if (peer.SendCommand(link::LINK_CONTROL, link::LINK_PROBE, false) != 0) {
        std::abort();
    }
    return 0;
}
