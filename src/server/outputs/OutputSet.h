#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "server/chain/SendChainBuilder.h"
#include "server/icecast/IcecastSource.h"
#include "server/net/ExternalReceiver.h"
#include "server/net/ListenerRegistry.h"
#include "server/net/LogFunction.h"
#include "server/net/StreamQueue.h"
#include "server/outputs/NetPorts.h"
#include "server/settings/ServerSetting.h"

namespace brivanta::server {

// Every output of the stream, started, stopped and set up as one: the
// stream port and the HTTP port (on their shared reactor, NetPorts), the LAN
// input of external data (TExternalReceiver), and the Icecast output
// (IcecastSource). Each output reads the stream queue for itself; the set
// only decides which run and with what. It also raises the descriptor limit
// for the HTTP listeners, and sets the listener registry up for a run.
//
// Threads: every call belongs to the engine's loop thread. The outputs run
// threads of their own (the reactor, the LAN input's connections, the
// Icecast source and title threads), which log through the logs given.
//
// Ownership: owns the outputs; holds references to the queue and the
// registry, which the engine owns and which must outlive the set.
class OutputSet {
  public:
    struct Ports {
        uint16_t stream = 0, http = 0, external = 0;
    };

    // alarms: the server's alarms for the HTTP port's status reports.
    OutputSet(StreamQueue& queue, ListenerRegistry& registry, std::string bindAddress,
              PortLogs logs, std::function<void()> connectionsChanged,
              NetPorts::AlarmSource alarms = {});
    ~OutputSet();
    OutputSet(const OutputSet&) = delete;
    OutputSet& operator=(const OutputSet&) = delete;

    // Starts every output the settings ask for, for the stream the encoder
    // gives; false (logged) when the stream port could not start, and then
    // no other output starts.
    bool Start(const TSetting& settings, const EncodedStream& stream);
    // Stops every output: the Icecast output, both ports, the LAN input.
    void Stop();
    // Applies what changed to the running outputs: the send interval always,
    // the rest only while online.
    void ApplySettings(const TSetting& settings, uint32_t changes);
    // The encoder closed: the listeners' slots go (the stream port ends
    // their connections).
    void DropListeners() { registry_.SetSlotCount(0); }

    // Whether the stream port runs.
    bool Online() const { return ports_.Active(); }
    Ports ListeningPorts() const;

  private:
    bool StartPorts(const TSetting& settings);
    void StartExternal(const TSetting& settings);
    void StartIcecast(const TSetting& settings);

    StreamQueue& queue_;
    ListenerRegistry& registry_;
    const std::string bindAddress_;
    const LogFn log_;
    NetPorts ports_;
    TExternalReceiver external_;
    // The Icecast output while the stream runs and the section names a host.
    std::unique_ptr<IcecastSource> icecast_;
    EncodedStream stream_;  // of the running encoder
};

}  // namespace brivanta::server
