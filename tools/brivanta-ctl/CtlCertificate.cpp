#include "CtlCertificate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "common/FileAccess.h"
#include "common/TlsCertificate.h"
#include "common/TlsFingerprint.h"

namespace brivanta::ctl {

namespace {

constexpr const char* kCertificateName = "server.crt";
constexpr const char* kKeyName = "server.key";

std::string FingerprintLine(const common::TlsFingerprint& fingerprint) {
    return "ServerFingerprint=" + common::TlsFingerprintText(fingerprint);
}

// Why the key must not be written into folder: others could replace or
// redirect what is written there (a folder they may write, or one of theirs
// whose mode they may change). Empty when it is safe.
std::string FolderProblem(const std::string& folder) {
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0) {
        return std::strerror(errno);
    }
    if (info.st_uid != geteuid() && info.st_uid != 0) {
        return "belongs to another user; the key is not written there (choose another --out)";
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return "can be written by other users; the key is not written there (chmod go-w it, "
               "or choose another --out)";
    }
    return {};
}

// The new files are written into a folder of their own beside the final
// ones, made afresh under a name no one can guess (mkdtemp, owner only), and
// renamed over them at the end, so that a failure half-way never leaves a
// key that does not belong to the certificate.
class NewFiles {
  public:
    explicit NewFiles(const std::filesystem::path& folder) {
        std::string pattern = (folder / ".server.new-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) {
            folder_ = pattern;
        }
    }
    ~NewFiles() {
        if (!folder_.empty()) {
            std::remove(Certificate().c_str());
            std::remove(Key().c_str());
            rmdir(folder_.c_str());
        }
    }
    NewFiles(const NewFiles&) = delete;
    NewFiles& operator=(const NewFiles&) = delete;

    bool Made() const { return !folder_.empty(); }
    std::string Certificate() const { return folder_ + "/" + kCertificateName; }
    std::string Key() const { return folder_ + "/" + kKeyName; }

  private:
    std::string folder_;  // empty when it could not be made
};

// The user the files go to: --owner, else the packages' service user when
// run as root (so the service can read its key), else nobody in particular
// (the caller). false and `error` for an --owner that is no user.
bool FilesOwner(const CtlRequest& request, std::optional<common::TUserAccount>& owner,
                std::string& error) {
    if (!request.owner.empty()) {
        owner = common::FindUserAccount(request.owner);
        if (!owner) {
            error = "no such user: " + request.owner;
        }
        return owner.has_value();
    }
    owner = geteuid() == 0 ? common::FindUserAccount(common::kServiceUserName) : std::nullopt;
    return true;
}

}  // namespace

int RunMakeCertificate(const CtlRequest& request, std::ostream& out, std::ostream& err) {
    std::optional<common::TUserAccount> owner;
    std::string error;
    if (!FilesOwner(request, owner, error)) {
        err << "brivanta-ctl: " << error << "\n";
        return kExitUsage;
    }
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
    if (const std::string problem = FolderProblem(request.outFolder); !problem.empty()) {
        err << "brivanta-ctl: " << request.outFolder << " " << problem << "\n";
        return kExitFailed;
    }
    const NewFiles fresh(folder);
    if (!fresh.Made()) {
        err << "brivanta-ctl: cannot write into " << request.outFolder << ": "
            << std::strerror(errno) << "\n";
        return kExitFailed;
    }
    common::TlsFingerprint fingerprint{};
    const auto fileOwner =
        owner ? std::optional<common::TFileOwner>({owner->uid, owner->gid}) : std::nullopt;
    if (!common::MakeSelfSignedCertificate(fresh.Certificate(), fresh.Key(), request.names,
                                           request.days, fingerprint, error, fileOwner)) {
        err << "brivanta-ctl: " << error << "\n";
        return kExitFailed;
    }
    // The key first: a server started in between finds the old certificate
    // with the new key and refuses to start rather than serve a wrong pair
    // quietly; the next rename ends that at once.
    if (std::rename(fresh.Key().c_str(), keyFile.c_str()) != 0 ||
        std::rename(fresh.Certificate().c_str(), certificateFile.c_str()) != 0) {
        err << "brivanta-ctl: cannot write into " << request.outFolder << ": "
            << std::strerror(errno) << "\n";
        return kExitFailed;
    }
    out << "Wrote " << certificateFile << " and " << keyFile << " (owner only"
        << (owner ? ": " + owner->name : "") << "), valid for " << request.days
        << " days.\nFor the clients' [Setting]:\n"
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
