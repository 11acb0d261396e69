/*
 * Lists the encodable codec formats as plain entries and tab-separated lines by building a
 * temporary encode-direction TACM, walking it driver by driver and format by format, and dropping
 * it on return.
 */
#include "audio/CodecList.h"

#include "audio/ACM.h"

namespace brivanta::audio {

std::vector<TCodecListEntry> ListCodecEntries(int samplesPerSec, int channels,
                                              std::shared_ptr<msacm::IAcm> acm) {
    // Tag filter 0 takes every tag, and true enumerates in the constructor, so Drivers is already
    // filled here.
    TACM catalogue(TACM::kEncode, samplesPerSec, channels, 0, true, std::move(acm));
    std::vector<TCodecListEntry> entries;
    for (const auto& driver : catalogue.Drivers()) {
        for (const auto& format : driver->Formats) {
            entries.push_back(TCodecListEntry{driver->Name, format->FormatTag(),
                                              format->FormatIndex, format->Name});
        }
    }
    return entries;
}

// Driver D, tag 2, index 5 and format F give D, a tab, 2, a tab, 5, a tab, F.
std::string CodecLine(const TCodecListEntry& entry) {
    return entry.driver + '\t' + std::to_string(entry.tag) + '\t' + std::to_string(entry.index) +
           '\t' + entry.format;
}

std::vector<std::string> ListCodecs(int samplesPerSec, int channels,
                                    std::shared_ptr<msacm::IAcm> acm) {
    std::vector<std::string> lines;
    for (const TCodecListEntry& entry : ListCodecEntries(samplesPerSec, channels, std::move(acm))) {
        lines.push_back(CodecLine(entry));
    }
    return lines;
}

}  // namespace brivanta::audio
