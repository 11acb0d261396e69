// Fuzz target: any bytes through a container for standard players. The first
// byte picks one of the codec families' formats, or, with its top bit set,
// takes the format from the next 18 bytes; the second sets the size of the
// pieces the rest arrives in.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/AudioProtocol.h"
#include "server/containers/StreamContainer.h"

namespace {

using brivanta::common::TWaveFormatEx;

const TWaveFormatEx kFormats[] = {
    {1, 2, 44100, 176400, 4, 16, 0},       // PCM
    {6, 1, 8000, 8000, 1, 8, 0},           // A-law
    {0x11, 2, 44100, 44359, 2048, 4, 0},   // IMA ADPCM
    {0x50, 2, 48000, 24000, 1, 0, 0},      // MPEG Layer-2
    {85, 1, 22050, 8000, 1, 0, 0},         // MPEG Layer-3
    {0x704F, 2, 48000, 16100, 1, 0, 0},    // Opus
    {0xF1AC, 2, 44100, 176400, 1, 16, 0},  // FLAC
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace brivanta;
    if (size < 2) {
        return 0;
    }
    protocol::ByteView in(data, size);
    protocol::TStreamParams params;
    params.format = kFormats[in[0] % std::size(kFormats)];
    const size_t piece = in[1] + 1u;
    in = in.subspan(2);
    if ((data[0] & 0x80) != 0) {
        const auto format = protocol::DecodeWaveFormat(in);
        if (!format) {
            return 0;
        }
        params.format = *format;
        in = in.subspan(protocol::kWaveHeaderSize);
    }
    std::string error;
    const auto container = server::IStreamContainer::Create(params, error);
    if (!container) {
        return 0;
    }
    while (!in.empty()) {
        const size_t take = std::min(piece, in.size());
        (void)container->Convert(in.first(take));
        in = in.subspan(take);
    }
    return 0;
}
