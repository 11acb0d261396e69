/*
 * Matches Device settings to the devices a wave back end lists. ListUsableDevices keeps the
 * devices whose supportsCdFormat flag is set and derives their names, and ListedDeviceNames picks
 * the name form per direction. FindDevice and FindDeviceName look a setting up by exact name, then
 * by the older cut name, and MissingDeviceText builds the log line when that fails.
 */
#include "audio/DeviceList.h"

namespace brivanta::audio {
namespace {

// The cast keeps UTF-8 bytes of 0x80 and above from counting as blank where char is signed; spaces
// and control characters do count.
bool IsBlank(char c) {
    return static_cast<unsigned char>(c) <= ' ';
}

std::string Trim(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && IsBlank(text[begin])) {
        ++begin;
    }
    while (end > begin && IsBlank(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

// The first maxChars characters of UTF-8 text (continuation bytes do not count).
std::string CutChars(const std::string& text, size_t maxChars) {
    size_t chars = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character, so in the two-byte "é" only the first
        // byte is counted.
        const bool startsChar = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        if (startsChar && ++chars > maxChars) {
            // Cuts before the first byte of character maxChars+1, so a multi-byte character is
            // never split.
            return text.substr(0, i);
        }
    }
    return text;
}

}  // namespace

std::string ListedDeviceName(const std::string& reported, TDeviceNameForm form) {
    return form == TDeviceNameForm::AsReported ? reported : Trim(reported);
}

int32_t FindDevice(const std::vector<TWaveDeviceEntry>& entries, const std::string& name) {
    std::vector<std::string> names;
    names.reserve(entries.size());
    for (const TWaveDeviceEntry& entry : entries) {
        names.push_back(entry.name);
    }
    return FindDeviceName(names, name);
}

int32_t FindDeviceName(const std::vector<std::string>& names, const std::string& name) {
    const auto position = [&](auto matches) -> int32_t {
        for (size_t i = 0; i < names.size(); ++i) {
            if (matches(names[i])) {
                return static_cast<int32_t>(i);
            }
        }
        return -1;
    };
    if (const int32_t exact = position([&](const std::string& listed) { return listed == name; });
        exact >= 0 || name.empty()) {
        return exact;
    }
    // The old cut was trimmed again when the name was, so that it never
    // ended in a blank; either form may be in the file.
    return position([&](const std::string& listed) {
        const std::string cut = CutChars(listed, kOldDeviceNameChars);
        // Only names longer than kOldDeviceNameChars characters differ from their cut, so shorter
        // names match only exactly.
        return cut != listed && (cut == name || Trim(cut) == name);
    });
}

std::vector<TWaveDeviceEntry> ListUsableDevices(IWaveBackend& backend, TWaveDirection direction,
                                                TDeviceNameForm form) {
    std::vector<TWaveDeviceEntry> entries;
    for (const TWaveDeviceInfo& info : backend.Devices(direction)) {
        if (info.supportsCdFormat) {
            entries.push_back(TWaveDeviceEntry{info.id, ListedDeviceName(info.name, form)});
        }
    }
    return entries;
}

std::string MissingDeviceText(const std::string& kind, const std::string& section,
                              const std::string& wanted, const std::vector<std::string>& names) {
    // With no name, the text points at the setting to fill; with one, it quotes the name that was
    // not found.
    std::string text = wanted.empty()
                           ? "No " + kind + " device chosen (Device in [" + section + "])"
                           : "The " + kind + " device \"" + wanted + "\" is not there";
    if (names.empty()) {
        return text + "; there is no " + kind + " device";
    }
    text += "; devices: ";
    // Names a and b give "; devices: " followed by "a", then a comma, then "b", each in quotes.
    for (size_t i = 0; i < names.size(); ++i) {
        text += (i == 0 ? "\"" : ", \"") + names[i] + "\"";
    }
    return text;
}

std::vector<std::string> ListedDeviceNames(IWaveBackend& backend, TWaveDirection direction) {
    const TDeviceNameForm form =
        direction == TWaveDirection::Input ? TDeviceNameForm::Trimmed : TDeviceNameForm::AsReported;
    std::vector<std::string> names;
    for (TWaveDeviceEntry& entry : ListUsableDevices(backend, direction, form)) {
        names.push_back(std::move(entry.name));
    }
    return names;
}

}  // namespace brivanta::audio
