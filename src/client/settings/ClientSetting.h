#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/ProfileSettings.h"

namespace brivanta::client {

// The client's own HTTP port for monitoring (section "Http"): /status.json
// and /metrics. Port 0 = off.
struct THttpSetting {
    uint16_t Port = 0;
    std::string Bind;  // the local address it listens on

    bool operator==(const THttpSetting&) const = default;
};

// Everything the client keeps between runs. A default-constructed record is
// all zeros and empty texts, as the record is before each read; reading fills
// in the defaults of the keys that are missing.
struct TSetting {
    std::string Name;
    std::string Device;
    int32_t Wait = 0;  // seconds to wait for the output device at start-up
    std::string IP;
    uint16_t Port = 0;
    std::string Password;
    // TLS 1.3 to every server; trusted by TlsCa, by ServerFingerprint (the
    // certificate's SHA-256, pinned), or by the system's CAs when neither.
    bool Tls = false;
    std::string TlsCa;
    std::string ServerFingerprint;
    double Buffer = 0;      // seconds of play-out buffer, 0.1..65.5
    int32_t MinBuffer = 0;  // percent of Buffer, 1..80
    int32_t Mode = 0;       // 0 do nothing, 1 autoplay, 2 interactive
    int16_t PID = 0;
    bool ToTray = false;
    bool OriginalLevel = false;
    bool SyncClock = false;
    int32_t Silence = 0;  // dB, -42..-12
    int32_t Time = 0;
    int32_t Restore = 0;
    int32_t Break = 0;
    int32_t Connect = 0;
    double FadeOut = 0;
    double FadeIn = 0;
    int32_t ExternalMode = 0;  // 0 ignore, 1 control program, 2 LAN port
    std::string ExtIP;
    uint16_t ExtPort = 0;
    std::string ExtPassword;
    // Backup servers as "host:port" (common::THostPort); empty: none. An empty
    // password means the same as Password.
    std::string Backup1;
    std::string Backup1Password;
    std::string Backup2;
    std::string Backup2Password;
    std::string Backup3;
    std::string Backup3Password;
    int32_t Paths = 0;         // connections at once, 1 or 2
    std::string BindAddress1;  // the local address of each path; empty: the system's choice
    std::string BindAddress2;
    std::string FallbackFile;      // played, looped, while every path is down and the buffer is dry
    std::string AlarmCommand;      // run at each alarm's raise and clear; empty: none
    int32_t SilenceAlarmTime = 0;  // seconds below the level before "output silent"; 0: off
    int32_t SilenceAlarmLevel = -50;  // dB
    THttpSetting Http;
    std::string PluginPath;
    std::vector<std::string> PluginsInUse;
    common::TWindowBounds Position{0, 0, 0, 0};

    bool operator==(const TSetting&) const = default;
};

// The sections and keys ReadSettings and ReadPosition read, with their rules.
const common::TSettingsLayout& SettingsFileLayout();

// Reads sections "Setting", "Http" and "Plugins" of the file into settings (cleared
// first). The default plug-in folder is the settings file's folder. For a
// reload the file must hold section "Setting". Keys the client does not read
// are named in the status's unknownKeys.
common::TSettingsReadStatus ReadSettings(
    const std::string& path, TSetting& settings,
    common::TSettingsPurpose purpose = common::TSettingsPurpose::Start);
// The same from a file already loaded from path.
common::TSettingsReadStatus ReadSettingsFrom(
    const common::TProfileFile& file, const std::string& path, TSetting& settings,
    common::TSettingsPurpose purpose = common::TSettingsPurpose::Start);
// Brings the values the client uses within range, as a read does; settings
// that reach the client another way (the window's, a test's) go through it
// too, so that nothing past it clamps them again.
void ClampToRanges(TSetting& settings);
// The buffer setting in seconds, limited to what the 16-bit buffer length of
// a login can carry: 0.1 .. 65.5 (0.1 for a value that is not a number).
double ClampBufferSeconds(double seconds);
// Writes every field but the position back, keeping the file's other lines.
std::optional<std::string> WriteSettings(const std::string& path, const TSetting& settings);

// The keys of the settings file as Markdown table rows (section, key, type,
// default, range, the dialog's label, meaning), in file order.
std::string DescribeSettingKeys();

common::TSettingsReadStatus ReadPosition(const std::string& path, TSetting& settings);
std::optional<std::string> WritePosition(const std::string& path, const TSetting& settings);

}  // namespace brivanta::client
