// Fuzz target: any bytes as what a LAN sender sends the server's external
// data input (password line, then packets), over a real loopback connection
// to a running receiver.

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "server/inputs/ExternalReceiver.h"

namespace {

using namespace brivanta;

server::TExternalReceiver& Receiver() {
    static server::TExternalReceiver receiver([](const uint8_t*, size_t, uint8_t) {},
                                              [](const std::string&) {});
    static const bool started = [] {
        receiver.SetPasswordTimeout(1000);
        server::TExternalReceiver::Config config;
        config.port = 0;
        config.password = "pw";
        config.bindAddress = "127.0.0.1";
        return receiver.Start(config) == 0;
    }();
    if (!started) {
        std::abort();
    }
    return receiver;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    server::TExternalReceiver& receiver = Receiver();
    common::TTcpSocket sender;
    if (sender.Connect("127.0.0.1", receiver.LocalPort(), 2000) != 0) {
        std::abort();
    }
    sender.SetReadTimeout(5000);
    sender.WriteAll(data, size);
    shutdown(sender.Fd(), SHUT_WR);
    // The receiver ends the connection once it reads the end of the input.
    uint8_t answer[256];
    while (sender.ReadExactly(answer, 1) == 0) {
    }
    while (receiver.ConnectionCount() > 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return 0;
}
