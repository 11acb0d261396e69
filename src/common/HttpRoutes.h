#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brivanta::common {

// What an HTTP request is answered with.
struct THttpReply {
    int status = 200;
    std::string contentType = "text/plain";
    std::string body;
};

// The paths an HTTP port answers from the program's state: each path with
// the content type of its answer and the function that makes the body,
// called once per request that asks for it. Built once by its port; the
// functions are called on the thread that answers, and must be safe there.
class THttpRoutes {
  public:
    using Body = std::function<std::string()>;
    struct Route {
        std::string path;
        std::string contentType;
        Body body;
    };

    explicit THttpRoutes(std::vector<Route> routes) : routes_(std::move(routes)) {}

    bool Serves(std::string_view path) const { return Find(path) != nullptr; }
    // The reply for path, its body made now; none for a path not in the table.
    std::optional<THttpReply> Answer(std::string_view path) const;

  private:
    const Route* Find(std::string_view path) const;

    std::vector<Route> routes_;
};

// The status reports of both programs: GET /status.json (JSON) and GET
// /metrics (the Prometheus text format).
THttpRoutes ReportRoutes(THttpRoutes::Body statusJson, THttpRoutes::Body metrics);

// A status answered in plain text with its own line as the body
// ("404 Not Found\n"): an unknown path (404), a request the reader refuses
// (a wrong method: 405, ...), a head that did not come in time (408).
THttpReply PlainStatusReply(int status);

}  // namespace brivanta::common
