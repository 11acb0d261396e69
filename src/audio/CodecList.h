#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio/MSACM.h"

namespace brivanta::audio {

// One encodable format as --list-codecs shows it: what a headless user copies
// into the Codec section (Driver, Tag, FormatIndex) and the format's name.
struct TCodecListEntry {
    std::string driver;
    uint16_t tag = 0;
    uint32_t index = 0;
    std::string format;
};

// The encodable formats for 16-bit PCM of the given rate and channels, in
// catalogue order.
std::vector<TCodecListEntry> ListCodecEntries(
    int samplesPerSec, int channels, std::shared_ptr<msacm::IAcm> acm = msacm::CreateCodecLayer());

// An entry as a line: "driver name<TAB>format tag<TAB>format index<TAB>format
// name", numbers in decimal.
std::string CodecLine(const TCodecListEntry& entry);

// The lines of ListCodecEntries.
std::vector<std::string> ListCodecs(int samplesPerSec, int channels,
                                    std::shared_ptr<msacm::IAcm> acm = msacm::CreateCodecLayer());

}  // namespace brivanta::audio
