#include "common/TlsSession.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace brivanta::common {

namespace {

// The largest plaintext of one TLS record.
constexpr size_t kRecordPlaintext = 16384;

TTlsSession* SessionOf(BIO* bio) {
    return static_cast<TTlsSession*>(BIO_get_data(bio));
}

int BioWrite(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    return SessionOf(bio)->TransportWrite(data, size);
}

int BioRead(BIO* bio, char* data, int size) {
    BIO_clear_retry_flags(bio);
    bool wouldBlock = false;
    const int got = SessionOf(bio)->TransportRead(data, size, wouldBlock);
    if (wouldBlock) {
        BIO_set_retry_read(bio);
    }
    return got;
}

long BioControl(BIO*, int command, long, void*) {
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int BioCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

// The record layer's transport: the session's own socket calls, so that a
// record the socket cannot take at once is kept instead of refused.
BIO_METHOD* SocketMethod() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* made =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "brivanta socket");
        BIO_meth_set_write(made, BioWrite);
        BIO_meth_set_read(made, BioRead);
        BIO_meth_set_ctrl(made, BioControl);
        BIO_meth_set_create(made, BioCreate);
        return made;
    }();
    return method;
}

// Where a session keeps itself on its SSL, for the verify callback.
int SessionIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

bool IsAddressLiteral(const std::string& host) {
    unsigned char scratch[16];
    return inet_pton(AF_INET, host.c_str(), scratch) == 1 ||
           inet_pton(AF_INET6, host.c_str(), scratch) == 1;
}

}  // namespace

// SSL_new and BIO_new fail only for want of memory. The session is then one
// whose handshake fails with the reason, so that its owner ends the
// connection on its usual failure path, with its log line.
TTlsSession::TTlsSession(std::shared_ptr<const TTlsContext> context, int fd)
    : context_(std::move(context)), ssl_(nullptr), fd_(fd) {
    ERR_clear_error();
    ssl_ = SSL_new(context_->Native());
    BIO* bio = ssl_ != nullptr ? BIO_new(SocketMethod()) : nullptr;
    if (bio == nullptr) {
        SSL_free(ssl_);
        ssl_ = nullptr;
        failure_ = "No TLS session could be made: " + TakeTlsErrorText("out of memory");
        return;
    }
    BIO_set_data(bio, this);
    SSL_set_bio(ssl_, bio, bio);
}

TTlsSession::~TTlsSession() {
    SSL_free(ssl_);
}

std::unique_ptr<TTlsSession> TTlsSession::Accept(std::shared_ptr<const TTlsContext> context,
                                                 int fd) {
    auto session = std::unique_ptr<TTlsSession>(new TTlsSession(std::move(context), fd));
    if (session->ssl_ != nullptr) {
        SSL_set_accept_state(session->ssl_);
    }
    return session;
}

std::unique_ptr<TTlsSession> TTlsSession::Connect(std::shared_ptr<const TTlsContext> context,
                                                  int fd, const std::string& serverName) {
    auto session = std::unique_ptr<TTlsSession>(new TTlsSession(std::move(context), fd));
    SSL* ssl = session->ssl_;
    if (ssl == nullptr) {
        return session;
    }
    SSL_set_connect_state(ssl);
    const TTlsTrust& trust = session->context_->Trust();
    const bool byCa = !trust.caFile.empty() || !trust.fingerprint;
    if (trust.fingerprint) {
        // Checked at the certificate's arrival, so that a mismatch ends the
        // handshake with an alert the server sees.
        SSL_set_verify(ssl, SSL_VERIFY_PEER, &TTlsSession::VerifyCertificate);
    }
    if (IsAddressLiteral(serverName)) {
        if (byCa) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), serverName.c_str());
        }
    } else if (!serverName.empty()) {
        SSL_set_tlsext_host_name(ssl, serverName.c_str());
        if (byCa) {
            SSL_set1_host(ssl, serverName.c_str());
        }
    }
    SSL_set_ex_data(ssl, SessionIndex(), session.get());
    return session;
}

// The pinned fingerprint decides for the server's own certificate; the
// chain above it counts only when a CA file is set as well.
int TTlsSession::VerifyCertificate(int chainValid, x509_store_ctx_st* store) {
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* session = static_cast<TTlsSession*>(SSL_get_ex_data(ssl, SessionIndex()));
    const TTlsTrust& trust = session->context_->Trust();
    const bool byCa = !trust.caFile.empty();
    if (X509_STORE_CTX_get_error_depth(store) > 0) {
        return byCa ? chainValid : 1;
    }
    const TlsFingerprint presented = TlsFingerprintOf(X509_STORE_CTX_get_current_cert(store));
    if (presented != *trust.fingerprint) {
        session->failure_ = "Server certificate does not match ServerFingerprint: it is " +
                            TlsFingerprintText(presented);
        return 0;
    }
    return byCa ? chainValid : 1;
}

