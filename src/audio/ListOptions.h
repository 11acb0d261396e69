#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "audio/CodecList.h"
#include "audio/WaveDevice.h"
#include "common/CommandLine.h"

namespace brivanta::audio {

// The header lines of the two listings: their columns, tab-separated.
inline constexpr const char* kCodecListingHeader = "driver\ttag\tindex\tformat";
inline constexpr const char* kDeviceListingHeader = "device";

// A listing for people and shell scripts (the header, then one entry a line)
// or, with json, for programs (one JSON array of objects, no header).
void WriteCodecListing(std::ostream& out, const std::vector<TCodecListEntry>& codecs, bool json);
void WriteDeviceListing(std::ostream& out, const std::vector<std::string>& devices, bool json);

// Answers --list-codecs or --list-devices (devices of the given direction) on
// out; false when the command line asks for neither.
bool RunListOption(const common::TCommandLine& line, TWaveDirection direction, std::ostream& out);

}  // namespace brivanta::audio
