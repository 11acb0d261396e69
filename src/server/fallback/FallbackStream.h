#pragma once

#include <memory>
#include <string>
#include <thread>

#include "audio/PcmSource.h"
#include "common/Clock.h"
#include "common/EventLoop.h"
#include "common/HostPort.h"
#include "common/WaveFormat.h"
#include "server/fallback/PcmJitterRing.h"
#include "server/fallback/StreamDecoder.h"
#include "server/inputs/RelayInput.h"
#include "server/net/LogFunction.h"
#include "server/stream/StreamQueue.h"

namespace brivanta::server {

// Another Brivanta server's stream as the fallback: kept connected from
// construction on (so that it is ready the moment it is needed), logged in
// as a relay (TRelayInput, with its deadlines and back-off), its music blocks
// decoded to the stream's PCM format (TStreamDecoder) into a jitter ring of
// kRingMs (TPcmJitterRing) that the processing thread reads through
// Reader(). While the ring runs dry the reader gives silence; once the
// source is lost the reader fails, so the pipeline drops it (FallbackReady
// turns false) until the source delivers again and a new reader is
// installed.
//
// Log lines: "Fallback source: connected to H:P", "Fallback source: lost
// H:P: why", and every failure to get there "Fallback source: H:P: why",
// thinned like the relay's.
//
// Threads: a thread of its own drives a loop of its own: the connection, its
// private queue and the decoder belong to it. The ring is the boundary: that
// thread pushes, the processing thread pulls (through a reader). The owner
// (the engine's loop thread) constructs, asks Delivering and makes readers;
// the destructor stops the thread.
class TFallbackStream {
  public:
    static constexpr int64_t kRingMs = 1000;
    // After running dry the ring gathers this much before it plays on.
    static constexpr int64_t kPrimeMs = 250;
    // How often the thread takes the queued blocks and checks the connection.
    static constexpr int64_t kDrainMs = 20;

    TFallbackStream(common::IClock& clock, const common::THostPort& source,
                    const std::string& password, const common::TWaveFormatEx& format, LogFn log);
    ~TFallbackStream();
    TFallbackStream(const TFallbackStream&) = delete;
    TFallbackStream& operator=(const TFallbackStream&) = delete;

    // The source's blocks are decoded into the ring.
    bool Delivering() const { return ring_->Delivering(); }
    // A source of the ring's PCM for the pipeline; fails once the source is lost.
    std::unique_ptr<audio::IPcmSource> Reader() const;

  private:
    void Announced(const protocol::TStreamParams& params);
    void Drain();

    const common::THostPort source_;
    const common::TWaveFormatEx format_;
    const LogFn log_;
    const std::shared_ptr<TPcmJitterRing> ring_;  // shared with the readers
    // Owned by thread_.
    common::TEventLoop loop_;
    TStreamQueue queue_;
    TStreamDecoder decoder_;
    TRelayInput input_;
    bool fresh_ = false;  // a login was announced: its first block is next
    uint16_t next_ = 0;   // the number of the block decoded next
    std::string lastError_;
    std::thread thread_;
};

}  // namespace brivanta::server
