#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/TlsFingerprint.h"

namespace brivanta::common {

// Whether a certificate may name this: an IP address, or a host name of
// letters, digits, '-', '.' and '_' (a leading "*." for a wildcard).
bool IsCertificateName(const std::string& name);

// Who the files made belong to, when not to this process's user.
struct TFileOwner {
    uid_t uid = 0;
    gid_t gid = 0;
};

// A self-signed certificate for a station's server: an ECDSA P-256 key and
// a certificate naming the given host names and addresses (the first is also
// its common name), valid for `days`. It is no CA (CA:FALSE, no certificate
// signing), so trusted as a CA file it vouches for its own names only.
// Both are written into new files: neither may exist yet, and neither is
// written through a symbolic link. The key file is readable by its owner
// only from its creation, the certificate by all (0644); given an owner,
// both belong to it (and its group) before a byte is written. false and
// `error` when a name is not one or a file cannot be made or written so;
// then neither is left.
bool MakeSelfSignedCertificate(const std::string& certificateFile, const std::string& keyFile,
                               const std::vector<std::string>& names, int days,
                               TlsFingerprint& fingerprint, std::string& error,
                               const std::optional<TFileOwner>& owner = std::nullopt);

// The fingerprint of the first certificate of a PEM file; false and `error`
// when it holds none.
bool ReadCertificateFingerprint(const std::string& certificateFile, TlsFingerprint& fingerprint,
                                std::string& error);

// The end of the validity of the first certificate of a PEM file, in
// seconds since 1970 (UTC); false and `error` when it holds none.
bool ReadCertificateEnd(const std::string& certificateFile, int64_t& endSeconds,
                        std::string& error);

}  // namespace brivanta::common
