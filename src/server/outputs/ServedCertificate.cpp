#include "server/outputs/ServedCertificate.h"

#include <sys/stat.h>

#include "common/TlsCertificate.h"

namespace brivanta::server {

// The files are stamped before they are read: one rewritten while it is
// read shows as changed at the next look, and is read again then.
std::optional<TServedCertificate> TServedCertificate::Load(const std::string& certificateFile,
                                                           const std::string& keyFile,
                                                           std::string& error) {
    TServedCertificate served;
    served.certificateFile_ = certificateFile;
    served.keyFile_ = keyFile;
    served.certificateStamp_ = StampOf(certificateFile);
    served.keyStamp_ = StampOf(keyFile);
    served.context_ = common::TTlsContext::ForServer(certificateFile, keyFile, error);
    if (!served.context_ ||
        !common::ReadCertificateFingerprint(certificateFile, served.fingerprint_, error) ||
        !common::ReadCertificateEnd(certificateFile, served.endSeconds_, error)) {
        return std::nullopt;
    }
    return served;
}

bool TServedCertificate::ChangedOnDisk() const {
    return StampOf(certificateFile_) != certificateStamp_ || StampOf(keyFile_) != keyStamp_;
}

TServedCertificate::FileStamp TServedCertificate::StampOf(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        return {};
    }
    return {info.st_dev, info.st_ino, info.st_size,
            int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec};
}

}  // namespace brivanta::server
