#pragma once

#include <string>

#include "server/inputs/ExternalReceiver.h"
#include "server/net/LogFunction.h"
#include "server/outputs/StreamOutput.h"
#include "server/stream/StreamQueue.h"

namespace brivanta::server {

// The LAN port: the input of external data (TExternalReceiver, ExtMode 1) as a member
// of the output set: it runs while the stream does, its blocks appended to
// the stream queue, and never on a relay, whose numbers are its origin's.
//
// Threads: the set's (the engine's loop thread); the receiver's connections
// run threads of their own and append to the queue.
//
// Ownership: owns the receiver; holds a reference to the queue, which must
// outlive it.
class TLanPort final : public IStreamOutput {
  public:
    // bindAddress: the stream port's, for an empty ExtBind.
    TLanPort(TStreamQueue& queue, std::string bindAddress, LogFn log);

    void Start(const TSetting& settings, const TEncodedStream& stream) override;
    void Stop() override { receiver_.Stop(); }
    void ApplySettings(const TSetting& settings, const TEncodedStream& stream,
                       uint32_t changes) override;
    void ReportPorts(TOutputPorts& ports) const override;

  private:
    const std::string bindAddress_;
    const LogFn log_;
    TExternalReceiver receiver_;
};

}  // namespace brivanta::server
