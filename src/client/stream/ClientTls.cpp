/*
 * Builds the TLS context lazily and keeps it until the CA or fingerprint setting changes, so an
 * unchanged setting reuses the same context.
 */
#include "client/stream/ClientTls.h"

#include "common/ClientTlsContext.h"

namespace brivanta::client {

std::shared_ptr<const common::TTlsContext> TClientTls::Context(const TSetting& settings,
                                                               std::string& error) {
    error.clear();
    if (!settings.Tls) {
        return nullptr;
    }
    // The newline-joined settings form the cache key; a null context_ from a failed attempt is
    // never reused and is made again.
    const std::string key = settings.TlsCa + '\n' + settings.ServerFingerprint;
    if (context_ && madeFor_ == key) {
        return context_;
    }
    context_ =
        common::MakeClientTlsContext(true, settings.TlsCa, settings.ServerFingerprint, error);
    madeFor_ = key;
    return context_;
}

}  // namespace brivanta::client
