#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/WaveFormat.h"

namespace brivanta::audio {

// An endless source of 16-bit interleaved PCM read block by block: what a
// fallback plays (a looped file, another server's stream).
//
// Threads: the reader's; an implementation says what else may touch it.
class IPcmSource {
  public:
    virtual ~IPcmSource() = default;

    // The format of the PCM Read hands out.
    virtual const common::TWaveFormatEx& Format() const = 0;
    // Fills out with exactly `bytes` bytes of PCM, going on where the last
    // Read stopped. False with the reason when the source has failed; the
    // rest of out is silence then and the source is of no further use.
    virtual bool Read(uint8_t* out, size_t bytes, std::string& error) = 0;
};

}  // namespace brivanta::audio
