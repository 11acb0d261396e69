/*
 * Reads and writes a program's settings through a TProfileFile. TSettingsReader records the first
 * failure in its status, and every read method does nothing after that, so a sequence of calls
 * stops at the first bad value. With the Reload purpose, a missing required section or a stored
 * non-number also fails, where Start falls back to the defaults. TSettingsWriter writes straight
 * through to the profile. The free functions load and store the window bounds, fit them to a
 * screen, handle the plug-in section and derive settings paths.
 */
#include "common/ProfileSettings.h"

#include <algorithm>
#include <filesystem>

#include "common/Scramble.h"
#include "common/Utils.h"

namespace brivanta::common {

namespace {

constexpr std::string_view kPositionSection = "Position";
constexpr std::string_view kPluginSection = "Plugins";

}  // namespace

void TSettingsReader::RequireSection(std::string_view section) {
    // At Start a missing section is not an error, and the later reads then yield their fallbacks.
    if (!Failed() && purpose_ == TSettingsPurpose::Reload && !file_.HasSection(section)) {
        Fail("", "the file has no section [" + std::string(section) +
                     "], so it is not a settings file of this program");
    }
}

// Callers check Failed() first, so the status keeps the first failure and not a later one.
void TSettingsReader::Fail(std::string_view key, std::string error) {
    status_.ok = false;
    status_.failedKey = std::string(key);
    status_.error = std::move(error);
}

bool TSettingsReader::NotANumber(std::string_view section, std::string_view key,
                                 const std::string& stored) {
    // "Left=" reads as missing even on a reload. At Start the false return makes the caller use
    // its fallback.
    if (purpose_ != TSettingsPurpose::Reload || stored.empty()) {
        return false;  // an empty value reads as a missing one
    }
    Fail(key, NotANumberText(section, key, stored));
    return true;
}

void TSettingsReader::Text(std::string_view section, std::string_view key,
                           std::string_view fallback, std::string& field) {
    if (!Failed()) {
        field = file_.ReadString(section, key, fallback);
    }
}

void TSettingsReader::Text(std::string_view section, std::string_view key,
                           std::string_view fallback, size_t maxBytes, std::string& field) {
    if (!Failed()) {
        // The fallback is cut to maxBytes too.
        field = CutUtf8(file_.ReadString(section, key, fallback), maxBytes);
    }
}

void TSettingsReader::Password(std::string_view section, std::string_view key, std::string& field) {
    if (!Failed()) {
        // A missing key passes an empty text to UnscramblePassword.
        field = UnscramblePassword(file_.ReadString(section, key, ""));
    }
}

void TSettingsReader::Bool(std::string_view section, std::string_view key, bool fallback,
                           bool& field) {
    int64_t value = 0;
    // Through ReadRanged over the int32 range, "2" reads as true, and a value beyond int32 stops
    // the read instead of falling back as ReadBool would.
    if (ReadRanged(section, key, fallback ? 1 : 0, std::numeric_limits<int32_t>::min(),
                   std::numeric_limits<int32_t>::max(), value)) {
        field = value != 0;
    }
}

void TSettingsReader::Number(std::string_view section, std::string_view key, double fallback,
                             double& field) {
    if (Failed()) {
        return;
    }
    const auto stored = file_.ReadValue(section, key);
    // Checked here because ReadFloat falls back on its own, which would hide "abc" from a reload.
    // No range applies to numbers.
    if (stored && !ParseDecimal(*stored) && NotANumber(section, key, *stored)) {
        return;
    }
    field = file_.ReadFloat(section, key, fallback);
}

bool TSettingsReader::ReadRanged(std::string_view section, std::string_view key, int64_t fallback,
                                 int64_t min, int64_t max, int64_t& value) {
    if (Failed()) {
        return false;
    }
    const auto stored = file_.ReadValue(section, key);
    // With min 0 and max 100, a missing key gives the fallback, "x" gives the fallback at Start
    // and fails on a reload, and "250" always fails. The fallback itself is not checked against
    // the range.
    const auto number = stored ? ParseInteger(*stored) : std::nullopt;
    if (!number) {
        if (stored && NotANumber(section, key, *stored)) {
            return false;
        }
        value = fallback;
        return true;
    }
    if (*number < min || *number > max) {
        Fail(key, RangeErrorText(section, key, *stored, min, max));
        return false;
    }
    value = *number;
    return true;
}

void TSettingsReader::NumberedList(std::string_view section, std::string_view prefix,
                                   std::vector<std::string>& field) {
    if (Failed()) {
        return;
    }
    // The field is cleared only when a read happens. After a failure it keeps its old list.
    field.clear();
    // The list stops at the first gap: File1 and File3 give only File1.
    for (int n = 1;; ++n) {
        std::string value = file_.ReadString(section, std::string(prefix) + std::to_string(n), "");
        if (value.empty()) {
            break;
        }
        field.push_back(std::move(value));
    }
}

void TSettingsWriter::Password(std::string_view section, std::string_view key,
                               std::string_view value) {
    file_.WriteString(section, key, ScramblePassword(value));
}

void TSettingsWriter::NumberedList(std::string_view section, std::string_view prefix,
                                   const std::vector<std::string>& values) {
    // Keys numbered above the list's size stay in the file, which is why WritePluginSection erases
    // the section first.
    for (size_t i = 0; i < values.size(); ++i) {
        file_.WriteString(section, std::string(prefix) + std::to_string(i + 1), values[i]);
    }
}

TSettingsReadStatus ReadWindowBounds(const std::string& path, TWindowBounds& bounds) {
    // Zeroed first, so that after a failure the fields not yet read hold 0 rather than -1.
    bounds = TWindowBounds{0, 0, 0, 0};
    TProfileFile file;
    if (auto error = file.Load(path)) {
        return TSettingsReadStatus{false, std::move(*error), "", {}};
    }
    // The default Start purpose makes a non-number value read as -1, while a value beyond int32
    // stops the read.
    TSettingsReader read(file);
    read.Integer(kPositionSection, "Left", -1, bounds.Left);
    read.Integer(kPositionSection, "Top", -1, bounds.Top);
    read.Integer(kPositionSection, "Width", -1, bounds.Width);
    read.Integer(kPositionSection, "Height", -1, bounds.Height);
    return read.Status();
}

std::optional<std::string> WriteWindowBounds(const std::string& path, const TWindowBounds& bounds) {
    TProfileFile file;
    // Loading first keeps the file's other lines. A failed load writes nothing, so a file that
    // cannot be read is not replaced.
    if (auto error = file.Load(path)) {
        return error;
    }
    TSettingsWriter write(file);
    write.Integer(kPositionSection, "Left", bounds.Left);
    write.Integer(kPositionSection, "Top", bounds.Top);
    write.Integer(kPositionSection, "Width", bounds.Width);
    write.Integer(kPositionSection, "Height", bounds.Height);
    return file.Save(path);
}

TWindowBounds PlaceWindow(const TWindowBounds& stored, int32_t screenWidth, int32_t screenHeight) {
    TWindowBounds w = stored;
    if (w.Width < 0) {
        w.Width = 400;
    }
    if (w.Height < 0) {
        w.Height = 440;
    }
    if (w.Left < 0) {
        // A screen 1920 wide with a width of 400 gives left 760. A window wider than the screen
        // comes out negative here and is clamped to 0 below.
        w.Left = (screenWidth - w.Width) / 2;
    }
    if (w.Top < 0) {
        w.Top = (screenHeight - w.Height) / 2;
    }
    w.Left = std::max(w.Left, 0);
    w.Top = std::max(w.Top, 0);
    // A position stored for a larger screen would leave no part of the window
    // on this one: such a window is moved back until it fits.
    if (w.Left >= screenWidth) {
        // With a screen 1280 wide, a left of 1500 and a width of 400, left becomes 880.
        w.Left = std::max(screenWidth - w.Width, 0);
    }
    if (w.Top >= screenHeight) {
        w.Top = std::max(screenHeight - w.Height, 0);
    }
    // With left 1000 on a screen 1280 wide, a width of 400 is cut to 280.
    w.Width = std::min(w.Width, screenWidth - w.Left);
    w.Height = std::min(w.Height, screenHeight - w.Top);
    return w;
}

TWindowBounds BoundsToStore(const TWindowBounds& window) {
    // A negative left or top would read back as "not stored" and centre the window, whereas 0
    // keeps it at the edge.
    return TWindowBounds{std::max(window.Left, 0), std::max(window.Top, 0), window.Width,
                         window.Height};
}

void AddPluginAndPositionKeys(TSettingsLayout& layout) {
    layout.Add(kPluginSection, "Path", {});
    layout.AddNumbered(kPluginSection, "File");
    // The int32 range with default "-1" matches how ReadWindowBounds reads these keys.
    const TSettingValueRule bound{TSettingValueRule::Kind::Integer,
                                  std::numeric_limits<int32_t>::min(),
                                  std::numeric_limits<int32_t>::max(), "-1"};
    for (const char* key : {"Left", "Top", "Width", "Height"}) {
        layout.Add(kPositionSection, key, bound);
    }
}

void ReadPluginSection(TSettingsReader& read, const std::string& settingsPath,
                       std::string& pluginPath, std::vector<std::string>& pluginsInUse) {
    read.Text(kPluginSection, "Path", SettingsFolder(settingsPath), pluginPath);
    read.NumberedList(kPluginSection, "File", pluginsInUse);
}

void WritePluginSection(TProfileFile& file, const std::string& pluginPath,
                        const std::vector<std::string>& pluginsInUse) {
    // Erasing drops stale "File" keys. WriteString then appends the section anew at the end of the
    // file.
    file.EraseSection(kPluginSection);
    TSettingsWriter write(file);
    write.Text(kPluginSection, "Path", pluginPath);
    write.NumberedList(kPluginSection, "File", pluginsInUse);
}

std::string DefaultSettingsPath(const std::string& executablePath) {
    // "/opt/x/tool" gives "/opt/x/tool.ini", and "tool.bin" gives "tool.ini".
    return std::filesystem::path(executablePath).replace_extension(".ini").string();
}

std::string AbsoluteSettingsPath(const std::string& settingsPath) {
    std::error_code ec;
    std::filesystem::path path = std::filesystem::absolute(settingsPath, ec);
    // When absolute fails, the path is used as given and only normalised.
    if (ec) {
        path = settingsPath;
    }
    // lexically_normal resolves "." and ".." by text alone: "/a/./b/../c.ini" becomes "/a/c.ini".
    return path.lexically_normal().string();
}

std::string SettingsFolder(const std::string& settingsPath) {
    return std::filesystem::path(AbsoluteSettingsPath(settingsPath)).parent_path().string();
}

}  // namespace brivanta::common
