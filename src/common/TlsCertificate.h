#pragma once

#include <string>
#include <vector>

#include "common/TlsFingerprint.h"

namespace brivanta::common {

// Whether a certificate may name this: an IP address, or a host name of
// letters, digits, '-', '.' and '_' (a leading "*." for a wildcard).
bool IsCertificateName(const std::string& name);

// A self-signed certificate for a station's server: an ECDSA P-256 key and
// a certificate naming the given host names and addresses (the first is also
// its common name), valid for `days`. The key file is written readable by
// its owner only. false and `error` when a file cannot be written.
bool MakeSelfSignedCertificate(const std::string& certificateFile, const std::string& keyFile,
                               const std::vector<std::string>& names, int days,
                               TlsFingerprint& fingerprint, std::string& error);

// The fingerprint of the first certificate of a PEM file; false and `error`
// when it holds none.
bool ReadCertificateFingerprint(const std::string& certificateFile, TlsFingerprint& fingerprint,
                                std::string& error);

}  // namespace brivanta::common
