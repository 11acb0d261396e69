/*
 * Defines the server's alarm kinds and builds the certificate alarm's verdict and text from a
 * certificate's end time.
 */
#include "server/engine/ServerAlarms.h"

#include <ctime>

namespace brivanta::server {

namespace {

// Kept in the order of TServerAlarm's values, which index this table through kServerAlarms.
constexpr common::TAlarmKind kKinds[] = {
    {"input_device_lost", "input device lost"},
    {"stream_output_down", "stream output down"},
    {"input_silent", "input silent"},
    {"fallback", "playing fallback"},
    {"tls_certificate_expiring", "TLS certificate expiring"},
    {"fallback_file_missing", "fallback file missing"},
};

}  // namespace

const std::span<const common::TAlarmKind> kServerAlarms = kKinds;

TCertificateEnd CertificateEnd(const std::string& file, int64_t endSeconds, int64_t nowSeconds) {
    const time_t end = static_cast<time_t>(endSeconds);
    struct tm parts {};
    gmtime_r(&end, &parts);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", &parts);
    // Expiring once at most 14 days (1209600 s) remain; an end already passed gives a negative
    // difference and counts as expiring.
    return {endSeconds - nowSeconds <= kCertificateWarningDays * 86400,
            "the certificate " + file + " ends on " + date};
}

}  // namespace brivanta::server
