#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/StatusHttpPort.h"
#include "server/http/ServerStatus.h"
#include "server/icecast/IcecastState.h"
#include "server/net/ListenerRegistry.h"
#include "server/net/LogFunction.h"
#include "server/outputs/NetPorts.h"
#include "server/outputs/ServedCertificate.h"
#include "server/outputs/StreamOutput.h"
#include "server/settings/ServerSetting.h"
#include "server/stream/EncodedStream.h"
#include "server/stream/StreamQueue.h"

namespace brivanta::server {

// Every output of the stream, started, stopped and set up as one: the
// stream port and the HTTP port (on their shared reactor, TNetPorts), which
// the stream stands or falls with, and a list of further members behind one
// interface (IStreamOutput): the LAN port for external data (TLanPort) and the
// Icecast output (TIcecastOutput). Each output reads the stream queue for
// itself; the set only decides which run and with what. It also raises the descriptor limit
// for the HTTP listeners, and sets the listener registry up for a run.
// While the stream is stopped, the HTTP port's number (or the status port's,
// when [Http] StatusPort is set) is held by a status port of its own
// (common::TStatusHttpPort): /status.json and /metrics answer (brivanta_up 0)
// and the mount answers 503, so monitoring sees a stopped server rather than
// a closed port.
//
// Threads: every call belongs to the engine's loop thread. The outputs run
// threads of their own (the reactor, the LAN input's connections, the
// Icecast source and title threads, the stopped server's status port),
// which log through the logs given. The status reports read the alarms and
// the Icecast state on the reactor's or the status port's thread.
//
// Ownership: owns the outputs; holds references to the queue and the
// registry, which the engine owns and which must outlive the set.
class TOutputSet {
  public:
    using Ports = TOutputPorts;

    // The server's alarms as the status reports show them; called on the
    // reactor's thread and on the status port's.
    using AlarmSource = std::function<std::vector<common::TAlarm>()>;

    TOutputSet(TStreamQueue& queue, TListenerRegistry& registry, std::string bindAddress,
               TPortLogs logs, std::function<void()> connectionsChanged, AlarmSource alarms = {});
    ~TOutputSet();
    TOutputSet(const TOutputSet&) = delete;
    TOutputSet& operator=(const TOutputSet&) = delete;

    // One more member, started, stopped and set up with the rest from now on.
    void Add(std::unique_ptr<IStreamOutput> output);

    // Starts every output the settings ask for, for the stream the encoder
    // gives; false (logged) when the stream port could not start, and then
    // no other output starts.
    bool Start(const TSetting& settings, const TEncodedStream& stream);
    // Stops every output: the members (the last added first), then both
    // ports; the status port takes the HTTP port's number.
    void Stop();
    // While stopped: follows the settings' [Http] section with the status
    // port (opened, moved or closed; with [Http] Tls on HTTPS with the HTTP
    // port's certificate, read again when renewed at the same paths). A
    // failure to open is logged once.
    void Standby(const TSetting& settings);
    // At the program's end: stops every output and the status port.
    void Close();
    // Applies what changed to the running outputs: the send interval always,
    // the rest only while online. A change of the [Http] section, or an
    // HTTPS port left shut for want of the certificate, restarts both
    // ports, unless their certificate files cannot be used: then the
    // running ports stay as they are (logged) and the restart is tried again
    // at the next call. Without one the certificate is renewed if its files
    // changed: they are read again, and the connections from now on get the
    // new certificate, while files that cannot be used (a renewal half done)
    // leave the one served (logged). The ports may have closed when it
    // returns (the stream port did not open again): Online() tells.
    void ApplySettings(const TSetting& settings, uint32_t changes);
    // A look at the certificate files, without a change of the settings.
    // Online: the restart left undone (or the HTTPS port left shut) is made
    // once they can be used, or a renewal is served as ApplySettings does;
    // a failure that repeats is logged once. The ports may have closed when
    // it returns. Stopped: a status port on HTTPS opens once they can be
    // used, or serves them renewed.
    void FollowCertificate(const TSetting& settings);
    // The certificate the running ports serve; null while stopped or
    // without TLS.
    const TServedCertificate* Served() const { return served_ ? &*served_ : nullptr; }
    // The encoder closed: the listeners' slots go (the stream port ends
    // their connections).
    void DropListeners() { registry_.SetSlotCount(0); }
    // The stream's numbers start anew: every stream listener's slot is
    // cleared (the stream port ends their connections), so that each logs in
    // again and resumes at the new numbers; the table keeps its size and its
    // refusals.
    void EndListeners();

