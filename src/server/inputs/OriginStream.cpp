/*
 * Parses an origin's bytes incrementally from the front of what has arrived so far: first the
 * announcement (greeting, server time, stream parameters), then framed blocks. Each call starts
 * over from the view it is given and answers NeedMore or 0 rather than reading past its end.
 * Callers keep the bytes, call again as more arrive, and drop only what consumed or the returned
 * size reports as used.
 */
#include "server/inputs/OriginStream.h"

namespace brivanta::server {

namespace {

bool OriginKindOk(uint8_t kind) {
    return kind == protocol::kKindServer || kind == protocol::kKindRelay;
}

}  // namespace

OriginAnnouncement ReadOriginAnnouncement(protocol::ByteView received) {
    using Read = OriginAnnouncement::Read;
    OriginAnnouncement result;
    // Fewer bytes than a greeting leaves the default NeedMore.
    if (received.size() < protocol::kStreamHelloSize) {
        return result;
    }
    const protocol::TStreamHello hello =
        *protocol::DecodeHello(received.first(protocol::kStreamHelloSize));
    if (!hello.MagicOk() || hello.version != protocol::kProtocolVersion ||
        !OriginKindOk(hello.kind)) {
        result.read = Read::NotBrivanta;
        return result;
    }
    // A nonzero extra field in the greeting is a refusal and carries the wait in tenths of a
    // second; no parameters follow it.
    if (hello.extra != 0) {
        result.read = Read::Refused;
        result.refusalTenths = hello.extra;
        return result;
    }
    const size_t paramsAt = protocol::kStreamHelloSize + protocol::kServerTimeSize;
    // The parameters start after the greeting and the server time. At least their first byte, the
    // header size, must be present before it can be checked.
    if (received.size() <= paramsAt) {
        return result;
    }
    if (received[paramsAt] != protocol::kWaveHeaderSize) {
        result.read = Read::BadParams;
        return result;
    }
    size_t consumed = 0;
    auto params = protocol::DecodeStreamParams(received.subspan(paramsAt), consumed);
    if (!params) {
        return result;  // the header size is right: the rest has not arrived
    }
    result.read = Read::Done;
    result.params = std::move(*params);
    result.consumed = paramsAt + consumed;
    return result;
}

size_t TakeOriginBlock(protocol::ByteView received, protocol::TBlockHeader& header,
                       protocol::ByteView& payload) {
    if (received.size() < protocol::kBlockHeaderSize) {
        return 0;
    }
    header = *protocol::DecodeBlockHeader(received.first(protocol::kBlockHeaderSize));
    // A block is its fixed header plus header.length payload bytes. A header with length 100 needs
    // kBlockHeaderSize + 100 bytes before anything is taken.
    const size_t size = protocol::kBlockHeaderSize + header.length;
    if (received.size() < size) {
        return 0;
    }
    payload = received.subspan(protocol::kBlockHeaderSize, header.length);
    return size;
}

}  // namespace brivanta::server
