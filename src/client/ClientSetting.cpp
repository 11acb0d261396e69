/*
 * Stores the client's settings as keys of one profile section, "Setting", plus a plug-in section.
 * ReadSettings resets the settings to defaults, loads the file, requires the section, reads every
 * main key with its default, stops on a failed read, then clamps two values and reads the
 * plug-ins. WriteSettings loads the file first, sets each key and the plug-in section in it and
 * saves it. The window position is read and written separately, through common helpers.
 */
#include "client/ClientSetting.h"

#include <algorithm>

namespace brivanta::client {

namespace {

// The section every main key lives in; ReadSettings requires it, so a file without it fails the
// read.
constexpr const char* kMain = "Setting";

// A key missing from the file takes the default given here; for example, a file without Port gives
// 2102. The keys match WriteSettings one for one, so a value written is read back into the same
// field.
void ReadMainKeys(common::SettingsReader& read, TSetting& s) {
    read.Text(kMain, "Name", "", s.Name);
    read.Text(kMain, "Device", "", s.Device);
    read.Integer<int32_t>(kMain, "Wait", 10, s.Wait);
    read.Text(kMain, "IP", "127.0.0.1", s.IP);
    read.Integer<uint16_t>(kMain, "Port", 2102, s.Port);
    read.Password(kMain, "Password", s.Password);
    read.Number(kMain, "Buffer", 1.0, s.Buffer);
    read.Integer<int32_t>(kMain, "Mode", 0, s.Mode);
    read.Integer<int16_t>(kMain, "PID", 0, s.PID);
    read.Bool(kMain, "ToTray", false, s.ToTray);
    read.Integer<int32_t>(kMain, "Silence", -32, s.Silence);
    read.Integer<int32_t>(kMain, "Time", 0, s.Time);
    read.Integer<int32_t>(kMain, "Restore", 1, s.Restore);
    read.Integer<int32_t>(kMain, "Break", 10, s.Break);
    read.Integer<int32_t>(kMain, "Connect", 10, s.Connect);
    read.Number(kMain, "FadeOut", 1.0, s.FadeOut);
    read.Number(kMain, "FadeIn", 2.0, s.FadeIn);
    read.Integer<int32_t>(kMain, "ExternalMode", 0, s.ExternalMode);
    read.Text(kMain, "ExtIP", "127.0.0.1", s.ExtIP);
    read.Integer<uint16_t>(kMain, "ExtPort", 2103, s.ExtPort);
    read.Password(kMain, "ExtPassword", s.ExtPassword);
    read.Bool(kMain, "OriginalLevel", false, s.OriginalLevel);
    read.Integer<int32_t>(kMain, "MinBuffer", 1, s.MinBuffer);
    read.Bool(kMain, "SynhroTime", false, s.SynhroTime);
}

}  // namespace

common::SettingsReadStatus ReadSettings(const std::string& path, TSetting& settings,
                                        common::SettingsPurpose purpose) {
    // Reset first, so a failed load leaves the caller with TSetting's defaults and nothing from an
    // earlier read.
    settings = TSetting{};
    common::ProfileFile file;
    if (const auto error = file.Load(path)) {
        return common::SettingsReadStatus{false, *error, ""};
    }
    common::SettingsReader read(file, purpose);
    read.RequireSection(kMain);
    ReadMainKeys(read, settings);
    // A failed read returns its status before the clamps and the plug-in section, so neither runs.
    if (read.Failed()) {
        return read.Status();
    }
    // Out-of-range values are pulled in, not rejected: a Silence of -50 becomes -42, and a
    // MinBuffer of 0 becomes 1.
    settings.Silence = std::clamp(settings.Silence, -42, -12);
    settings.MinBuffer = std::clamp(settings.MinBuffer, 1, 80);
    common::ReadPluginSection(read, path, settings.PluginPath, settings.PluginsInUse);
    return read.Status();
}

// Returns an error text, or none when the save succeeds; a file that does not load is returned at
// once, and nothing is written.
std::optional<std::string> WriteSettings(const std::string& path, const TSetting& s) {
    common::ProfileFile file;
    if (auto error = file.Load(path)) {
        return error;
    }
    common::SettingsWriter write(file);
    write.Text(kMain, "Name", s.Name);
    write.Text(kMain, "Device", s.Device);
    write.Integer(kMain, "Wait", s.Wait);
    write.Text(kMain, "IP", s.IP);
    write.Integer(kMain, "Port", s.Port);
    write.Password(kMain, "Password", s.Password);
    write.Number(kMain, "Buffer", s.Buffer);
    write.Integer(kMain, "Mode", s.Mode);
    write.Integer(kMain, "PID", s.PID);
    write.Bool(kMain, "ToTray", s.ToTray);
    write.Integer(kMain, "Silence", s.Silence);
    write.Integer(kMain, "Time", s.Time);
    write.Integer(kMain, "Restore", s.Restore);
    write.Integer(kMain, "Break", s.Break);
    write.Integer(kMain, "Connect", s.Connect);
    write.Number(kMain, "FadeOut", s.FadeOut);
    write.Number(kMain, "FadeIn", s.FadeIn);
    write.Integer(kMain, "ExternalMode", s.ExternalMode);
    write.Text(kMain, "ExtIP", s.ExtIP);
    write.Integer(kMain, "ExtPort", s.ExtPort);
    write.Password(kMain, "ExtPassword", s.ExtPassword);
    write.Bool(kMain, "OriginalLevel", s.OriginalLevel);
    write.Integer(kMain, "MinBuffer", s.MinBuffer);
    write.Bool(kMain, "SynhroTime", s.SynhroTime);
    // The plug-in section goes into the same loaded file, so a single Save writes it together with
    // the main keys.
    common::WritePluginSection(file, s.PluginPath, s.PluginsInUse);
    return file.Save(path);
}

// The position has its own pair of calls, so it is read and written apart from the main settings.
common::SettingsReadStatus ReadPosition(const std::string& path, TSetting& settings) {
    return common::ReadWindowBounds(path, settings.Position);
}

std::optional<std::string> WritePosition(const std::string& path, const TSetting& settings) {
    return common::WriteWindowBounds(path, settings.Position);
}

}  // namespace brivanta::client
