#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/settings/ServerSetting.h"

namespace brivanta::server {

// The texts exchanged with an Icecast-compatible server, without any I/O.

// Standard base64 with padding, as basic authentication needs it.
std::string Base64(std::string_view bytes);
// Percent-encodes every byte but the unreserved characters and those in
// `keep` (e.g. "/" for a path).
std::string PercentEncode(std::string_view text, std::string_view keep = {});

// What the source connection announces about the stream.
struct TIcecastStream {
    std::string name;  // the stream's name (ice-name); empty: not sent
    std::string contentType;
};

// The request that opens the source connection: PUT on the mount with basic
// authentication, the content type and the ice-* headers.
std::string IcecastSourceRequest(const TIcecastSetting& target, const TIcecastStream& stream);
// The admin request that sets the mount's title (MPEG streams only). The
// title is UTF-8; without saying so Icecast would take it for Latin-1.
std::string IcecastMetadataRequest(const TIcecastSetting& target, std::string_view title);

struct THttpStatus {
    int code = 0;
    std::string reason;
};
// The status of a response head ("HTTP/1.x NNN reason", up to the line's
// end); nullopt when the head does not begin with a status line.
std::optional<THttpStatus> ParseHttpStatus(std::string_view head);
// Where the head of a response ends (after the empty line), or npos while it
// is incomplete.
size_t HttpHeadEnd(std::string_view received);

// The wait before the next connection attempt: 0.5 s, doubling with every
// failure up to 30 s. A connection that streamed for kSteadyMs starts the
// series again.
class TIcecastBackoff {
  public:
    static constexpr int64_t kFirstMs = 500;
    static constexpr int64_t kLongestMs = 30000;
    static constexpr int64_t kSteadyMs = 10000;
    // A refused login is not fixed by trying harder; it is retried this often.
    static constexpr int64_t kRefusedMs = 60000;

    // The wait after a failure, growing the next one.
    int64_t Next();
    void Reset() { nextMs_ = kFirstMs; }

  private:
    int64_t nextMs_ = kFirstMs;
};

// A wait for a log line: "0.5 s", "30 s".
std::string SecondsText(int64_t ms);

}  // namespace brivanta::server
