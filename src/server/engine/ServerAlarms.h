#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/Alarms.h"

namespace brivanta::server {

// The server's alarms, in the order of kServerAlarms:
// - input device lost: the capture device named by Device is not there, does
//   not start, or stops delivering while it runs; cleared when it captures,
//   or when the server relays;
// - stream output down: the stream port could not start while the stream
//   should run; cleared when the server goes on the air or is stopped;
// - input silent: with a fallback or an alarm command set, the capture stayed below
//   SilenceLevel for SilenceSeconds; cleared after kFallbackReturnSeconds
//   above it;
// - playing fallback: the stream carries the fallback instead of the
//   capture; cleared when it carries the capture again;
// - TLS certificate expiring: the certificate the ports serve ends within
//   kCertificateWarningDays; cleared when one that ends later is served, or
//   when no port uses TLS any more;
// - fallback file missing: the [Fallback] File does not open (the only
//   cover of the input: a Source is used only without a File); cleared
//   when it opens, is unset, or the server relays.
enum TServerAlarm : size_t {
    alInputDeviceLost = 0,
    alStreamOutputDown = 1,
    alInputSilent = 2,
    alFallback = 3,
    alTlsCertificateExpiring = 4,
    alFallbackFileMissing = 5,
};
extern const std::span<const common::TAlarmKind> kServerAlarms;

inline constexpr int64_t kCertificateWarningDays = 14;

// The certificate alarm's verdict on a certificate file that ends at
// endSeconds (since 1970, UTC), at nowSeconds: whether it is expiring, and
// the alarm's text, "the certificate <file> ends on 2027-01-31 12:00 UTC".
struct TCertificateEnd {
    bool expiring = false;
    std::string text;
};
TCertificateEnd CertificateEnd(const std::string& file, int64_t endSeconds, int64_t nowSeconds);

}  // namespace brivanta::server
