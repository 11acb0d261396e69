#pragma once

#include <memory>

#include "server/icecast/IcecastSource.h"
#include "server/icecast/IcecastState.h"
#include "server/net/LogFunction.h"
#include "server/outputs/StreamOutput.h"
#include "server/stream/StreamQueue.h"

namespace brivanta::server {

// The Icecast output (TIcecastSource) as a member of the output set: it runs
// while the stream does and the [Icecast] section names a host, and leaves
// its state for the status reports in the set's TIcecastState.
//
// Threads: the set's (the engine's loop thread); the source runs threads of
// its own, which Stop joins.
//
// Ownership: owns the source while it runs; holds references to the queue
// and the state, which must outlive it.
class TIcecastOutput final : public IStreamOutput {
  public:
    TIcecastOutput(const TStreamQueue& queue, TIcecastState& state, LogFn log);

    void Start(const TSetting& settings, const TEncodedStream& stream) override;
    void Stop() override;
    void ApplySettings(const TSetting& settings, const TEncodedStream& stream,
                       uint32_t changes) override;
    void ReportPorts(TOutputPorts&) const override {}  // it listens on none

  private:
    const TStreamQueue& queue_;
    TIcecastState& state_;
    const LogFn log_;
    std::unique_ptr<TIcecastSource> source_;
};

}  // namespace brivanta::server
