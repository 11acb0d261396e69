#pragma once

#include <cstdint>

#include "protocol/AudioProtocol.h"

namespace brivanta::server {

// The stream an open encoder gives: what the outputs announce, and the size
// of its whole blocks (audio from the LAN input must be made of them).
struct TEncodedStream {
    protocol::TStreamParams params;
    uint32_t musicBlockAlign = 1;
};

}  // namespace brivanta::server
