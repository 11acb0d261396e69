#pragma once

#include <memory>
#include <string>

#include "protocol/AudioProtocol.h"

namespace brivanta::server {

// Turns the stream's encoded bytes (the payloads of its music blocks, in
// order, cut anywhere) into a byte stream that a standard player plays:
// MPEG Layer 2/3 as plain frames (audio/mpeg), Opus in Ogg (audio/ogg), FLAC
// as a native FLAC stream (audio/flac), PCM, G.711 and IMA ADPCM as an
// open-ended WAV (audio/wav). One instance per stream format; not shared
// between threads.
class IStreamContainer {
  public:
    // The container for the stream's format, or nullptr with the reason in
    // `error` when there is none.
    static std::unique_ptr<IStreamContainer> Create(const protocol::TStreamParams& params,
                                                    std::string& error);
    virtual ~IStreamContainer() = default;

    // The HTTP content type.
    virtual const std::string& ContentType() const = 0;
    // What every listener receives first, whenever it joins (the WAV header,
    // the Ogg header pages, the FLAC signature and stream information; empty
    // for MPEG).
    virtual const protocol::Bytes& Header() const = 0;
    // Takes the payload of the next music block and returns the container
    // bytes of every unit it completed. A non-empty result always begins
    // where a decoder can start (a frame, an Ogg page, a whole block), so a
    // listener may join at any result after Header().
    virtual protocol::Bytes Convert(protocol::ByteView payload) = 0;
};

}  // namespace brivanta::server
