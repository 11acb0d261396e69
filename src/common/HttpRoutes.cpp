#include "common/HttpRoutes.h"

#include "common/HttpRequest.h"
#include "common/PrometheusText.h"

namespace brivanta::common {

std::optional<HttpReply> HttpRoutes::Answer(std::string_view path) const {
    const Route* route = Find(path);
    if (route == nullptr) {
        return std::nullopt;
    }
    return HttpReply{200, route->contentType, route->body()};
}

const HttpRoutes::Route* HttpRoutes::Find(std::string_view path) const {
    for (const Route& route : routes_) {
        if (route.path == path) {
            return &route;
        }
    }
    return nullptr;
}

HttpRoutes ReportRoutes(HttpRoutes::Body statusJson, HttpRoutes::Body metrics) {
    return HttpRoutes({{"/status.json", "application/json", std::move(statusJson)},
                       {"/metrics", kPrometheusContentType, std::move(metrics)}});
}

HttpReply PlainStatusReply(int status) {
    return {status, "text/plain", std::to_string(status) + " " + HttpReasonPhrase(status) + "\n"};
}

}  // namespace brivanta::common
