#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/TlsFingerprint.h"

struct ssl_ctx_st;

namespace brivanta::common {

// How a client trusts the server's certificate: by a CA file (the server's
// name or address checked against it), by a pinned fingerprint (no name
// check), or both; with neither, by the system's CAs and the name.
struct TTlsTrust {
    std::string caFile;
    std::optional<TlsFingerprint> fingerprint;
};

// The TLS settings that many connections share: TLS 1.3 only, no session
// tickets (a listener's reconnection logs in anew anyway). Immutable once
// made, so any thread may start sessions on it.
class TTlsContext {
  public:
    ~TTlsContext();
    TTlsContext(const TTlsContext&) = delete;
    TTlsContext& operator=(const TTlsContext&) = delete;

    // A server's context: its certificate (with any chain after it) and its
    // private key, both PEM files. nullptr and `error` when either cannot be
    // used.
    static std::shared_ptr<const TTlsContext> ForServer(const std::string& certificateFile,
                                                        const std::string& keyFile,
                                                        std::string& error);
    // A client's context; nullptr and `error` when the CA file cannot be read.
    static std::shared_ptr<const TTlsContext> ForClient(const TTlsTrust& trust, std::string& error);

    bool IsServer() const { return server_; }
    const TTlsTrust& Trust() const { return trust_; }
    ssl_ctx_st* Native() const { return context_; }

  private:
    TTlsContext(ssl_ctx_st* context, bool server, TTlsTrust trust);

    ssl_ctx_st* context_;
    bool server_;
    TTlsTrust trust_;
};

// The text of the earliest OpenSSL error of this thread, the cause (and
// the queue cleared), or `fallback` when there is none.
std::string TakeTlsErrorText(const std::string& fallback);

}  // namespace brivanta::common
