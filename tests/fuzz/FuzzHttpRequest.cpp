// Fuzz target: any bytes as an HTTP request head, whole and in pieces; both
// readings must agree, and a request must be one the port can answer.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/HttpRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using brivanta::common::THttpRequestParser;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    THttpRequestParser whole;
    whole.Feed(bytes);
    THttpRequestParser pieces;
    // Pieces of 1 to 16 bytes, their sizes taken from the bytes themselves.
    for (size_t at = 0; at < size;) {
        const size_t take = 1 + static_cast<uint8_t>(bytes[at]) % 16;
        pieces.Feed(bytes.substr(at, take));
        at += take;
    }
    if (whole.Current() != pieces.Current() || whole.ErrorStatus() != pieces.ErrorStatus()) {
        std::abort();
    }
    if (whole.Current() == THttpRequestParser::State::kComplete) {
        const auto& request = whole.Request();
        if (request.path.empty() || request.path.front() != '/' ||
            (request.method != "GET" && request.method != "HEAD") ||
            request.path.find_first_of("?# \r\n") != std::string::npos) {
            std::abort();
        }
    }
    if (whole.Current() == THttpRequestParser::State::kNeedMore &&
        size >= THttpRequestParser::kMaxHeadBytes) {
        std::abort();
    }
    return 0;
}
