#include "server/icecast/IcecastProtocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brivanta::server {
namespace {

TIcecastSetting Target() {
    TIcecastSetting target;
    target.Host = "radio.example";
    target.Port = 8000;
    target.Mount = "/stream";
    target.User = "source";
    target.Password = "hackme";
    return target;
}

TEST(IcecastProtocolTest, Base64PadsEachLengthOfTheLastGroup) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"source:hackme", "c291cmNlOmhhY2ttZQ=="},
        {std::string("\xFF\xFE\x00", 3), "//4A"},
    };
    for (const auto& [bytes, encoded] : cases) {
        EXPECT_EQ(Base64(bytes), encoded) << bytes;
    }
}

TEST(IcecastProtocolTest, PercentEncodingKeepsOnlyUnreservedAndKeptCharacters) {
    struct Case {
        std::string text, keep, encoded;
    };
    const std::vector<Case> cases = {
        {"Artist - Song", "", "Artist%20-%20Song"},
        {"a&b=c?d#e+f%g", "", "a%26b%3Dc%3Fd%23e%2Bf%25g"},
        {"Wörld", "", "W%C3%B6rld"},
        {"/live/one two", "", "%2Flive%2Fone%20two"},
        {"/live/one two", "/", "/live/one%20two"},
        {"A-z_0.9~", "", "A-z_0.9~"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PercentEncode(c.text, c.keep), c.encoded) << c.text;
    }
}

TEST(IcecastProtocolTest, SourceRequestCarriesAuthTypeAndStreamHeaders) {
    TIcecastSetting target = Target();
    target.Public = true;
    target.Description = "Live\r\nX-Injected: 1";
    const std::string request = IcecastSourceRequest(target, {"Test FM", "audio/mpeg"});
    EXPECT_EQ(request.rfind("PUT /stream HTTP/1.1\r\n", 0), 0u) << request;
    for (const char* line :
         {"\r\nHost: radio.example:8000\r\n", "\r\nAuthorization: Basic c291cmNlOmhhY2ttZQ==\r\n",
          "\r\nContent-Type: audio/mpeg\r\n", "\r\nice-name: Test FM\r\n",
          "\r\nice-description: LiveX-Injected: 1\r\n", "\r\nice-public: 1\r\n"}) {
        EXPECT_NE(request.find(line), std::string::npos) << line << " in\n" << request;
    }
    EXPECT_EQ(request.substr(request.size() - 4), "\r\n\r\n");
    EXPECT_EQ(request.find("\r\n\r\n"), request.size() - 4);

    target.Public = false;
    target.Description.clear();
    const std::string plain = IcecastSourceRequest(target, {"", "audio/ogg"});
    EXPECT_NE(plain.find("\r\nice-public: 0\r\n"), std::string::npos);
    EXPECT_EQ(plain.find("ice-name"), std::string::npos);
    EXPECT_EQ(plain.find("ice-description"), std::string::npos);
}

TEST(IcecastProtocolTest, MetadataRequestEncodesMountAndTitle) {
    const std::string request = IcecastMetadataRequest(Target(), "Tom & Jerry: 100% Hits");
    EXPECT_EQ(request.rfind("GET /admin/metadata?mount=%2Fstream&mode=updinfo&charset=UTF-8&song="
                            "Tom%20%26%20Jerry%3A%20100%25%20Hits HTTP/1.0\r\n",
                            0),
              0u)
        << request;
    EXPECT_NE(request.find("\r\nAuthorization: Basic c291cmNlOmhhY2ttZQ==\r\n"), std::string::npos);
}

TEST(IcecastProtocolTest, StatusLines) {
    struct Case {
        std::string head;
        int code;  // 0: not a status line
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"HTTP/1.0 200 OK\r\n\r\n", 200, "OK"},
        {"HTTP/1.1 401 Authentication Required\r\nServer: x\r\n\r\n", 401,
         "Authentication Required"},
        {"HTTP/1.0 403 Forbidden\n", 403, "Forbidden"},
        {"HTTP/1.1 100 Continue\r\n\r\n", 100, "Continue"},
        {"HTTP/1.0 204\r\n", 204, ""},
        {"ICY 200 OK\r\n", 0, ""},
        {"HTTP/1.0 20 OK\r\n", 0, ""},
        {"HTTP/1.0 2000 OK\r\n", 0, ""},
        {"HTTP/1.0 2x0 OK\r\n", 0, ""},
        {"", 0, ""},
        {"<html>", 0, ""},
    };
    for (const auto& c : cases) {
        const auto status = ParseHttpStatus(c.head);
        EXPECT_EQ(status ? status->code : 0, c.code) << c.head;
        if (status) {
            EXPECT_EQ(status->reason, c.reason) << c.head;
        }
    }
}

TEST(IcecastProtocolTest, HeadEndsAtTheFirstEmptyLine) {
    EXPECT_EQ(HttpHeadEnd("HTTP/1.0 200 OK\r\n\r\nbody"), 19u);
    EXPECT_EQ(HttpHeadEnd("HTTP/1.0 200 OK\n\nbody"), 17u);
    EXPECT_EQ(HttpHeadEnd("HTTP/1.0 200 OK\r\nServer: x\r\n"), std::string::npos);
}

TEST(IcecastProtocolTest, BackoffDoublesToThirtySecondsAndStartsAgainOnReset) {
    TIcecastBackoff backoff;
    std::vector<int64_t> waits;
    for (int i = 0; i < 9; ++i) {
        waits.push_back(backoff.Next());
    }
    EXPECT_EQ(waits,
              (std::vector<int64_t>{500, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
    backoff.Reset();
    EXPECT_EQ(backoff.Next(), 500);
    EXPECT_EQ(SecondsText(500), "0.5 s");
    EXPECT_EQ(SecondsText(30000), "30 s");
}

}  // namespace
}  // namespace brivanta::server
