/*
 * Writes the codec and device listings and answers the two list options. WriteListing serves both
 * listings. With json it writes one array on one line, such as [{"device":"a"},{"device":"b"}].
 * Without json it writes the header and then one line per entry from the given formatter.
 */
#include "audio/ListOptions.h"

#include "audio/DeviceList.h"
#include "audio/SystemDevices.h"
#include "common/Utils.h"

namespace brivanta::audio {

namespace {

std::string CodecJson(const TCodecListEntry& entry) {
    return "{\"driver\":" + common::JsonText(entry.driver) +
           ",\"tag\":" + std::to_string(entry.tag) + ",\"index\":" + std::to_string(entry.index) +
           ",\"format\":" + common::JsonText(entry.format) + "}";
}

std::string DeviceJson(const std::string& device) {
    return "{\"device\":" + common::JsonText(device) + "}";
}

// The entries as one JSON array on one line, or the header and one line each.
template <typename Entry, typename AsJson, typename AsLine>
void WriteListing(std::ostream& out, const std::vector<Entry>& entries, bool json,
                  const char* header, AsJson asJson, AsLine asLine) {
    if (json) {
        out << '[';
        for (size_t i = 0; i < entries.size(); ++i) {
            // A comma goes before every entry but the first, so two entries give [a,b].
            out << (i == 0 ? "" : ",") << asJson(entries[i]);
        }
        out << "]\n";
        return;
    }
    out << header << '\n';
    for (const Entry& entry : entries) {
        out << asLine(entry) << '\n';
    }
}

}  // namespace

void WriteCodecListing(std::ostream& out, const std::vector<TCodecListEntry>& codecs, bool json) {
    WriteListing(out, codecs, json, kCodecListingHeader, CodecJson, CodecLine);
}

void WriteDeviceListing(std::ostream& out, const std::vector<std::string>& devices, bool json) {
    // Each device line is the device name as it stands.
    WriteListing(out, devices, json, kDeviceListingHeader, DeviceJson,
                 [](const std::string& device) { return device; });
}

bool RunListOption(const common::TCommandLine& line, TWaveDirection direction, std::ostream& out) {
    // --list-codecs is answered when both options are given.
    if (line.listCodecs) {
        // Codecs are listed for the command line's rate and channels.
        WriteCodecListing(out, ListCodecEntries(line.rate, line.channels), line.json);
        return true;
    }
    if (line.listDevices) {
        common::TSystemClock clock;
        // A backend is made only for this listing, with a system clock and an empty second
        // argument.
        const auto devices = MakeSystemBackend(clock, {});
        WriteDeviceListing(out, ListedDeviceNames(*devices, direction), line.json);
        return true;
    }
    return false;
}

}  // namespace brivanta::audio
