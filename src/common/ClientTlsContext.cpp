/*
 * Turns the client's TLS settings into a context, or into an error text when the pinned
 * fingerprint does not parse or ForClient fails.
 */
#include "common/ClientTlsContext.h"

namespace brivanta::common {

std::shared_ptr<const TTlsContext> MakeClientTlsContext(bool tls, const std::string& caFile,
                                                        const std::string& fingerprintText,
                                                        std::string& error) {
    // The error is cleared first, so a plain connection returns nullptr with an empty error, which
    // callers tell apart from a failure.
    error.clear();
    if (!tls) {
        return nullptr;
    }
    TTlsTrust trust{caFile, std::nullopt};
    if (!fingerprintText.empty()) {
        trust.fingerprint = ParseTlsFingerprint(fingerprintText);
        if (!trust.fingerprint) {
            error = "ServerFingerprint \"" + fingerprintText +
                    "\" is not a SHA-256 fingerprint (64 hex digits, as openssl x509 -noout "
                    "-fingerprint -sha256 prints them)";
            return nullptr;
        }
    }
    return TTlsContext::ForClient(trust, error);
}

}  // namespace brivanta::common
