#pragma once

namespace brivanta::test {

// In a test program that links TlsSessionFailure.cpp, OpenSSL's SSL_new
// fails, as it does when memory runs out, while an object of this class
// lives: no TLS session can be made then, on any thread. One at a time.
class TlsSessionFailure {
  public:
    TlsSessionFailure();
    ~TlsSessionFailure();
    TlsSessionFailure(const TlsSessionFailure&) = delete;
    TlsSessionFailure& operator=(const TlsSessionFailure&) = delete;
};

}  // namespace brivanta::test
