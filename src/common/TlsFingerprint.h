#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

struct x509_st;

namespace brivanta::common {

// A certificate's SHA-256 fingerprint: the hash of its DER form, the way a
// station pins its server's certificate (as SSH pins host keys).
using TlsFingerprint = std::array<uint8_t, 32>;

// Reads a fingerprint as `openssl x509 -noout -fingerprint -sha256` prints
// it: an optional "... Fingerprint=" prefix, 64 hex digits, colons, spaces
// and case ignored. nullopt for anything else.
std::optional<TlsFingerprint> ParseTlsFingerprint(const std::string& text);
// Why `text` cannot pin a certificate: "<subject> is not a SHA-256
// fingerprint: ..." with how to get one; empty for a fingerprint, and for an
// empty text (nothing pinned).
std::string TlsFingerprintProblem(const std::string& subject, const std::string& text);
// "AB:CD:...", upper case with colons, as openssl prints it.
std::string TlsFingerprintText(const TlsFingerprint& fingerprint);
// The fingerprint of a certificate in DER form.
TlsFingerprint TlsFingerprintOf(std::span<const uint8_t> der);
// The fingerprint of an OpenSSL certificate; all zeros for none.
TlsFingerprint TlsFingerprintOf(const x509_st* certificate);

}  // namespace brivanta::common
