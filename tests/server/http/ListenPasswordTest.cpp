#include "server/http/ListenPassword.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brivanta::server {
namespace {

TEST(ListenPasswordTest, ReadsBasicCredentialsAndTheQueryAndComparesThem) {
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string query;
        ListenCredential expected;
    } cases[] = {
        {"nothing", {}, "", ListenCredential::kNone},
        {"basic, any user",
         {{"Authorization", "Basic YW55OnMzY3JldA=="}},
         "",
         ListenCredential::kRight},  // any:s3cret
        {"basic, scheme in any case, no padding",
         {{"authorization", "bAsIc  OnMzY3JldA"}},
         "",
         ListenCredential::kRight},  // :s3cret
        {"basic, password holding a colon",
         {{"Authorization", "Basic dTpzM2NyZXQ6"}},
         "",
         ListenCredential::kWrong},  // u:s3cret:
        {"basic, wrong",
         {{"Authorization", "Basic dTpzM2NyZQ=="}},
         "",
         ListenCredential::kWrong},  // u:s3cre
        {"basic, empty password",
         {{"Authorization", "Basic dTo="}},
         "",
         ListenCredential::kWrong},  // u:
        {"basic, not base64, falls back to the query",
         {{"Authorization", "Basic !!"}},
         "password=s3cret",
         ListenCredential::kRight},
        {"another scheme is no credential",
         {{"Authorization", "Bearer abc"}},
         "",
         ListenCredential::kNone},
        {"query", {}, "password=s3cret", ListenCredential::kRight},
        {"query, percent-decoded among others",
         {},
         "a=1&password=s%33cr%65t&b",
         ListenCredential::kRight},
        {"query, a bad escape stays as it is", {}, "password=s3cret%", ListenCredential::kWrong},
        {"query, '+' stays '+'", {}, "password=s3c+ret", ListenCredential::kWrong},
        {"query, a name ending in password", {}, "mypassword=s3cret", ListenCredential::kNone},
        {"basic wins over the query",
         {{"Authorization", "Basic dTp4"}},
         "password=s3cret",
         ListenCredential::kWrong},  // u:x
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        common::HttpRequest request;
        request.method = "GET";
        request.path = "/stream";
        request.query = c.query;
        request.headers = c.headers;
        EXPECT_EQ(CheckListenPassword(request, "s3cret"), c.expected);
    }
}

}  // namespace
}  // namespace brivanta::server
