/*
 * Defines the client's settings file as one table of keys, each tying a section and key name to a
 * field of TSetting, its default text, a help text, a dialog label and, for some keys, a range.
 * The same table drives reading, writing, the layout used to spot unknown keys, and the Markdown
 * description, so a new key needs a row here and a field in TSetting. Reading clears the record,
 * reads the keys, returns on a failed read before any clamping, then clamps and reads the plug-in
 * section. The window position stays outside the table and has its own read and write pair.
 */
#include "client/settings/ClientSetting.h"

#include <algorithm>

#include "common/SettingsTable.h"

namespace brivanta::client {

namespace {

// kMain holds nearly every key and kHttp only the status port's Port and Bind, so the key name
// Port appears twice, once per section.
constexpr const char* kMain = "Setting";
constexpr const char* kHttp = "Http";

using Key = common::TSettingKey<TSetting>;
using Password = Key::Password;

// Rows are in file order, which DescribeSettingKeys keeps. The default column is what a read fills
// into a missing key, so it differs from TSetting's initializers, e.g. Buffer is 0 in a fresh
// record but "1" here. Key SynhroTime fills field SyncClock, so the file name and field name
// differ. The trailing number pairs on Paths (1, 2), SilenceAlarmTime (0, 86400) and
// SilenceAlarmLevel (-90, 0) are their ranges.
constexpr Key kMainKeys[] = {
    {kMain, "Name", [](TSetting& s) -> std::string& { return s.Name; }, "",
     "the stream's name, in the window caption", "Name of stream"},
    {kMain, "Device", [](TSetting& s) -> std::string& { return s.Device; }, "",
     "the output device, as --list-devices prints it", "Output device"},
    {kMain, "Wait", [](TSetting& s) -> int32_t& { return s.Wait; }, "10",
     "seconds to wait for the device at the start before it is reported missing", "Wait device"},
    {kMain, "IP", [](TSetting& s) -> std::string& { return s.IP; }, "127.0.0.1",
     "the server: a name, an IPv4 address or an IPv6 address (::1 or [::1])", "Server IP"},
    {kMain, "Port", [](TSetting& s) -> uint16_t& { return s.Port; }, "2102",
     "the server's stream port", "Port"},
    {kMain, "Password", Password{[](TSetting& s) -> std::string& { return s.Password; }}, "",
     "the server's password", "Password"},
    {kMain, "Tls", [](TSetting& s) -> bool& { return s.Tls; }, "0",
     "1: the stream link speaks TLS 1.3 (the server must have Tls=1); never falls back to plain "
     "text",
     "TLS"},
    {kMain, "TlsCa", [](TSetting& s) -> std::string& { return s.TlsCa; }, "",
     "with Tls: a CA file (PEM) the server's certificate must chain to, its name or address "
     "checked; empty with no ServerFingerprint: the system's CAs",
     "TLS CA file"},
    {kMain, "ServerFingerprint", [](TSetting& s) -> std::string& { return s.ServerFingerprint; },
     "",
     "with Tls: the server certificate's SHA-256 fingerprint as `openssl x509 -noout "
     "-fingerprint -sha256` prints it (colons and case ignored); pinned, no name check",
     "Server fingerprint"},
    {kMain, "Buffer", [](TSetting& s) -> double& { return s.Buffer; }, "1",
     "the play-out buffer in seconds (used within 0.1 to 65.5)", "Buffer"},
    {kMain, "Mode", [](TSetting& s) -> int32_t& { return s.Mode; }, "0",
     "0 wait for Play, 1 connect and play at once, 2 interactive (a local control program)",
     "Work mode"},
    {kMain, "PID", [](TSetting& s) -> int16_t& { return s.PID; }, "0",
     "the ID control programs know the client by in interactive mode", "PID"},
    {kMain, "ToTray", [](TSetting& s) -> bool& { return s.ToTray; }, "0",
     "1: the window goes to the tray once connected", "Minimize to tray"},
    {kMain, "Silence", [](TSetting& s) -> int32_t& { return s.Silence; }, "-32",
     "interactive mode: the silence level in dB, clamped to -42 to -12", "Level"},
    {kMain, "Time", [](TSetting& s) -> int32_t& { return s.Time; }, "0",
     "interactive mode: seconds of silence before it is reported; 0: no detection", "Silence time"},
    {kMain, "Restore", [](TSetting& s) -> int32_t& { return s.Restore; }, "1",
     "interactive mode: seconds of sound after which silence is over", "Restore time"},
    {kMain, "Break", [](TSetting& s) -> int32_t& { return s.Break; }, "10",
     "interactive mode: seconds without a connection before a break is reported; below 1: "
     "none",
     "Break time"},
    {kMain, "Connect", [](TSetting& s) -> int32_t& { return s.Connect; }, "10",
     "interactive mode: seconds of connection after which a break is over", "Connection time"},
    {kMain, "FadeOut", [](TSetting& s) -> double& { return s.FadeOut; }, "1",
     "seconds of a fade out", "Fade out"},
    {kMain, "FadeIn", [](TSetting& s) -> double& { return s.FadeIn; }, "2", "seconds of a fade in",
     "Fade in (sec)"},
    {kMain, "ExternalMode", [](TSetting& s) -> int32_t& { return s.ExternalMode; }, "0",
     "the stream's external data: 0 ignored, 1 to the control program, 2 to a LAN receiver",
     "No audio data send"},
    {kMain, "ExtIP", [](TSetting& s) -> std::string& { return s.ExtIP; }, "127.0.0.1",
     "the LAN receiver of external data", "Server IP"},
    {kMain, "ExtPort", [](TSetting& s) -> uint16_t& { return s.ExtPort; }, "2103",
     "the LAN receiver's port", "Port"},
    {kMain, "ExtPassword", Password{[](TSetting& s) -> std::string& { return s.ExtPassword; }}, "",
     "the LAN receiver's password", "Password"},
    {kMain, "OriginalLevel", [](TSetting& s) -> bool& { return s.OriginalLevel; }, "0",
     "interactive mode: the meter shows the level before the volume", "View original level"},
    {kMain, "MinBuffer", [](TSetting& s) -> int32_t& { return s.MinBuffer; }, "1",
     "percent of Buffer below which the client reconnects, clamped to 1 to 80", "Minimum"},
    {kMain, "SynhroTime", [](TSetting& s) -> bool& { return s.SyncClock; }, "0",
     "1: set this machine's clock from the server's at every login", "Synhronize time"},
    {kMain, "Backup1", [](TSetting& s) -> std::string& { return s.Backup1; }, "",
     "the first backup server as host:port (an IPv6 address in brackets: [2001:db8::1]:2102); "
     "empty: none",
     "Backup server 1"},
    {kMain, "Backup1Password",
     Password{[](TSetting& s) -> std::string& { return s.Backup1Password; }}, "",
     "the first backup server's password; empty: the same as Password", "Password"},
    {kMain, "Backup2", [](TSetting& s) -> std::string& { return s.Backup2; }, "",
     "the second backup server, as Backup1", "Backup server 2"},
    {kMain, "Backup2Password",
     Password{[](TSetting& s) -> std::string& { return s.Backup2Password; }}, "",
     "the second backup server's password; empty: the same as Password", "Password"},
    {kMain, "Backup3", [](TSetting& s) -> std::string& { return s.Backup3; }, "",
     "the third backup server, as Backup1", "Backup server 3"},
    {kMain, "Backup3Password",
     Password{[](TSetting& s) -> std::string& { return s.Backup3Password; }}, "",
     "the third backup server's password; empty: the same as Password", "Password"},
    {kMain, "Paths", [](TSetting& s) -> int32_t& { return s.Paths; }, "1",
     "connections at once: 1, or 2 (path 2 to Backup1 when set, else to IP and Port too)", "Paths",
     1, 2},
    {kMain, "BindAddress1", [](TSetting& s) -> std::string& { return s.BindAddress1; }, "",
     "the local IPv4 or IPv6 address path 1 connects from; empty: the system's choice",
     "Bind address 1"},
    {kMain, "BindAddress2", [](TSetting& s) -> std::string& { return s.BindAddress2; }, "",
     "the local address path 2 connects from, as BindAddress1", "Bind address 2"},
    {kMain, "FallbackFile", [](TSetting& s) -> std::string& { return s.FallbackFile; }, "",
     "an audio file (WAV, MP3, FLAC, Ogg) played, looped, while every path is down and the "
     "buffer has run dry; empty: silence",
     "Fallback file"},
    {kMain, "AlarmCommand", [](TSetting& s) -> std::string& { return s.AlarmCommand; }, "",
     "a program run at each raise and clear of an alarm with three arguments: the alarm's name, "
     "raised or cleared, and the text (no shell; killed after 10 s); empty: none",
     "Alarm command"},
    {kMain, "SilenceAlarmTime", [](TSetting& s) -> int32_t& { return s.SilenceAlarmTime; }, "0",
     "seconds the played stream stays below SilenceAlarmLevel before the alarm output silent is "
     "raised, in every mode; 0: no such alarm",
     "Silence alarm (sec)", 0, 86400},
    {kMain, "SilenceAlarmLevel", [](TSetting& s) -> int32_t& { return s.SilenceAlarmLevel; }, "-50",
     "the level in dB (of the loudest sample) below which the played stream counts as "
     "silent for that alarm",
     "Silence alarm level (dB)", -90, 0},
    {kHttp, "Port", [](TSetting& s) -> uint16_t& { return s.Http.Port; }, "0",
     "the client's own HTTP port for monitoring: GET /status.json and /metrics (Prometheus); "
     "0: off",
     "Status port"},
    {kHttp, "Bind", [](TSetting& s) -> std::string& { return s.Http.Bind; }, "127.0.0.1",
     "the local IPv4 or IPv6 address the status port listens on (0.0.0.0: every address)",
     "Status bind address"},
};

}  // namespace

// Built once, on the first call, by the lambda below; C++ makes the initialization of a
// function-local static thread-safe, and every caller then shares the same layout by reference.
const common::TSettingsLayout& SettingsFileLayout() {
    static const common::TSettingsLayout layout = [] {
        common::TSettingsLayout made;
        common::AddKeys<TSetting>(made, kMainKeys);
        // Keys added by AddPluginAndPositionKeys join the table's, so the layout covers more than
        // kMainKeys and UnknownSettingKeys does not report them.
        common::AddPluginAndPositionKeys(made);
        return made;
    }();
    return layout;
}

common::TSettingsReadStatus ReadSettings(const std::string& path, TSetting& settings,
                                         common::TSettingsPurpose purpose) {
    common::TProfileFile file;
    // A file that fails to load leaves settings as a default-constructed TSetting, zeros and empty
    // texts rather than the table's defaults, and returns a failed status carrying the load error.
    if (const auto error = file.Load(path)) {
        settings = TSetting{};
        return common::TSettingsReadStatus{false, *error, "", {}};
    }
    // The parsing itself is shared with ReadSettingsFrom, which CheckSettingsFile also calls on a
    // file it has already loaded.
    return ReadSettingsFrom(file, path, settings, purpose);
}

common::TSettingsReadStatus ReadSettingsFrom(const common::TProfileFile& file,
                                             const std::string& path, TSetting& settings,
                                             common::TSettingsPurpose purpose) {
    // Cleared first, so a field no key fills keeps its zero value instead of one left over from an
    // earlier read into the same record.
    settings = TSetting{};
    common::TSettingsReader read(file, purpose);
    // Unknown keys are worked out against the full layout, plug-in and position keys included, and
    // handed to the reader to report.
    read.NoteUnknownKeys(common::UnknownSettingKeys(file, SettingsFileLayout()));
    read.RequireSection(kMain);
    common::ReadKeys<TSetting>(read, kMainKeys, settings);
    // On failure the read returns here, before clamping and before the plug-in section, so
    // settings may hold a partly read, unclamped record.
    if (read.Failed()) {
        return read.Status();
    }
    // Clamping after every key is read: Buffer "0.05" becomes 0.1, MinBuffer "95" becomes 80 and
    // Silence "-60" becomes -42.
    ClampToRanges(settings);
    // path is passed on so the plug-in section can resolve its folder relative to the settings
    // file.
    common::ReadPluginSection(read, path, settings.PluginPath, settings.PluginsInUse);
    return read.Status();
}

// Only these three fields are clamped here; the ranges of Paths, SilenceAlarmTime and
// SilenceAlarmLevel sit in the key table, and no other field is limited in this function.
void ClampToRanges(TSetting& settings) {
    settings.Buffer = ClampBufferSeconds(settings.Buffer);
    settings.Silence = std::clamp(settings.Silence, -42, -12);
    settings.MinBuffer = std::clamp(settings.MinBuffer, 1, 80);
}

double ClampBufferSeconds(double seconds) {
    // Every comparison with NaN is false, so it takes the 0.1 branch. Examples: 0.05 gives 0.1, 3
    // stays 3, 100 gives 65.5; negative values and negative infinity give 0.1, positive infinity
    // 65.5.
    return seconds >= 0.1 ? std::min(seconds, 65.5) : 0.1;  // not a number: the least
}

std::optional<std::string> WriteSettings(const std::string& path, const TSetting& s) {
    common::TProfileFile file;
    // The existing file is loaded first so that lines the table does not write survive the save; a
    // load error is returned and nothing is written.
    if (auto error = file.Load(path)) {
        return error;
    }
    common::TSettingsWriter write(file);
    // Only the table's keys are written; Position is not among them, which WritePosition covers.
    common::WriteKeys<TSetting>(write, kMainKeys, s);
    common::WritePluginSection(file, s.PluginPath, s.PluginsInUse);
    // Returns Save's result: an error text on failure, nothing on success.
    return file.Save(path);
}

common::TSettingsReadStatus ReadPosition(const std::string& path, TSetting& settings) {
    // Reads only the window bounds into settings.Position and leaves every other field as it was.
    return common::ReadWindowBounds(path, settings.Position);
}

std::optional<std::string> WritePosition(const std::string& path, const TSetting& settings) {
    return common::WriteWindowBounds(path, settings.Position);
}

// Only kMainKeys are described, so the keys AddPluginAndPositionKeys adds to the layout are absent
// from the table.
std::string DescribeSettingKeys() {
    return common::DescribeKeys<TSetting>(kMainKeys);
}

}  // namespace brivanta::client
