#include "TlsSessionFailure.h"

#include <dlfcn.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>

namespace {

std::atomic<bool> failing{false};

using SslNew = SSL* (*)(SSL_CTX*);

// OpenSSL's own SSL_new, the one this program's definition stands in front of.
SslNew LibrarySslNew() {
    static const auto library = reinterpret_cast<SslNew>(dlsym(RTLD_NEXT, "SSL_new"));
    return library;
}

}  // namespace

namespace brivanta::test {

TlsSessionFailure::TlsSessionFailure() {
    failing = true;
}

TlsSessionFailure::~TlsSessionFailure() {
    failing = false;
}

}  // namespace brivanta::test

// The program's SSL_new: the library's, unless sessions are to fail; then
// the error a failed allocation leaves, and no session.
extern "C" SSL* SSL_new(SSL_CTX* context) {
    if (failing) {
        ERR_raise(ERR_LIB_SSL, ERR_R_MALLOC_FAILURE);
        return nullptr;
    }
    return LibrarySslNew()(context);
}