TTlsSession::Progress TTlsSession::Handshake() {
    if (established_) {
        return Progress::kDone;
    }
    if (!failure_.empty()) {
        return Progress::kFailed;
    }
    Flush();
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl_);
    if (result == 1) {
        established_ = true;
        Flush();
        return Progress::kDone;
    }
    const int error = SSL_get_error(ssl_, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        Flush();
        return Progress::kPending;
    }
    // The alert that tells the peer why goes out as far as the socket takes it.
    Flush();
    if (!failure_.empty()) {  // the pinned fingerprint did not match
        ERR_clear_error();
        return Progress::kFailed;
    }
    const long verify = SSL_get_verify_result(ssl_);
    if (error == SSL_ERROR_SSL && verify != X509_V_OK) {
        ERR_clear_error();
        failure_ = "Server certificate does not match " +
                   std::string(context_->Trust().caFile.empty() ? "the system's CAs"
                                                                : context_->Trust().caFile) +
                   ": " + X509_verify_cert_error_string(verify);
        return Progress::kFailed;
    }
    ErrorFromResult(result, "TLS handshake");
    return Progress::kFailed;
}

TlsFingerprint TTlsSession::PeerFingerprint() const {
    return TlsFingerprintOf(ssl_ != nullptr ? SSL_get0_peer_certificate(ssl_) : nullptr);
}

ssize_t TTlsSession::Send(const iovec* parts, size_t count) {
    if (!established_) {
        errno = ENOTCONN;
        return -1;
    }
    if (!Flush()) {
        return -1;
    }
    // One record from the parts, gathered into a scratch of the thread: the
    // record layer encrypts from it, and nothing of it is kept afterwards.
    thread_local std::array<uint8_t, kRecordPlaintext> gathered;
    size_t size = 0;
    for (size_t i = 0; i < count && size < gathered.size(); ++i) {
        const size_t take = std::min(parts[i].iov_len, gathered.size() - size);
        std::memcpy(gathered.data() + size, parts[i].iov_base, take);
        size += take;
    }
    if (size == 0) {
        return 0;
    }
    ERR_clear_error();
    const int result = SSL_write(ssl_, gathered.data(), static_cast<int>(size));
    if (result <= 0) {
        errno = ErrorFromResult(result, "TLS write");
        return -1;
    }
    Flush();
    return result;
}

bool TTlsSession::Flush() {
    if (transportError_ != 0) {
        errno = transportError_;
        return false;
    }
    while (PendingBytes() > 0) {
        const ssize_t sent =
            send(fd_, pending_.data() + pendingFrom_, PendingBytes(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                transportError_ = errno;
            }
            return false;  // errno tells which
        }
        pendingFrom_ += static_cast<size_t>(sent);
    }
    if (PendingBytes() == 0 && !pending_.empty()) {
        pending_.clear();
        pending_.shrink_to_fit();  // a parked listener's record, not kept once it went
        pendingFrom_ = 0;
    }
    return PendingBytes() == 0;
}

int TTlsSession::Receive(void* data, size_t size, size_t& got) {
    got = 0;
    if (!established_) {
        return ENOTCONN;
    }
    if (size == 0) {
        return 0;
    }
    ERR_clear_error();
    const int result = SSL_read(ssl_, data, static_cast<int>(std::min<size_t>(size, INT32_MAX)));
    if (result > 0) {
        got = static_cast<size_t>(result);
        return 0;
    }
    const int error = SSL_get_error(ssl_, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        return 0;
    }
    if (error == SSL_ERROR_ZERO_RETURN) {
        return ECONNRESET;
    }
    return ErrorFromResult(result, "TLS read");
}

void TTlsSession::Shutdown() {
    if (established_) {
        ERR_clear_error();
        SSL_shutdown(ssl_);
        ERR_clear_error();
        Flush();
    }
}

int TTlsSession::TransportWrite(const char* data, int size) {
    if (transportError_ != 0) {
        errno = transportError_;
        return -1;
    }
    size_t sent = 0;
    if (PendingBytes() == 0) {
        for (;;) {
            const ssize_t n =
                send(fd_, data, static_cast<size_t>(size), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0) {
                sent = static_cast<size_t>(n);
                break;
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                transportError_ = errno;
                return -1;
            }
            break;
        }
    }
    pending_.insert(pending_.end(), data + sent, data + size);
    return size;
}

int TTlsSession::TransportRead(char* data, int size, bool& wouldBlock) {
    for (;;) {
        const ssize_t got = recv(fd_, data, static_cast<size_t>(size), MSG_DONTWAIT);
        if (got >= 0) {
            return static_cast<int>(got);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            wouldBlock = true;
        } else {
            transportError_ = errno;
        }
        return -1;
    }
}

// Sets the failure text and gives the errno value that stands for it: the
// socket's own error, ECONNRESET for a connection that simply ended, EPROTO
// for a fault of the TLS layer.
int TTlsSession::ErrorFromResult(int result, const std::string& during) {
    const int error = SSL_get_error(ssl_, result);
    if (transportError_ != 0) {
        ERR_clear_error();
        failure_ = during + " failed: " + std::strerror(transportError_);
        return transportError_;
    }
    if (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_ZERO_RETURN) {
        const std::string reason = TakeTlsErrorText("");
        failure_ = during + " failed: " + (reason.empty() ? "the connection was closed" : reason);
        return ECONNRESET;
    }
    failure_ = during + " failed: " + TakeTlsErrorText("protocol error");
    return EPROTO;
}

}  // namespace brivanta::common
