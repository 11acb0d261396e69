#include "audio/CodecList.h"

#include "audio/ACM.h"

namespace brivanta::audio {

std::vector<CodecListEntry> ListCodecEntries(int samplesPerSec, int channels,
                                             std::shared_ptr<msacm::IAcm> acm) {
    TACM catalogue(TACM::kEncode, samplesPerSec, channels, 0, true, std::move(acm));
    std::vector<CodecListEntry> entries;
    for (const auto& driver : catalogue.Drivers()) {
        for (const auto& format : driver->Formats) {
            entries.push_back(CodecListEntry{driver->Name, format->FormatTag(), format->FormatIndex,
                                             format->Name});
        }
    }
    return entries;
}

std::string CodecLine(const CodecListEntry& entry) {
    return entry.driver + '\t' + std::to_string(entry.tag) + '\t' + std::to_string(entry.index) +
           '\t' + entry.format;
}

std::vector<std::string> ListCodecs(int samplesPerSec, int channels,
                                    std::shared_ptr<msacm::IAcm> acm) {
    std::vector<std::string> lines;
    for (const CodecListEntry& entry : ListCodecEntries(samplesPerSec, channels, std::move(acm))) {
        lines.push_back(CodecLine(entry));
    }
    return lines;
}

}  // namespace brivanta::audio
