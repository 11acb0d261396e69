#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/AudioProtocol.h"

// The bytes an origin server sends a relay, read as they arrive: its
// announcement at login, then the stream blocks. Pure: each call parses what
// has been received so far and never reads beyond it.
namespace brivanta::server {

struct OriginAnnouncement {
    enum class Read {
        NeedMore,     // not all of it has arrived yet
        Done,         // params holds the stream; consumed the bytes it took
        NotBrivanta,  // no Brivanta server's greeting, or another version
        Refused,      // the origin refuses this address for refusalTenths
        BadParams,    // the stream parameters do not read
    };
    Read read = Read::NeedMore;
    protocol::TStreamParams params;
    uint8_t refusalTenths = 0;
    size_t consumed = 0;
};

// Reads the greeting, the server time and the stream parameters from the
// front of the bytes received since the connection was made.
OriginAnnouncement ReadOriginAnnouncement(protocol::ByteView received);

// One stream block from the front of the bytes: the bytes it took (header
// and payload), or 0 while it is not all there.
size_t TakeOriginBlock(protocol::ByteView received, protocol::TBlockHeader& header,
                       protocol::ByteView& payload);

}  // namespace brivanta::server
