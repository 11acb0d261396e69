#include "common/TlsContext.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "common/FileAccess.h"

namespace brivanta::common {

namespace {

SSL_CTX* NewContext(const SSL_METHOD* method) {
    SSL_CTX* context = SSL_CTX_new(method);
    if (context == nullptr) {
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION);
    // Buffers are given back while a connection is idle: with thousands of
    // listeners this is most of a connection's memory.
    SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                  SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_options(context, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(context, 0);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    return context;
}

// The reason a file was not used, and when this process cannot even read
// it, who cannot and what lets it.
std::string FileFailureText(const std::string& path) {
    std::string text = TakeTlsErrorText("unreadable");
    if (const std::string unreadable = UnreadableFileText(path); !unreadable.empty()) {
        text += "; " + unreadable;
    }
    return text;
}

}  // namespace

TTlsContext::TTlsContext(ssl_ctx_st* context, bool server, TTlsTrust trust)
    : context_(context), server_(server), trust_(std::move(trust)) {}

TTlsContext::~TTlsContext() {
    SSL_CTX_free(context_);
}

std::shared_ptr<const TTlsContext> TTlsContext::ForServer(const std::string& certificateFile,
                                                          const std::string& keyFile,
                                                          std::string& error) {
    ERR_clear_error();
    SSL_CTX* context = NewContext(TLS_server_method());
    if (context == nullptr) {
        error = TakeTlsErrorText("TLS is not available");
        return nullptr;
    }
    std::shared_ptr<const TTlsContext> made(new TTlsContext(context, true, {}));
    if (certificateFile.empty() || keyFile.empty()) {
        error = "TLS needs a certificate file and a key file";
        return nullptr;
    }
    if (SSL_CTX_use_certificate_chain_file(context, certificateFile.c_str()) != 1) {
        error = "Cannot use the certificate " + certificateFile + ": " +
                FileFailureText(certificateFile);
        return nullptr;
    }
    if (SSL_CTX_use_PrivateKey_file(context, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        error = "Cannot use the key " + keyFile + ": " + FileFailureText(keyFile);
        return nullptr;
    }
    return made;
}

std::shared_ptr<const TTlsContext> TTlsContext::ForClient(const TTlsTrust& trust,
                                                          std::string& error) {
    ERR_clear_error();
    SSL_CTX* context = NewContext(TLS_client_method());
    if (context == nullptr) {
        error = TakeTlsErrorText("TLS is not available");
        return nullptr;
    }
    std::shared_ptr<const TTlsContext> made(new TTlsContext(context, false, trust));
    if (!trust.caFile.empty()) {
        if (SSL_CTX_load_verify_locations(context, trust.caFile.c_str(), nullptr) != 1) {
            error =
                "Cannot read the CA file " + trust.caFile + ": " + FileFailureText(trust.caFile);
            return nullptr;
        }
    } else if (!trust.fingerprint) {
        SSL_CTX_set_default_verify_paths(context);
    }
    // A pinned fingerprint alone is checked after the handshake; otherwise
    // the chain and the name decide during it.
    SSL_CTX_set_verify(
        context, !trust.caFile.empty() || !trust.fingerprint ? SSL_VERIFY_PEER : SSL_VERIFY_NONE,
        nullptr);
    return made;
}

std::string TakeTlsErrorText(const std::string& fallback) {
    // The earliest error is the cause; those after it say where it surfaced.
    const unsigned long earliest = ERR_get_error();
    ERR_clear_error();
    if (earliest == 0) {
        return fallback;
    }
    const char* reason = ERR_reason_error_string(earliest);
    return reason != nullptr ? reason : fallback;
}

}  // namespace brivanta::common
