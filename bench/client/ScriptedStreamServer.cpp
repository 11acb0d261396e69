// A stream server on loopback that plays one of two scripts in real time, for
// measuring how the client's buffer comes back after them
// (bench/client/buffer_recovery.sh):
//   thin   for 12 s, and after that until a login asks to resume (the client
//          still holds audio), every connection gets 20 blocks in real
//          time, then a wrong-password message and 3 s of silence on the
//          line; then
//   burst  the first connection gets 2000 blocks at once and is held 5 s; then
// every connection is a steady stream in real time from block 1000, whatever
// the client asked to resume at. PCM 44.1 kHz 16-bit stereo, blocks of 1024
// frames: a 440 Hz tone with one silent block in every 86 (about 2 s).
// Prints "port N" once listening and "steady" when the first steady
// connection has logged in; runs until killed.

#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "client/PacedServer.h"

namespace {

using brivanta::client::testkit::PacedServer;
namespace protocol = brivanta::protocol;

// The tone with a silent block every 86 blocks (about 2 s): a quiet point.
protocol::Bytes Music(uint16_t seq) {
    if (seq % 86 == 0) {
        return protocol::Bytes(PacedServer::kFramesPerBlock * 4, 0);
    }
    return brivanta::client::testkit::ToneBlock(seq);
}

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string script = argc > 1 ? argv[1] : "";
    if (script != "thin" && script != "burst") {
        std::cerr << "usage: scripted_stream_server thin|burst\n";
        return 2;
    }
    const int64_t start = NowMs();
    bool hostileDone = false;
    bool steadyTold = false;
    const PacedServer::Plan steady{-1, 1000, false, std::nullopt, 0};
    PacedServer server(
        {brivanta::common::MakePcmFormat(44100, 2, 16), "PCM",
         "1411 kbit/s, 44100 Hz, Stereo, 16 bit"},
        [&](int64_t now, uint16_t resumeSeq) {
            if (script == "thin" && !hostileDone &&
                (now - start < 12000 || resumeSeq == protocol::kSeqNewest)) {
                return PacedServer::Plan{20, 1, false, uint8_t{protocol::lrInvalidPassword}, 3000};
            }
            if (script == "burst" && !hostileDone) {
                hostileDone = true;
                return PacedServer::Plan{2000, 1, true, std::nullopt, 5000};
            }
            hostileDone = true;
            if (!steadyTold) {
                steadyTold = true;
                std::cout << "steady" << std::endl;
            }
            return steady;
        },
        Music);
    std::cout << "port " << server.Port() << std::endl;
    for (;;) {
        server.Serve(NowMs());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}
