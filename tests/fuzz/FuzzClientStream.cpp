// Fuzz target: any bytes as what a server sends a client: the announcement
// (hello, server time, stream parameters) read as the client reads it, then
// stream blocks until the stream ends.

#include <cstddef>
#include <cstdint>

#include "FuzzSocket.h"
#include "client/stream/StreamLogin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace brivanta;
    fuzz::FedSocket socket(data, size);
    client::TServerAnnouncement announcement;
    if (!client::ReadServerAnnouncement(socket.reader, announcement).ok) {
        return 0;
    }
    protocol::TBlockHeader header;
    protocol::Bytes payload;
    while (client::ReadStreamBlock(socket.reader, header, payload) == 0) {
        if (header.type == protocol::btMessage) {
            (void)client::ServerRefusalText(static_cast<uint8_t>(header.seq));
        }
    }
    return 0;
}
