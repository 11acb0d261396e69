/*
 * Makes a self-signed P-256 certificate and its key in memory, writes both into files that must
 * not exist yet, and reads the first certificate of a PEM file back for its fingerprint or its end
 * of validity. MakeSelfSignedCertificate runs MakeSelfSigned, which checks every name, builds the
 * key and certificate and turns them into PEM text. It then calls WriteNewFile for the key before
 * the certificate, and each new descriptor passes through NewFileProblem before a byte is written.
 * A failed certificate write removes the key file just made.
 */
#include "common/TlsCertificate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "common/FileAccess.h"
#include "common/TlsContext.h"

namespace brivanta::common {

namespace {

// Deleters that release each OpenSSL object and FILE on every return path.
struct TFreeKey {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct TFreeCertificate {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct TCloseFile {
    void operator()(FILE* file) const { std::fclose(file); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, TFreeKey>;
using CertificatePtr = std::unique_ptr<X509, TFreeCertificate>;
using FilePtr = std::unique_ptr<FILE, TCloseFile>;

// True for an IPv4 or IPv6 literal; inet_pton writes at most 16 bytes, the size of an IPv6
// address.
bool IsAddressLiteral(const std::string& name) {
    unsigned char scratch[16];
    return inet_pton(AF_INET, name.c_str(), scratch) == 1 ||
           inet_pton(AF_INET6, name.c_str(), scratch) == 1;
}

// "DNS:name,IP:address,..." for the subject alternative names.
std::string AlternativeNames(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) {
        text +=
            (text.empty() ? "" : ",") + std::string(IsAddressLiteral(name) ? "IP:" : "DNS:") + name;
    }
    return text;
}

// The certificate stands as both issuer and subject in the context, as a self-signed one needs;
// X509_add_ext stores a copy, so the made extension is freed in either outcome.
bool AddExtension(X509* certificate, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (extension == nullptr) {
        return false;
    }
    const bool added = X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

// names must not be empty, since its first becomes the common name; nullptr when any extension or
// the signature cannot be made.
CertificatePtr NewCertificate(EVP_PKEY* key, const std::vector<std::string>& names, int days) {
    CertificatePtr certificate(X509_new());
    if (!certificate) {
        return nullptr;
    }
    X509_set_version(certificate.get(), 2);
    // A random 128-bit serial, so that two certificates made for one name are told apart.
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7F;  // a positive number
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get()));
    BN_free(number);
    // Valid from an hour back, so a peer whose clock lags by up to an hour accepts it; 365 days
    // end 31,536,000 seconds from now.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), static_cast<long>(days) * 86400);
    X509_set_pubkey(certificate.get(), key);
    X509_NAME* subject = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(names.front().c_str()), -1,
                               -1, 0);
    // The issuer equals the subject, and X509_sign below uses the certificate's own key: the
    // certificate is self-signed.
    X509_set_issuer_name(certificate.get(), subject);
    if (!AddExtension(certificate.get(), NID_subject_alt_name, AlternativeNames(names)) ||
        !AddExtension(certificate.get(), NID_basic_constraints, "critical,CA:FALSE") ||
        !AddExtension(certificate.get(), NID_key_usage, "critical,digitalSignature") ||
        !AddExtension(certificate.get(), NID_ext_key_usage, "serverAuth") ||
        X509_sign(certificate.get(), key, EVP_sha256()) == 0) {
        return nullptr;
    }
    return certificate;
}

// Why the file just opened on fd is not one this process alone made and
// can give to its owner (this process's user unless one is given) with
// `mode`; empty when it is.
std::string NewFileProblem(int fd, mode_t mode, const std::optional<TFileOwner>& owner) {
    // The owner is set first and the mode after it, so the mode checked below is the one set last.
    if (owner && fchown(fd, owner->uid, owner->gid) != 0) {
        return std::strerror(errno);
    }
    if (fchmod(fd, mode) != 0) {
        return std::strerror(errno);
    }
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        return std::strerror(errno);
    }
    // A second hard link or a file that is not regular means the name reaches something this call
    // did not make alone.
    if (!S_ISREG(info.st_mode) || info.st_nlink != 1) {
        return "not a plain file of its own";
    }
    if (info.st_uid != (owner ? owner->uid : geteuid()) || (info.st_mode & 07777) != mode) {
        return "owner or mode cannot be set";
    }
    return {};
}

// Writes text into a file made here and now: never one that exists, never
// through a symbolic link, with `mode` from its creation; and flushed to
// the disk, so that a rename over an old file never leaves a torn one.
bool WriteNewFile(const std::string& path, const std::string& text, mode_t mode,
                  const std::optional<TFileOwner>& owner, std::string& error) {
    // O_EXCL fails on any existing path, so an old file is never touched; creating with mode &
    // 0600 keeps others out until fchmod sets the final mode, so 0644 starts as 0600.
    const int fd =
        open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0600);
    if (fd < 0) {
        error = "Cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string problem = NewFileProblem(fd, mode, owner);
    // A write interrupted by a signal adds nothing and is retried; any other error ends the loop
    // with its reason.
    for (size_t written = 0; problem.empty() && written < text.size();) {
        const ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno != EINTR) {
            problem = std::strerror(errno);
        }
        written += n > 0 ? static_cast<size_t>(n) : 0;
    }
    if (problem.empty() && fsync(fd) != 0) {
        problem = std::strerror(errno);
    }
    if (close(fd) != 0 && problem.empty()) {
        problem = std::strerror(errno);
    }
    if (!problem.empty()) {
        error = "Cannot write " + path + ": " + problem;
        // Only a file this call created gets here, so the removal never deletes an existing file.
        std::remove(path.c_str());
        return false;
    }
    return true;
}

// The PEM text of what write puts into a memory buffer.
template <typename Write>
std::string PemText(Write write) {
    // BIO_get_mem_data points into memory the BIO owns, so the text is copied into the string
    // before the BIO is freed; an empty string stands for failure.
    const std::unique_ptr<BIO, decltype(&BIO_free)> memory(BIO_new(BIO_s_mem()), BIO_free);
    if (!memory || write(memory.get()) != 1) {
        return {};
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(memory.get(), &data);
    return std::string(data, static_cast<size_t>(size));
}

// The certificate and its key as PEM texts, with the certificate's
// fingerprint; false and `error` when a name is not one.
struct TSelfSignedCertificate {
    std::string certificatePem;
    std::string keyPem;
    TlsFingerprint fingerprint{};
};
bool MakeSelfSigned(const std::vector<std::string>& names, int days, TSelfSignedCertificate& made,
                    std::string& error) {
    if (names.empty()) {
        error = "A certificate needs at least one host name or address";
        return false;
    }
    // Every name is checked before a key is made, so a rejected name never reaches the alternative
    // names' text.
    for (const auto& name : names) {
        if (!IsCertificateName(name)) {
            error = "Not a host name or address: " + name;
            return false;
        }
    }
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key) {
        error = "Cannot make a key: " + TakeTlsErrorText("unknown error");
        return false;
    }
    const CertificatePtr certificate = NewCertificate(key.get(), names, days);
    if (!certificate) {
        error = "Cannot make the certificate: " + TakeTlsErrorText("bad host name or address");
        return false;
    }
    // The key goes out as unencrypted PEM: no cipher and no passphrase.
    made.keyPem = PemText([&](BIO* out) {
        return PEM_write_bio_PrivateKey(out, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    made.certificatePem =
        PemText([&](BIO* out) { return PEM_write_bio_X509(out, certificate.get()); });
    if (made.keyPem.empty() || made.certificatePem.empty()) {
        error = "Cannot make the certificate: " + TakeTlsErrorText("out of memory");
        return false;
    }
    made.fingerprint = TlsFingerprintOf(certificate.get());
    return true;
}

}  // namespace

// Letters, digits, '-', '.', '_' and a leading "*." for a wildcard: nothing
// else may reach the alternative names' text, where a comma would add a name
// of its own.
bool IsCertificateName(const std::string& name) {
    if (IsAddressLiteral(name)) {
        return true;
    }
    // A wildcard's "*." is cut off before the checks: "*.lan" is judged as "lan", and "*." alone
    // leaves nothing and fails.
    const std::string rest = name.starts_with("*.") ? name.substr(2) : name;
    // 253 characters is the longest DNS name; ".lan" and "-lan" fail on their first character, and
    // a comma or space anywhere fails the character test.
    return !rest.empty() && rest.size() <= 253 && rest.front() != '.' && rest.front() != '-' &&
           std::all_of(rest.begin(), rest.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' ||
                      c == '_';
           });
}

bool MakeSelfSignedCertificate(const std::string& certificateFile, const std::string& keyFile,
                               const std::vector<std::string>& names, int days,
                               TlsFingerprint& fingerprint, std::string& error,
                               const std::optional<TFileOwner>& owner) {
    TSelfSignedCertificate made;
    // When the key cannot be written, nothing is left, since WriteNewFile removes a file it made
    // and then failed to fill.
    if (!MakeSelfSigned(names, days, made, error) ||
        !WriteNewFile(keyFile, made.keyPem, 0600, owner, error)) {
        return false;
    }
    if (!WriteNewFile(certificateFile, made.certificatePem, 0644, owner, error)) {
        // The certificate failed after the key was written, so the key file is removed too.
        std::remove(keyFile.c_str());
        return false;
    }
    fingerprint = made.fingerprint;
    return true;
}

namespace {

// The first certificate of a PEM file; nullptr and `error` when it holds none.
CertificatePtr ReadCertificate(const std::string& certificateFile, std::string& error) {
    const FilePtr file(std::fopen(certificateFile.c_str(), "r"));
    if (!file) {
        error = "Cannot read " + certificateFile + ": " + std::strerror(errno);
        if (const std::string unreadable = UnreadableFileText(certificateFile);
            !unreadable.empty()) {
            error += "; " + unreadable;
        }
        return nullptr;
    }
    // Only the first PEM certificate is read; any chain after it is ignored.
    CertificatePtr certificate(PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
    if (!certificate) {
        error = certificateFile + " holds no certificate: " + TakeTlsErrorText("unreadable");
    }
    return certificate;
}

}  // namespace

bool ReadCertificateFingerprint(const std::string& certificateFile, TlsFingerprint& fingerprint,
                                std::string& error) {
    const CertificatePtr certificate = ReadCertificate(certificateFile, error);
    if (!certificate) {
        return false;
    }
    fingerprint = TlsFingerprintOf(certificate.get());
    return true;
}

bool ReadCertificateEnd(const std::string& certificateFile, int64_t& endSeconds,
                        std::string& error) {
    const CertificatePtr certificate = ReadCertificate(certificateFile, error);
    if (!certificate) {
        return false;
    }
    struct tm end {};
    // ASN1_TIME_to_tm gives the end as UTC fields; timegm reads them as UTC, where mktime would
    // shift them by the local time zone.
    if (ASN1_TIME_to_tm(X509_get0_notAfter(certificate.get()), &end) != 1) {
        error = certificateFile + ": the certificate's end does not read";
        return false;
    }
    endSeconds = static_cast<int64_t>(timegm(&end));
    return true;
}

}  // namespace brivanta::common
