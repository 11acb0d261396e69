// What a scrape of the client's status port costs: building the metrics page
// of a busy status (two paths, every alarm), and a whole scrape over loopback
// as a scraper makes it (connect, GET /metrics or /status.json, read to the
// close), answered from the published snapshot by the port's own thread.
//
//   bench_status_scrape [--benchmark_min_time=2s]

#include <benchmark/benchmark.h>

#include <string>

#include "client/engine/ClientStatusPort.h"
#include "client/report/ClientMetrics.h"
#include "common/StatePublisher.h"
#include "common/TcpSocket.h"

namespace {

using namespace brivanta;

class PublishedStatus : public common::IStateSource<client::TClientStatus> {
  public:
    PublishedStatus() {
        client::TClientStatus s;
        s.state = client::csOnline;
        s.stateText = "Online";
        s.buffered = 1.02;
        s.bufferTarget = 1.0;
        s.driftPpm = 37.5;
        s.connects = 12;
        s.server = "studio.example.net:2102";
        s.codec = "MPEG Layer-3 (LAME)";
        s.bitrate = "128 kbit/s, 44100 Hz, Stereo";
        s.paths = {{"studio.example.net:2102", client::csOnline, 90000, 4000, 3},
                   {"backup.example.net:2102", client::csOnline, 4000, 90000, 5}};
        for (const char* name : {"link_down", "buffer_low", "playing_fallback",
                                 "output_device_lost", "output_silent"}) {
            s.alarms.push_back({name, false, "", 2});
        }
        publisher_.Publish(s);
    }
    Snapshot State() const override { return publisher_.Current(); }
    SubscriptionId Subscribe(Listener listener) override {
        return publisher_.Subscribe(std::move(listener));
    }
    void Unsubscribe(SubscriptionId id) override { publisher_.Unsubscribe(id); }

  private:
    common::TStatePublisher<client::TClientStatus> publisher_;
};

void BM_MetricsText(benchmark::State& state) {
    const PublishedStatus status;
    for (auto _ : state) {
        benchmark::DoNotOptimize(client::ClientMetricsText(*status.State()));
    }
}
BENCHMARK(BM_MetricsText);

void Scrape(benchmark::State& state, const std::string& path) {
    PublishedStatus status;
    // The client status port's own answer, on a free port (its Port 0 means off).
    common::TStatusHttpPort raw("BrivantaClient", [&status](const common::THttpRequest& request) {
        return client::TClientStatusPort::Answer(request, *status.State());
    });
    if (raw.Open("127.0.0.1", 0) != 0) {
        state.SkipWithError("cannot open the port");
        return;
    }
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    size_t bytes = 0;
    for (auto _ : state) {
        common::TTcpSocket socket;
        if (socket.Connect("127.0.0.1", raw.LocalPort(), 1000) != 0 ||
            socket.WriteAll(request.data(), request.size()) != 0) {
            state.SkipWithError("scrape failed");
            return;
        }
        socket.SetReadTimeout(1000);
        char buffer[16384];
        for (;;) {
            size_t got = 0;
            if (socket.ReadAvailable(buffer, sizeof buffer, got) != 0) {
                break;  // the port closed: the response is whole
            }
            bytes += got;
            if (got == 0) {
                // Nothing yet: wait for the next bytes or the close.
                if (socket.ReadExactly(buffer, 1) != 0) {
                    break;
                }
                ++bytes;
            }
        }
    }
    state.counters["bytes"] =
        benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}

void BM_ScrapeMetrics(benchmark::State& state) {
    Scrape(state, "/metrics");
}
BENCHMARK(BM_ScrapeMetrics)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ScrapeStatusJson(benchmark::State& state) {
    Scrape(state, "/status.json");
}
BENCHMARK(BM_ScrapeStatusJson)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
