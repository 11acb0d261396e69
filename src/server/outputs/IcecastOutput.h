#pragma once

#include <memory>

#include "server/icecast/IcecastSource.h"
#include "server/icecast/IcecastState.h"
#include "server/net/LogFunction.h"
#include "server/outputs/StreamOutput.h"
#include "server/stream/StreamQueue.h"

namespace brivanta::server {

// The Icecast output (IcecastSource) as a member of the output set: it runs
// while the stream does and the [Icecast] section names a host, and leaves
// its state for the status reports in the set's IcecastState.
//
// Threads: the set's (the engine's loop thread); the source runs threads of
// its own, which Stop joins.
//
// Ownership: owns the source while it runs; holds references to the queue
// and the state, which must outlive it.
class IcecastOutput final : public StreamOutput {
  public:
    IcecastOutput(const StreamQueue& queue, IcecastState& state, LogFn log);

    void Start(const TSetting& settings, const EncodedStream& stream) override;
    void Stop() override;
    void ApplySettings(const TSetting& settings, const EncodedStream& stream,
                       uint32_t changes) override;
    void ReportPorts(OutputPorts&) const override {}  // it listens on none

  private:
    const StreamQueue& queue_;
    IcecastState& state_;
    const LogFn log_;
    std::unique_ptr<IcecastSource> source_;
};

}  // namespace brivanta::server
