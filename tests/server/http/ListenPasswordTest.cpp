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
        TListenCredential expected;
    } cases[] = {
        {"nothing", {}, "", TListenCredential::kNone},
        {"basic, any user",
         {{"Authorization", "Basic YW55OnMzY3JldA=="}},
         "",
         TListenCredential::kRight},  // any:s3cret
        {"basic, scheme in any case, no padding",
         {{"authorization", "bAsIc  OnMzY3JldA"}},
         "",
         TListenCredential::kRight},  // :s3cret
        {"basic, password holding a colon",
         {{"Authorization", "Basic dTpzM2NyZXQ6"}},
         "",
         TListenCredential::kWrong},  // u:s3cret:
        {"basic, wrong",
         {{"Authorization", "Basic dTpzM2NyZQ=="}},
         "",
         TListenCredential::kWrong},  // u:s3cre
        {"basic, empty password",
         {{"Authorization", "Basic dTo="}},
         "",
         TListenCredential::kWrong},  // u:
        {"basic, not base64, falls back to the query",
         {{"Authorization", "Basic !!"}},
         "password=s3cret",
         TListenCredential::kRight},
        {"another scheme is no credential",
         {{"Authorization", "Bearer abc"}},
         "",
         TListenCredential::kNone},
        {"query", {}, "password=s3cret", TListenCredential::kRight},
        {"query, percent-decoded among others",
         {},
         "a=1&password=s%33cr%65t&b",
         TListenCredential::kRight},
        {"query, a bad escape stays as it is", {}, "password=s3cret%", TListenCredential::kWrong},
        {"query, '+' stays '+'", {}, "password=s3c+ret", TListenCredential::kWrong},
        {"query, a name ending in password", {}, "mypassword=s3cret", TListenCredential::kNone},
        {"basic wins over the query",
         {{"Authorization", "Basic dTp4"}},
         "password=s3cret",
         TListenCredential::kWrong},  // u:x
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        common::THttpRequest request;
        request.method = "GET";
        request.path = "/stream";
        request.query = c.query;
        request.headers = c.headers;
        EXPECT_EQ(CheckListenPassword(request, "s3cret"), c.expected);
    }
}

}  // namespace
}  // namespace brivanta::server
