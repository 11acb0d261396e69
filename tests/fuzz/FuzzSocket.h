#pragma once

// Feeds a fuzz input to a parser that reads from a socket, the way production
// reads it: the input is written into one end of a socket pair and that end
// shut for writing, so the parser under test sees the bytes and then the end
// of the stream. The feeding end stays open, so the parser's own writes
// (greetings, answers) succeed and are never read.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "common/TcpSocket.h"

namespace brivanta::fuzz {

// More than any handshake needs, and less than a socket pair buffers.
inline constexpr size_t kMaxFedBytes = 64 * 1024;

struct FedSocket {
    common::TTcpSocket reader;  // the parser's end
    int feeder = -1;

    FedSocket(const uint8_t* data, size_t size) {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) {
            return;
        }
        reader = common::TTcpSocket(ends[0]);
        feeder = ends[1];
        size = size < kMaxFedBytes ? size : kMaxFedBytes;
        for (size_t sent = 0; sent < size;) {
            const ssize_t n = send(feeder, data + sent, size - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                break;
            }
            sent += static_cast<size_t>(n);
        }
        shutdown(feeder, SHUT_WR);
        reader.SetReadTimeout(1000);  // the end of the stream comes at once
    }
    ~FedSocket() {
        if (feeder >= 0) {
            close(feeder);
        }
    }
    FedSocket(const FedSocket&) = delete;
    FedSocket& operator=(const FedSocket&) = delete;
};

}  // namespace brivanta::fuzz
