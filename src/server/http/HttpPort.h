#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/HttpRequest.h"
#include "common/HttpRoutes.h"
#include "common/RepeatedLog.h"
#include "common/TlsContext.h"
#include "server/http/HttpListener.h"
#include "server/http/HttpStreamFeed.h"
#include "server/http/ServerStatus.h"
#include "server/net/AcceptGate.h"
#include "server/net/BanList.h"
#include "server/net/LogFunction.h"
#include "server/net/PortRefusalLog.h"
#include "server/net/Reactor.h"
#include "server/net/ReactorPort.h"
#include "server/stream/StreamQueue.h"

namespace brivanta::server {

struct THttpPortConfig {
    uint16_t port = 0;
    std::string mount = "/stream";
    int maxListeners = 256;   // stream listeners at once; more are answered 503
    uint8_t titleType = 1;    // external data blocks of this type carry the title
    std::string stationName;  // sent as icy-name, and the realm of the password
    THttpStreamFeed::ContainerFactory containerFactory;
    std::string listenPassword;  // asked of players for the mount; empty: none
    // While not 0: /status.json and /metrics are served on this port (on
    // statusBind) only, and this port answers them with 404.
    uint16_t statusPort = 0;
    std::string statusBind = "0.0.0.0";
};

// The HTTP port for standard players: its listening socket and connections,
// hosted by a reactor beside the stream port (as its equal: neither sees the
// other's connections), and served from the stream queue through one
// THttpStreamFeed. GET <mount> streams, GET /status.json and GET /metrics
// report, anything else is answered with its status and closed. The reports
// may have a listening socket of their own (statusPort), served by the same
// connections code. With a listen password, the mount asks for it (401);
// a wrong one refuses the address for TLoginMachine::kRefuseAnswerTenths,
// during which its requests for the mount get 429 before their password is
// looked at (TBanList, bounded). Refusals are logged through a TRefusalLog,
// and so are the players' openings and ends ("HTTP stream open for
// <address>", "HTTP disconnect <address>"), as the stream port logs its
// listeners. Its listening socket, connections, housekeeping and write
// rounds are those of every TReactorPort; what is its own is HTTP.
//
// Threads: the constructor, Attach, Open, Close and the setters belong to
// the owner's thread (Open and Close while the reactor is stopped; setters
// at any time). Everything else runs on the reactor's thread, and so do the
// logs and the counters function.
//
// Ownership: holds a reference to the queue, whose appends it subscribes
// to; the queue must outlive it, and the reactor that hosts it must be
// stopped before it goes.
class THttpPort : public TReactorPort {
  public:
    static constexpr int kMetaInterval = 16000;
    // Requests still arriving at once; at this many the oldest is dropped.
    static constexpr int kMaxPendingHeads = 256;
    // An HTTP request head must arrive whole within this.
    static constexpr int kHeadTimeoutMs = 10000;
    // After a response, unread input is drained this long.
    static constexpr int kLingerMs = 2000;
    // While no player listens, the feed is brought up to date once per this
    // many queued blocks (well within the queue's length).
    static constexpr uint32_t kQuietPullBlocks = TStreamQueue::kMaxBlocks / 8;

    // counters: the status of the outputs, taken at each report request.
    THttpPort(TStreamQueue& queue, TPortLogs logs, std::function<TServerCounters()> counters);
    ~THttpPort() override;
    THttpPort(const THttpPort&) = delete;
    THttpPort& operator=(const THttpPort&) = delete;

    // Once, before the reactor first starts: joins it.
    void Attach(TReactor& reactor);
    // Listens on bindAddress:config.port, and on the status port when set;
    // 0 or the errno value of the first (StatusResult() tells the other).
    int Open(const std::string& bindAddress, THttpPortConfig config);
    // 0 or the errno value that kept the status port shut at the last Open.
    int StatusResult() const { return statusResult_; }
    // After the reactor stopped: closes the listening sockets.
    void Close();
    // SetTls (TReactorPort): both listening sockets speak TLS (HTTPS).
    uint16_t StatusLocalPort() const { return statusGate_.LocalPort(); }

    void SetHeadTimeout(int ms) { headTimeoutMs_ = ms; }
    void SetLinger(int ms) { lingerMs_ = ms; }

    // Reactor thread, for the status reports.
    int ListenerCount() const { return listenerCount_; }
    int ConnectionCount() const { return static_cast<int>(connections_.size()); }

  private:
    enum class Phase { kHead, kResponding, kStreaming, kLinger, kEnded };
    struct Connection;
    static Connection& Of(TPortConnection& connection);

    bool NoteOtherArrivals(uint64_t key) override;
    void AdmitArrivals(int64_t now) override;
    bool GatesWaiting() const override;
    std::optional<int64_t> QuietHousekeeping(int64_t now) const override;
    void HousekeepPort(int64_t now) override;
    void HousekeepConnection(TPortConnection& base, int stalledMs, int64_t now) override;
    void HandleEvent(TPortConnection& base, uint32_t events, int64_t now) override;
    void Fail(TPortConnection& base, const std::string& reason) override { Drop(Of(base), reason); }
    void End(TPortConnection& base) override;
    void Stopped() override;
    int ListenerTotal() const override { return listenerCount_; }

    // Converts what was queued and writes every stream listener what it lacks.
    void ServeListeners(int64_t now);
    void Admit(int fd, bool reportsOnly, int64_t now);
    bool TlsReady(Connection& connection, int64_t now);
    void ReadHead(Connection& connection, int64_t now);
    void FeedHead(Connection& connection, std::string_view bytes, int64_t now);
    void Answer(Connection& connection, const common::THttpRequest& request, int64_t now);
    // Whether the request may have the mount; answers it when not.
    bool PasswordAccepted(Connection& connection, const common::THttpRequest& request,
                          bool headOnly, int64_t now);
    void StartStream(Connection& connection, bool headOnly, bool metadata, int64_t now);
    void Respond(Connection& connection, std::unique_ptr<THttpListener> writer, Phase phase,
                 int64_t now);
    // extraHeader: one more header line (without its line end), or empty.
    void Reply(Connection& connection, const common::THttpReply& reply, bool headOnly, int64_t now,
               const std::string& extraHeader = {});
    void Write(Connection& connection, int64_t now);
    void Finish(Connection& connection, int64_t now);
    void Drop(Connection& connection, const std::string& reason);
    std::string StreamHead(bool metadata) const;

    TStreamQueue& queue_;
    const common::THttpRoutes reports_;  // /status.json and /metrics
    std::atomic<int> headTimeoutMs_{kHeadTimeoutMs};
    std::atomic<int> lingerMs_{kLingerMs};

    // The owner's, set while the reactor is stopped.
    THttpPortConfig config_;
    std::optional<THttpStreamFeed> feed_;  // made anew at each Open

    // Owned by the reactor thread while it runs.
    TAcceptGate statusGate_{"HTTP status port"};
    int statusResult_ = 0;
    TBanList bans_;  // addresses refused after a wrong listen password
    // The players' openings and ends in the server log, thinned per address
    // and minute as the stream port's refusals are.
    TPortRefusalLog players_{"Opened", "HTTP streams"};
    std::list<Connection*> heads_;  // requests still arriving, oldest first
    // Read by the queue's appends, on the threads that append.
    std::atomic<int> listenerCount_{0};
    std::atomic<uint32_t> quietBlocks_{0};
    common::TRepeatedLog refusalLog_;

    // Last: unsubscribes before the members its wake-up touches go.
    TQueueSubscription subscription_;
};

}  // namespace brivanta::server
