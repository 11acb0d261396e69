/*
 * Builds the client's TLS context and caches it. Context returns nothing when TLS is off. It
 * reuses the cached context while the CA and fingerprint are unchanged; otherwise it parses the
 * fingerprint and builds a new client context.
 */
#include "client/ClientTls.h"

namespace brivanta::client {

std::shared_ptr<const common::TlsContext> TClientTls::Context(const TSetting& settings,
                                                              std::string& error) {
    error.clear();
    if (!settings.Tls) {
        return nullptr;
    }
    // The CA and fingerprint are joined with a newline, so a change in either forces a rebuild.
    const std::string key = settings.TlsCa + '\n' + settings.ServerFingerprint;
    if (context_ && madeFor_ == key) {
        return context_;
    }
    context_.reset();
    common::TlsTrust trust{settings.TlsCa, std::nullopt};
    if (!settings.ServerFingerprint.empty()) {
        trust.fingerprint = common::ParseTlsFingerprint(settings.ServerFingerprint);
        if (!trust.fingerprint) {
            error = "ServerFingerprint is not a SHA-256 fingerprint (64 hex digits): " +
                    settings.ServerFingerprint;
            return nullptr;
        }
    }
    context_ = common::TlsContext::ForClient(trust, error);
    // A failed ForClient leaves context_ empty, so the next call builds again even though the key
    // matches.
    madeFor_ = key;
    return context_;
}

}  // namespace brivanta::client
