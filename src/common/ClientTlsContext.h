#pragma once

#include <memory>
#include <string>

#include "common/TlsContext.h"

namespace brivanta::common {

// A connecting side's TLS context from its three settings: Tls, a CA file
// (empty: none) and a pinned server fingerprint as text (empty: none).
// nullptr and no error: the connection is plain. nullptr and `error`: TLS is
// asked for but cannot be used as set (a fingerprint that does not read, a
// CA file that cannot be read), so nothing may connect.
std::shared_ptr<const TTlsContext> MakeClientTlsContext(bool tls, const std::string& caFile,
                                                        const std::string& fingerprintText,
                                                        std::string& error);

}  // namespace brivanta::common
