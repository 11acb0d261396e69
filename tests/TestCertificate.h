#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TempDir.h"
#include "common/TlsCertificate.h"

namespace brivanta::test {

// A self-signed certificate and its key in a folder of their own, for
// "localhost" and 127.0.0.1 unless other names are given.
class TestCertificate {
  public:
    explicit TestCertificate(std::vector<std::string> names = {"localhost", "127.0.0.1"}) {
        std::string error;
        made_ =
            common::MakeSelfSignedCertificate(Certificate(), Key(), names, 30, fingerprint_, error);
        EXPECT_TRUE(made_) << error;
    }

    std::string Certificate() const { return dir_.Path("server.crt"); }
    std::string Key() const { return dir_.Path("server.key"); }
    const common::TlsFingerprint& Fingerprint() const { return fingerprint_; }
    std::string FingerprintText() const { return common::TlsFingerprintText(fingerprint_); }

  private:
    TempDir dir_;
    bool made_ = false;
    common::TlsFingerprint fingerprint_{};
};

}  // namespace brivanta::test
