#include "server/outputs/OutputSet.h"

#include <cerrno>
#include <optional>
#include <vector>

#include "common/HttpRoutes.h"
#include "common/ResourceLimits.h"
#include "common/TcpSocket.h"
#include "server/containers/StreamContainer.h"
#include "server/outputs/IcecastOutput.h"
#include "server/outputs/LanPort.h"
#include "server/settings/SettingChanges.h"

namespace brivanta::server {

TOutputSet::TOutputSet(TStreamQueue& queue, TListenerRegistry& registry, std::string bindAddress,
                       TPortLogs logs, std::function<void()> connectionsChanged, AlarmSource alarms)
    : queue_(queue),
      registry_(registry),
      bindAddress_(std::move(bindAddress)),
      log_(logs.out),
      alarms_(std::move(alarms)),
      ports_(queue, registry, logs, std::move(connectionsChanged),
             [this](TServerCounters& counters) { FillStatus(counters); }) {
    Add(std::make_unique<TLanPort>(queue, bindAddress_, log_));
    Add(std::make_unique<TIcecastOutput>(queue, icecastState_, log_));
}

TOutputSet::~TOutputSet() {
    Close();
}

void TOutputSet::Add(std::unique_ptr<IStreamOutput> output) {
    members_.push_back(std::move(output));
}

bool TOutputSet::Start(const TSetting& settings, const TEncodedStream& stream) {
    standby_.Close();
    SetStandby(settings);
    stream_ = stream;
    registry_.SetSlotCount(settings.MaxConnections);
    registry_.SetPassword(settings.Password);
    queue_.SetStreamParams(stream.params);
    ports_.SetSendInterval(settings.SendInterval);
    if (!StartPorts(settings)) {
        OpenStandby();
        return false;
    }
    for (const std::unique_ptr<IStreamOutput>& member : members_) {
        member->Start(settings, stream_);
    }
    return true;
}

// The stream port, and the HTTP port beside it when set; false when the
// stream port could not start.
bool TOutputSet::StartPorts(const TSetting& settings) {
    std::optional<TServedCertificate> served;
    if (UsesTls(settings)) {
        std::string error;
        served = TServedCertificate::Load(settings.TlsCertificate, settings.TlsKey, error);
        if (!served) {
            log_("TLS: " + error);
            if (settings.Tls) {
                return false;  // never plain in its place
            }
        }
    }
    return OpenPorts(settings, std::move(served));
}

bool TOutputSet::OpenPorts(const TSetting& settings, std::optional<TServedCertificate> served) {
    const std::shared_ptr<const common::TTlsContext> tls =
        served ? served->Context() : std::shared_ptr<const common::TTlsContext>{};
    ports_.SwapTls(settings.Tls ? tls : nullptr, settings.Http.Tls ? tls : nullptr);
    std::optional<THttpPortConfig> http = HttpConfig(settings);
    if (http && settings.Http.Tls && !tls) {
        log_("HTTP port not opened: HTTPS needs the certificate; the stream port runs without it");
        http.reset();
        portsBehind_ = true;  // opened by the restart once the files can be used
    }
    if (http) {
        // The program's start raised the limit for a full table of stream
        // listeners; HTTP listeners come on top.
        common::RaiseDescriptorLimit(2 * kMaxConnectionsLimit + 1024 +
                                     static_cast<uint64_t>(settings.Http.MaxListeners) +
                                     THttpPort::kMaxPendingHeads);
    }
    // The port admits exactly as many connections as the table has slots.
    const int result =
        ports_.Start(bindAddress_, settings.Port, registry_.SlotCount(), http ? &*http : nullptr,
                     http ? BindOrAll(settings.Http.Bind) : std::string{});
    if (result != 0) {
        log_(common::ListenFailureText(bindAddress_, settings.Port, result));
        return false;
    }
    served_ = std::move(served);
    if (served_) {
        LogTls(settings);
    }
    if (http) {
        LogHttpStart(settings.Http);
    }
    return true;
}

// Both ports share one reactor: it restarts, and the stream's clients come
// back and resume where they were. Certificate files that cannot be used
// (a renewal half done, or a key not readable yet that kept the HTTPS port
// shut) keep the running ports as they are, and the restart is tried again
// at the next change of the settings, reload or look at the files.
void TOutputSet::RestartPorts(const TSetting& settings, Retelling retelling) {
    std::optional<TServedCertificate> served;
    if (UsesTls(settings)) {
        std::string error;
        served = TServedCertificate::Load(settings.TlsCertificate, settings.TlsKey, error);
        if (!served) {
            TlsFailed(error + "; the ports run on as they were, " +
                          (served_ ? "with the certificate they have"
                                   : "the HTTP port shut until the files can be used"),
                      retelling);
            portsBehind_ = true;
            return;
        }
    }
    tlsFailure_.clear();
    portsBehind_ = false;
    ports_.Stop();
    OpenPorts(settings, std::move(served));
}

void TOutputSet::FollowCertificate(const TSetting& settings) {
    if (!Online()) {
        FollowStandbyCertificate();
        return;
    }
    if (portsBehind_) {
        RestartPorts(settings, Retelling::kOnce);
    } else {
        RenewCertificate(settings, Retelling::kOnce);
    }
}

void TOutputSet::RenewCertificate(const TSetting& settings, Retelling retelling) {
    if (!served_ || !served_->From(settings.TlsCertificate, settings.TlsKey) ||
        !served_->ChangedOnDisk()) {
        return;
    }
    std::string error;
    std::optional<TServedCertificate> renewed =
        TServedCertificate::Load(settings.TlsCertificate, settings.TlsKey, error);
    if (!renewed) {
        TlsFailed(error + "; the ports serve the certificate they have", retelling);
        return;
    }
    tlsFailure_.clear();
    ports_.SwapTls(settings.Tls ? renewed->Context() : nullptr,
                   settings.Http.Tls ? renewed->Context() : nullptr);
    served_ = std::move(renewed);
    LogTls(settings);
}

void TOutputSet::TlsFailed(const std::string& failure, Retelling retelling) {
    if (retelling == Retelling::kAlways || failure != tlsFailure_) {
        log_("TLS: " + failure);
    }
    tlsFailure_ = failure;
}

bool TOutputSet::UsesTls(const TSetting& settings) {
    return settings.PortsUseTls();
}

// The fingerprint of the certificate served, for the clients that pin it.
void TOutputSet::LogTls(const TSetting& settings) const {
    std::string ports = settings.Tls ? "the stream port" : "";
    if (settings.Http.Tls && settings.Http.Port != 0) {
        ports += std::string(ports.empty() ? "" : " and ") + "the HTTP port";
    }
    log_("TLS 1.3 on " + ports + "; certificate fingerprint " +
         common::TlsFingerprintText(served_->Fingerprint()));
}

// The HTTP port's configuration, or nothing when it is off or its address
// is no address (logged).
std::optional<THttpPortConfig> TOutputSet::HttpConfig(const TSetting& settings) const {
    const THttpSetting& section = settings.Http;
    if (section.Port == 0) {
        return std::nullopt;
    }
    if (!common::TNetAddress::Parse(BindOrAll(section.Bind))) {
        log_("HTTP port not opened: [Http] Bind=" + section.Bind +
             " is not an IP address; the stream port runs without it");
        return std::nullopt;
    }
    THttpPortConfig config;
    config.port = section.Port;
    config.mount = section.Mount;
    config.maxListeners = section.MaxListeners;
    config.titleType = section.TitleType;
    config.stationName = settings.Name;
    config.containerFactory = &IStreamContainer::Create;
    config.listenPassword = section.ListenPassword;
    config.statusPort = section.StatusPort;
    config.statusBind = BindOrAll(section.StatusBind);
    return config;
}

void TOutputSet::LogHttpStart(const THttpSetting& section) const {
    const std::string port = "HTTP port " + std::to_string(section.Port) + ": ";
    if (const int rc = ports_.HttpResult(); rc != 0) {
        log_(port + common::ListenFailureText(BindOrAll(section.Bind), section.Port, rc));
    } else {
        log_(port + "GET " + section.Mount +
             (section.ListenPassword.empty() ? "" : " (with the listen password)"));
    }
    if (section.StatusPort == 0) {
        return;
    }
    const std::string status = "HTTP status port " + std::to_string(section.StatusPort) + ": ";
    if (!common::TNetAddress::Parse(BindOrAll(section.StatusBind))) {
        log_(status + "not opened: [Http] StatusBind=" + section.StatusBind +
             " is not an IP address");
    } else if (const int rc = ports_.Http().StatusResult(); rc != 0) {
        log_(status +
             common::ListenFailureText(BindOrAll(section.StatusBind), section.StatusPort, rc));
    } else {
        log_(status + "GET /status.json, /metrics");
    }
}

// An empty address setting means the addresses the stream port listens on.
std::string TOutputSet::BindOrAll(const std::string& address) const {
    return address.empty() ? bindAddress_ : address;
}

void TOutputSet::EndListeners() {
    const std::vector<TClientSlot> slots = registry_.Slots();
    for (size_t i = 0; i < slots.size(); ++i) {
        if (slots[i].state == ssOnline || slots[i].state == ssOffline) {
            registry_.ClearSlot(static_cast<int>(i));
        }
    }
}

void TOutputSet::Stop() {
    for (auto member = members_.rbegin(); member != members_.rend(); ++member) {
        (*member)->Stop();
    }
    ports_.Stop();
    served_.reset();
    portsBehind_ = false;
    tlsFailure_.clear();
    OpenStandby();
}

void TOutputSet::Close() {
    closed_ = true;
    Stop();
    standby_.Close();
}

void TOutputSet::Standby(const TSetting& settings) {
    if (Online()) {
        return;
    }
    if (standby_.IsOpen() && SameStandby(settings)) {
        FollowStandbyCertificate();  // a renewal at the same paths
        return;
    }
    standby_.Close();
    SetStandby(settings);
    OpenStandby();
}

bool TOutputSet::SameStandby(const TSetting& settings) const {
    return settings.Http == standbyHttp_ &&
           (!settings.Http.Tls || (settings.TlsCertificate == standbyCertificateFile_ &&
                                   settings.TlsKey == standbyKeyFile_));
}

void TOutputSet::SetStandby(const TSetting& settings) {
    standbyHttp_ = settings.Http;
    standbyCertificateFile_ = settings.TlsCertificate;
    standbyKeyFile_ = settings.TlsKey;
}

// On the status port of its own when set, else on the HTTP port's; with
// [Http] Tls on HTTPS with the HTTP port's certificate (served, or read now),
// never plain in its place.
void TOutputSet::OpenStandby(std::optional<TServedCertificate> served) {
    if (closed_ || standbyHttp_.Port == 0 || standby_.IsOpen()) {
        return;
    }
    const bool ownPort = standbyHttp_.StatusPort != 0;
    const uint16_t port = ownPort ? standbyHttp_.StatusPort : standbyHttp_.Port;
    const std::string& bind = ownPort ? standbyHttp_.StatusBind : standbyHttp_.Bind;
    standbyServed_.reset();
    if (standbyHttp_.Tls && !served) {
        std::string error;
        served = TServedCertificate::Load(standbyCertificateFile_, standbyKeyFile_, error);
        if (!served) {
            StandbyFailed(port, "not opened, HTTPS needs the certificate: " + error);
            return;
        }
    }
    // A bind address that is no address gives EINVAL, logged once like any failure.
    const int result =
        standby_.Open(BindOrAll(bind), port, standbyHttp_.Tls ? served->Context() : nullptr);
    if (result != 0) {
        StandbyFailed(port, result == EINVAL
                                ? bind + " is not an IP address"
                                : common::ListenFailureText(BindOrAll(bind), port, result));
        return;
    }
    standbyFailure_.clear();
    if (standbyHttp_.Tls) {
        standbyServed_ = std::move(served);
    }
}

// A status port on HTTPS that is shut is tried again; one that runs serves
// its certificate renewed at the same paths, or, while the new files cannot
// be used, the one it has.
void TOutputSet::FollowStandbyCertificate() {
    if (!standbyHttp_.Tls) {
        return;
    }
    if (!standby_.IsOpen()) {
        OpenStandby();
        return;
    }
    if (!standbyServed_ || !standbyServed_->ChangedOnDisk()) {
        return;
    }
    std::string error;
    std::optional<TServedCertificate> renewed =
        TServedCertificate::Load(standbyCertificateFile_, standbyKeyFile_, error);
    if (!renewed) {
        StandbyFailed(standby_.LocalPort(), "TLS: " + error + "; it serves the certificate it has");
        return;
    }
    standby_.Close();
    OpenStandby(std::move(renewed));
}

void TOutputSet::StandbyFailed(uint16_t port, const std::string& failure) {
    if (failure != standbyFailure_) {
        log_("HTTP port " + std::to_string(port) +
             " (status while the stream is stopped): " + failure);
    }
    standbyFailure_ = failure;
}

void TOutputSet::FillStatus(TServerCounters& counters) const {
    if (alarms_) {
        counters.alarms = alarms_();
    }
    counters.icecast = icecastState_.Get();
}

common::THttpReply TOutputSet::AnswerStopped(const common::THttpRequest& request) const {
    if (auto reply = reports_.Answer(request.path)) {
        return *reply;
    }
    if (request.path == standbyHttp_.Mount && standbyHttp_.StatusPort == 0) {
        return {503, "text/plain", "No stream is being sent.\n"};
    }
    return common::PlainStatusReply(404);
}

void TOutputSet::ApplySettings(const TSetting& settings, uint32_t changes) {
    ports_.SetSendInterval(settings.SendInterval);
    if (!Online()) {
        Standby(settings);
        return;
    }
    SetStandby(settings);  // for the status port once the stream stops
    if (changes & scMaxConnections) {
        registry_.SetSlotCount(settings.MaxConnections);
        ports_.Stream().SetMaxConnections(registry_.SlotCount());
    }
    if ((changes & scHttp) || portsBehind_) {
        RestartPorts(settings, Retelling::kAlways);
        if (!Online()) {
            return;  // the stream port did not open again: the caller stops the rest
        }
    } else {
        RenewCertificate(settings, Retelling::kAlways);
    }
    for (const std::unique_ptr<IStreamOutput>& member : members_) {
        member->ApplySettings(settings, stream_, changes);
    }
}

TOutputSet::Ports TOutputSet::ListeningPorts() const {
    Ports ports;
    if (ports_.Active()) {
        ports.stream = ports_.LocalPort();
        ports.http = ports_.HttpLocalPort();
    }
    for (const std::unique_ptr<IStreamOutput>& member : members_) {
        member->ReportPorts(ports);
    }
    return ports;
}

}  // namespace brivanta::server
