/*
 * Tests for the report routes and plain status replies. ReportRoutes maps the exact paths
 * /status.json and /metrics to replies whose bodies come from the two given functions, with JSON
 * and Prometheus content types. Any other path is neither served nor answered. PlainStatusReply
 * makes a text/plain reply whose body is the code, its reason phrase and a newline.
 */
#include "common/HttpRoutes.h"

#include <gtest/gtest.h>

#include <string>

#include "common/PrometheusText.h"

namespace brivanta::common {
namespace {

// Each body function counts its calls. Paths match only exactly, so a trailing slash or an empty
// path is not served.
TEST(HttpRoutesTest, ReportPathsAnswerTheirBodyOthersNone) {
    int statusCalls = 0;
    int metricsCalls = 0;
    const THttpRoutes routes = ReportRoutes(
        [&] {
            ++statusCalls;
            return std::string("{}");
        },
        [&] {
            ++metricsCalls;
            return std::string("up 1\n");
        });
    struct Case {
        const char* path;
        bool served;
        const char* contentType;
        const char* body;
    };
    const Case cases[] = {
        {"/status.json", true, "application/json", "{}"},
        {"/metrics", true, kPrometheusContentType, "up 1\n"},
        {"/status.json/", false, "", ""},
        {"/stream", false, "", ""},
        {"", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Serves is asked before Answer; the final counts of 1 show that Serves builds no body.
        EXPECT_EQ(routes.Serves(c.path), c.served);
        const auto reply = routes.Answer(c.path);
        ASSERT_EQ(reply.has_value(), c.served);
        if (reply) {
            EXPECT_EQ(reply->status, 200);
            EXPECT_EQ(reply->contentType, c.contentType);
            EXPECT_EQ(reply->body, c.body);
        }
    }
    // Each body is made only when its own path is asked for.
    EXPECT_EQ(statusCalls, 1);
    EXPECT_EQ(metricsCalls, 1);
}

TEST(HttpRoutesTest, PlainStatusReplyNamesItsStatus) {
    struct Case {
        int status;
        const char* body;
    };
    const Case cases[] = {
        {404, "404 Not Found\n"},
        {405, "405 Method Not Allowed\n"},
        {408, "408 Request Timeout\n"},
        {500, "500 Internal Server Error\n"},
    };
    for (const Case& c : cases) {
        // For 404 the body is "404 Not Found\n".
        const THttpReply reply = PlainStatusReply(c.status);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.contentType, "text/plain");
        EXPECT_EQ(reply.body, c.body);
    }
}

}  // namespace
}  // namespace brivanta::common
