// Fuzz target: any bytes as what a client sends a server that has just
// announced its stream: hello, password and start record, read by the
// server's own login.

#include <cstddef>
#include <cstdint>

#include "FuzzSocket.h"
#include "common/TcpServer.h"
#include "server/NetContact.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace brivanta;
    static common::VirtualClock clock;
    const auto ignore = [](const std::string&) {};
    // A new sender for every input: a refused login bans the address, which
    // would send every later input down the refusal path.
    server::TNetSender sender(clock, ignore, ignore);
    sender.SetPassword("pw");
    sender.SetStreamParams(protocol::TStreamParams{common::MakePcmFormat(44100, 2, 16), "PCM",
                                                   "1411 kbit/s, 44100 Hz, Stereo, 16 bit"});
    sender.SetSlotCount(2);
    sender.SetHandshakeReadTimeout(1000);
    fuzz::FedSocket fed(data, size);
    common::TcpConnection connection(std::move(fed.reader), true, "127.0.0.1", 50000);
    bool restore = false;
    (void)sender.Login(connection, restore);
    return 0;
}
