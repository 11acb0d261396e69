#pragma once

#include <string>

namespace brivanta::common {

// Why a server could not serve TLS with this certificate (chain) and key:
// a file that cannot be read, holds no certificate or key, or a key that
// does not belong to the certificate. Empty when it could.
std::string ServerCertificateProblem(const std::string& certificateFile,
                                     const std::string& keyFile);

}  // namespace brivanta::common
