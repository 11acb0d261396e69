#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ProfileFile.h"
#include "common/SettingsCheck.h"

namespace brivanta::common {

// The outcome of reading a settings file. When a stored value is out of its
// field's range, reading stops there: `failedKey` names the key, the fields
// read before it hold their values and every later field keeps its zero.
struct TSettingsReadStatus {
    bool ok = true;
    std::string error;      // a message naming the key and the value
    std::string failedKey;  // empty when ok
    // Keys the file holds in the program's sections that it does not read
    // (with the nearest it does read), one text each; a start and a reload
    // log them and read on.
    std::vector<TSettingsProblem> unknownKeys;
};

// What a settings file is read for. At start a missing section or a stored
// value that is not a number means the defaults. A reload replaces the
// settings of a running program, so it takes only a file that reads as this
// program's: the sections it requires are there and every stored number reads
// and is in range. Otherwise (garbage, another program's file) the reload
// stops, and the running settings stay.
enum class TSettingsPurpose { Start, Reload };

// Reads settings fields one after another from a profile, stopping at the
// first out-of-range value (every later call leaves its field alone).
class TSettingsReader {
  public:
    explicit TSettingsReader(const TProfileFile& file,
                             TSettingsPurpose purpose = TSettingsPurpose::Start)
        : file_(file), purpose_(purpose) {}

    // For a reload: stops the read when the file has no such section.
    void RequireSection(std::string_view section);

    void Text(std::string_view section, std::string_view key, std::string_view fallback,
              std::string& field);
    // The text cut to maxBytes bytes (at a character boundary).
    void Text(std::string_view section, std::string_view key, std::string_view fallback,
              size_t maxBytes, std::string& field);
    void Password(std::string_view section, std::string_view key, std::string& field);
    void Bool(std::string_view section, std::string_view key, bool fallback, bool& field);
    void Number(std::string_view section, std::string_view key, double fallback, double& field);

    // An integer field; a missing or non-integer value yields the fallback, an
    // integer outside [min, max] (the type's range unless narrower) stops the read.
    template <typename T>
    void Integer(std::string_view section, std::string_view key, T fallback, T& field,
                 int64_t min = std::numeric_limits<T>::min(),
                 int64_t max = std::numeric_limits<T>::max()) {
        int64_t value = 0;
        if (ReadRanged(section, key, fallback, min, max, value)) {
            field = static_cast<T>(value);
        }
    }

    // The texts of keys prefix1, prefix2, ... up to the first missing or empty one.
    void NumberedList(std::string_view section, std::string_view prefix,
                      std::vector<std::string>& field);

    // Keeps the file's unknown keys in the status, whatever the read's end.
    void NoteUnknownKeys(std::vector<TSettingsProblem> unknownKeys) {
        status_.unknownKeys = std::move(unknownKeys);
    }

    bool Failed() const { return !status_.ok; }
    const TSettingsReadStatus& Status() const { return status_; }

  private:
    bool ReadRanged(std::string_view section, std::string_view key, int64_t fallback, int64_t min,
                    int64_t max, int64_t& value);
    // For a reload: stops the read at a stored value that is not a number.
    bool NotANumber(std::string_view section, std::string_view key, const std::string& stored);
    void Fail(std::string_view key, std::string error);

    const TProfileFile& file_;
    const TSettingsPurpose purpose_;
    TSettingsReadStatus status_;
};

// Writes settings fields into a profile in the forms TSettingsReader reads.
class TSettingsWriter {
  public:
    explicit TSettingsWriter(TProfileFile& file) : file_(file) {}

    void Text(std::string_view section, std::string_view key, std::string_view value) {
        file_.WriteString(section, key, value);
    }
    void Password(std::string_view section, std::string_view key, std::string_view value);
    void Bool(std::string_view section, std::string_view key, bool value) {
        file_.WriteBool(section, key, value);
    }
    void Integer(std::string_view section, std::string_view key, int64_t value) {
        file_.WriteInteger(section, key, value);
    }
    void Number(std::string_view section, std::string_view key, double value) {
        file_.WriteFloat(section, key, value);
    }
    // Keys prefix1 .. prefixN for the N texts, in order.
    void NumberedList(std::string_view section, std::string_view prefix,
                      const std::vector<std::string>& values);

  private:
    TProfileFile& file_;
};

// Main window bounds as stored; a negative value means not stored.
struct TWindowBounds {
    int32_t Left = -1;
    int32_t Top = -1;
    int32_t Width = -1;
    int32_t Height = -1;

    bool operator==(const TWindowBounds&) const = default;
};

// Reads and writes the four keys of section "Position" of a settings file,
// keeping its other lines.
TSettingsReadStatus ReadWindowBounds(const std::string& path, TWindowBounds& bounds);
std::optional<std::string> WriteWindowBounds(const std::string& path, const TWindowBounds& bounds);

// Where the main window opens for stored bounds on a screen of that size: a
// missing size becomes 400 x 440, a missing position centres the window, any
// position still negative becomes 0, and the size is cut to fit the screen.
TWindowBounds PlaceWindow(const TWindowBounds& stored, int32_t screenWidth, int32_t screenHeight);
// What is stored of a closing window's bounds: a negative left or top as 0.
TWindowBounds BoundsToStore(const TWindowBounds& window);

// The plug-in folder (key "Path", default: the settings file's folder) and
// the plug-ins in use (keys "File1", "File2", ...) of section "Plugins".
void ReadPluginSection(TSettingsReader& read, const std::string& settingsPath,
                       std::string& pluginPath, std::vector<std::string>& pluginsInUse);
// Replaces section "Plugins" with the folder and the list in order.
void WritePluginSection(TProfileFile& file, const std::string& pluginPath,
                        const std::vector<std::string>& pluginsInUse);

// Adds the keys of sections "Plugins" and "Position", which both programs
// read, to a program's layout.
void AddPluginAndPositionKeys(TSettingsLayout& layout);

// A program's settings file: its executable's path with ".ini" for extension.
std::string DefaultSettingsPath(const std::string& executablePath);

// The settings file's path made absolute and normal, as it is shown to others.
std::string AbsoluteSettingsPath(const std::string& settingsPath);
// The folder of the settings file, absolute, without a trailing separator:
// the base of the "Log" folder and the default plug-in folder.
std::string SettingsFolder(const std::string& settingsPath);

}  // namespace brivanta::common