    // Whether the stream port runs.
    bool Online() const { return ports_.Active(); }
    // The ports of the running stream: all 0 while stopped.
    Ports ListeningPorts() const;
    // The port the status port listens on while stopped; 0: closed.
    uint16_t StandbyPort() const { return standby_.LocalPort(); }

  private:
    static bool UsesTls(const TSetting& settings);
    bool StartPorts(const TSetting& settings);
    bool OpenPorts(const TSetting& settings, std::optional<TServedCertificate> served);
    // Whether a failure already logged is logged again (at a change of the
    // settings: the user asked) or not (at a look at the files).
    enum class Retelling { kAlways, kOnce };
    void RestartPorts(const TSetting& settings, Retelling retelling);
    void RenewCertificate(const TSetting& settings, Retelling retelling);
    void TlsFailed(const std::string& failure, Retelling retelling);
    std::optional<THttpPortConfig> HttpConfig(const TSetting& settings) const;
    void LogTls(const TSetting& settings) const;
    void LogHttpStart(const THttpSetting& section) const;
    std::string BindOrAll(const std::string& address) const;
    void OpenStandby(std::optional<TServedCertificate> served = std::nullopt);
    bool SameStandby(const TSetting& settings) const;
    void SetStandby(const TSetting& settings);
    void FollowStandbyCertificate();
    // Logged when it differs from the last failure.
    void StandbyFailed(uint16_t port, const std::string& failure);
    // Any thread: what the ports do not know of the status.
    void FillStatus(TServerCounters& counters) const;
    common::THttpReply AnswerStopped(const common::THttpRequest& request) const;

    TStreamQueue& queue_;
    TListenerRegistry& registry_;
    const std::string bindAddress_;
    const LogFn log_;
    const AlarmSource alarms_;
    TIcecastState icecastState_;
    TNetPorts ports_;
    std::vector<std::unique_ptr<IStreamOutput>> members_;  // started in this order
    TEncodedStream stream_;                                // of the running encoder
    std::optional<TServedCertificate> served_;             // by the running ports
    // The running ports lack what the settings ask for want of their
    // certificate files: the last restart was refused for them, or the HTTP
    // port with [Http] Tls=1 was left shut. The next change, reload or look
    // at the files restarts the ports once the files can be used.
    bool portsBehind_ = false;
    std::string tlsFailure_;  // the last failure to use the certificate files
    // The [Http] section the status port follows; written only while that
    // port is closed, read by its thread. With its Tls, the port serves the
    // certificate files (the HTTP port's) as read when it opened.
    THttpSetting standbyHttp_;
    std::string standbyCertificateFile_, standbyKeyFile_;
    std::optional<TServedCertificate> standbyServed_;  // while it runs on HTTPS
    std::string standbyFailure_;  // the last failure to open it, logged when it changes
    bool closed_ = false;
    // What the status port answers on /status.json and /metrics.
    const common::THttpRoutes reports_ = ServerReportRoutes([this] {
        TServerCounters counters;
        FillStatus(counters);
        return counters;
    });
    common::TStatusHttpPort standby_{"BrivantaServer", [this](const common::THttpRequest& request) {
                                         return AnswerStopped(request);
                                     }};
};

}  // namespace brivanta::server
