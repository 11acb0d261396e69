#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brivanta::common {

// The reason phrase of a status code the HTTP ports answer with ("Not Found").
const char* HttpReasonPhrase(int status);

// One request head as an HTTP port needs it.
struct THttpRequest {
    std::string method;
    std::string path;   // the target without its query and fragment
    std::string query;  // what follows the '?' of the target, as sent (not decoded)
    std::vector<std::pair<std::string, std::string>> headers;

    // The value of the first header of that name, compared case-insensitively.
    std::optional<std::string> Header(std::string_view name) const;
};

// Reads a request head from bytes as they arrive. The head must end within
// kMaxHeadBytes; what follows it is ignored. Pure: no I/O, no clock.
class THttpRequestParser {
  public:
    static constexpr size_t kMaxHeadBytes = 8192;

    enum class State { kNeedMore, kComplete, kError };

    // Takes the next bytes; once complete or failed, further bytes are ignored.
    State Feed(std::string_view bytes);
    State Current() const { return state_; }
    const THttpRequest& Request() const { return request_; }
    // The status to answer a failed head with: 400, 405, 414, 431 or 505.
    int ErrorStatus() const { return errorStatus_; }

  private:
    State Fail(int status);
    State Parse(std::string_view head);
    bool ParseRequestLine(std::string_view line);

    std::string buffer_;
    State state_ = State::kNeedMore;
    THttpRequest request_;
    int errorStatus_ = 0;
};

}  // namespace brivanta::common
