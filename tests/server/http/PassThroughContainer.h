#pragma once

#include <memory>
#include <string>

#include "server/containers/StreamContainer.h"

namespace brivanta::server {

// A container that passes the encoded bytes on as they come, after a fixed
// header: what a listener receives shows exactly which chunks it was given.
class PassThroughContainer : public IStreamContainer {
  public:
    static constexpr const char* kHeader = "HEAD";

    const std::string& ContentType() const override { return contentType_; }
    const protocol::Bytes& Header() const override { return header_; }
    protocol::Bytes Convert(protocol::ByteView payload) override {
        return protocol::Bytes(payload.begin(), payload.end());
    }

    static std::unique_ptr<IStreamContainer> Create(const protocol::TStreamParams&, std::string&) {
        return std::make_unique<PassThroughContainer>();
    }

  private:
    std::string contentType_ = "audio/x-test";
    protocol::Bytes header_{'H', 'E', 'A', 'D'};
};

}  // namespace brivanta::server
