/*
 * Answers HTTP paths from a fixed table. Find looks up a path and Answer turns the match into a
 * 200 reply, calling the route's body function afresh for each request. ReportRoutes builds the
 * two report paths, and PlainStatusReply builds the text reply for a status.
 */
#include "common/HttpRoutes.h"

#include "common/HttpRequest.h"
#include "common/PrometheusText.h"

namespace brivanta::common {

std::optional<THttpReply> THttpRoutes::Answer(std::string_view path) const {
    const Route* route = Find(path);
    if (route == nullptr) {
        return std::nullopt;
    }
    return THttpReply{200, route->contentType, route->body()};
}

// An exact, case-sensitive comparison in table order; with a duplicated path, the first entry
// wins.
const THttpRoutes::Route* THttpRoutes::Find(std::string_view path) const {
    for (const Route& route : routes_) {
        if (route.path == path) {
            return &route;
        }
    }
    return nullptr;
}

THttpRoutes ReportRoutes(THttpRoutes::Body statusJson, THttpRoutes::Body metrics) {
    return THttpRoutes({{"/status.json", "application/json", std::move(statusJson)},
                        {"/metrics", kPrometheusContentType, std::move(metrics)}});
}

THttpReply PlainStatusReply(int status) {
    // A status missing from HttpReasonPhrase reads, for example, "418 Error\n".
    return {status, "text/plain", std::to_string(status) + " " + HttpReasonPhrase(status) + "\n"};
}

}  // namespace brivanta::common
