#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio/WaveDevice.h"

namespace brivanta::audio {

// One usable device: its back end's number and the name shown to the user.
struct TWaveDeviceEntry {
    int32_t id = 0;
    std::string name;
};

// How a listed name is derived from what the device reports: whole, and with
// surrounding blanks removed when Trimmed.
enum class TDeviceNameForm { Trimmed, AsReported };

// Names were once listed cut at this many characters; a settings file written
// then names a long device by its cut name.
inline constexpr size_t kOldDeviceNameChars = 32;

std::string ListedDeviceName(const std::string& reported, TDeviceNameForm form);

// The position of the device a Device setting names: the entry with exactly
// that name, else the first whose name, cut as names once were (UTF-8 aware),
// is that name; -1 when none is.
int32_t FindDevice(const std::vector<TWaveDeviceEntry>& entries, const std::string& name);
int32_t FindDeviceName(const std::vector<std::string>& names, const std::string& name);

// The devices of one direction that can run 44.1 kHz 16-bit stereo, in the
// back end's order.
std::vector<TWaveDeviceEntry> ListUsableDevices(IWaveBackend& backend, TWaveDirection direction,
                                                TDeviceNameForm form);

// The log line for a Device setting that names no device: the name wanted
// and every device there is, so that a mistyped or unplugged device shows in
// the log alone. kind: "input" or "output"; section: the setting's section.
std::string MissingDeviceText(const std::string& kind, const std::string& section,
                              const std::string& wanted, const std::vector<std::string>& names);

// The names --list-devices shows, exactly as the Device setting must name
// them (capture devices of the server, trimmed; output devices of the client,
// as the player's refreshed list shows them).
std::vector<std::string> ListedDeviceNames(IWaveBackend& backend, TWaveDirection direction);

}  // namespace brivanta::audio
