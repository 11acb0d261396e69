#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/TlsContext.h"
#include "common/TlsFingerprint.h"

namespace brivanta::server {

// The certificate and key the ports serve, as read from their two files:
// the TLS context made of them, the certificate's fingerprint and end, and
// what the files were when read (device, inode, size, modification time),
// so that new files put at the same paths (a renewal) are seen.
//
// Threads: the owner's (the engine loop); the context is immutable and may
// be shared with the ports' thread.
class TServedCertificate {
  public:
    // Reads both files; nothing and `error` when they cannot be used together.
    static std::optional<TServedCertificate> Load(const std::string& certificateFile,
                                                  const std::string& keyFile, std::string& error);

    const std::shared_ptr<const common::TTlsContext>& Context() const { return context_; }
    const common::TlsFingerprint& Fingerprint() const { return fingerprint_; }
    // The end of its validity, in seconds since 1970 (UTC).
    int64_t EndSeconds() const { return endSeconds_; }
    const std::string& CertificateFile() const { return certificateFile_; }
    // Whether these are the files at paths.
    bool From(const std::string& certificateFile, const std::string& keyFile) const {
        return certificateFile == certificateFile_ && keyFile == keyFile_;
    }
    // Whether either file at its path is no longer the one read (replaced,
    // rewritten or gone).
    bool ChangedOnDisk() const;

  private:
    struct FileStamp {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = -1;
        int64_t modifiedNs = 0;
        bool operator==(const FileStamp&) const = default;
    };
    static FileStamp StampOf(const std::string& path);

    std::shared_ptr<const common::TTlsContext> context_;
    common::TlsFingerprint fingerprint_{};
    int64_t endSeconds_ = 0;
    std::string certificateFile_;
    std::string keyFile_;
    FileStamp certificateStamp_;
    FileStamp keyStamp_;
};

}  // namespace brivanta::server
