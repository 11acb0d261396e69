#pragma once

#include <memory>
#include <string>

#include "client/settings/ClientSetting.h"
#include "common/TlsContext.h"

namespace brivanta::client {

// The client's TLS context, made from its settings (Tls, TlsCa,
// ServerFingerprint) at the first attempt and again after they change.
//
// Threads: the client's loop thread only.
class TClientTls {
  public:
    // nullptr and no error: the link is plain. nullptr and `error`: TLS is
    // asked for but cannot be used as set (the attempt fails with the text;
    // a CA file is read again at the next attempt).
    std::shared_ptr<const common::TTlsContext> Context(const TSetting& settings,
                                                       std::string& error);

  private:
    std::string madeFor_;  // the settings context_ was made from
    std::shared_ptr<const common::TTlsContext> context_;
};

}  // namespace brivanta::client
