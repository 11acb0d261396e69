#include "common/TlsFileCheck.h"

#include <openssl/ssl.h>

#include "common/TlsContext.h"

namespace brivanta::common {

std::string ServerCertificateProblem(const std::string& certificateFile,
                                     const std::string& keyFile) {
    std::string error;
    const auto context = TTlsContext::ForServer(certificateFile, keyFile, error);
    if (!context) {
        return error;
    }
    // Loading compares the key with the certificate only when both are of
    // one kind (two EC keys); this catches an RSA key beside an EC one too.
    if (SSL_CTX_check_private_key(context->Native()) != 1) {
        return "The key " + keyFile + " does not belong to the certificate " + certificateFile +
               ": " + TakeTlsErrorText("key values mismatch");
    }
    return "";
}

}  // namespace brivanta::common
