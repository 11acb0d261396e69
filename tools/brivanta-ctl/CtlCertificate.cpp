#include "CtlCertificate.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "common/TlsCertificate.h"
#include "common/TlsFingerprint.h"

namespace brivanta::ctl {

namespace {

constexpr const char* kCertificateName = "server.crt";
constexpr const char* kKeyName = "server.key";

std::string FingerprintLine(const common::TlsFingerprint& fingerprint) {
    return "ServerFingerprint=" + common::TlsFingerprintText(fingerprint);
}

// The new files are written under names of their own beside the final ones
// and renamed over them at the end, so that a failure half-way never leaves
// a key that does not belong to the certificate.
struct NewFiles {
    std::string certificate;
    std::string key;
    bool kept = false;

    explicit NewFiles(const std::filesystem::path& folder) {
        const std::string suffix = ".new-" + std::to_string(getpid());
        certificate = (folder / (std::string(kCertificateName) + suffix)).string();
        key = (folder / (std::string(kKeyName) + suffix)).string();
    }
    ~NewFiles() {
        if (!kept) {
            std::remove(certificate.c_str());
            std::remove(key.c_str());
        }
    }
    NewFiles(const NewFiles&) = delete;
    NewFiles& operator=(const NewFiles&) = delete;
};

}  // namespace

int RunMakeCertificate(const CtlRequest& request, std::ostream& out, std::ostream& err) {
    const std::filesystem::path folder(request.outFolder);
    std::error_code status;
    if (!std::filesystem::is_directory(folder, status)) {
        err << "brivanta-ctl: " << request.outFolder << " is not a folder\n";
        return kExitUsage;
    }
    const std::string certificateFile = (folder / kCertificateName).string();
    const std::string keyFile = (folder / kKeyName).string();
    if (!request.force) {
        for (const std::string& file : {certificateFile, keyFile}) {
            if (std::filesystem::exists(std::filesystem::symlink_status(file, status))) {
                err << "brivanta-ctl: " << file
                    << " exists; keeping it (--force replaces the certificate and its key)\n";
                return kExitFailed;
            }
        }
    }
    NewFiles fresh(folder);
    common::TlsFingerprint fingerprint{};
    std::string error;
    if (!common::MakeSelfSignedCertificate(fresh.certificate, fresh.key, request.names,
                                           request.days, fingerprint, error)) {
        err << "brivanta-ctl: " << error << "\n";
        return kExitFailed;
    }
    // The key first: a server started in between finds the old certificate
    // with the new key and refuses to start rather than serve a wrong pair
    // quietly; the next rename ends that at once.
    if (std::rename(fresh.key.c_str(), keyFile.c_str()) != 0 ||
        std::rename(fresh.certificate.c_str(), certificateFile.c_str()) != 0) {
        err << "brivanta-ctl: cannot write into " << request.outFolder << ": "
            << std::strerror(errno) << "\n";
        return kExitFailed;
    }
    fresh.kept = true;
    out << "Wrote " << certificateFile << " and " << keyFile << " (owner only), valid for "
        << request.days << " days.\nFor the clients' [Setting]:\n"
        << FingerprintLine(fingerprint) << "\n";
    return kExitDone;
}

int RunFingerprint(const CtlRequest& request, std::ostream& out, std::ostream& err) {
    common::TlsFingerprint fingerprint{};
    std::string error;
    if (!common::ReadCertificateFingerprint(request.file, fingerprint, error)) {
        err << "brivanta-ctl: " << error << "\n";
        return kExitUsage;
    }
    out << FingerprintLine(fingerprint) << "\n";
    return kExitDone;
}

}  // namespace brivanta::ctl
