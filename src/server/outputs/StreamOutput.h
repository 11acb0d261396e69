#pragma once

#include <cstdint>

#include "server/settings/ServerSetting.h"
#include "server/stream/EncodedStream.h"

namespace brivanta::server {

// The ports a running set listens on: all 0 while stopped.
struct TOutputPorts {
    uint16_t stream = 0, http = 0, external = 0;
};

// One member of the output set besides its two ports (which the stream
// stands or falls with): what the set does with each. A new output is one
// class of this kind and one line where the set builds its list.
//
// Threads: every call belongs to the engine's loop thread; what the member
// runs on threads of its own is its business, and Stop ends it.
class IStreamOutput {
  public:
    virtual ~IStreamOutput() = default;

    // The stream runs: starts as the settings ask (maybe not at all),
    // stopping first what runs.
    virtual void Start(const TSetting& settings, const TEncodedStream& stream) = 0;
    virtual void Stop() = 0;
    // The settings changed while the stream runs (changes: SettingChanges).
    virtual void ApplySettings(const TSetting& settings, const TEncodedStream& stream,
                               uint32_t changes) = 0;
    // Its part of the ports the set reports.
    virtual void ReportPorts(TOutputPorts& ports) const = 0;
};

}  // namespace brivanta::server
