#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/ProfileSettings.h"

namespace brivanta::server {

// The largest MaxConnections: the size of the slot table and the stream
// listener's connection limit at once.
inline constexpr int32_t kMaxConnectionsLimit = 2048;

// The HTTP port for standard players (section "Http"); Port 0 = off.
struct THttpSetting {
    uint16_t Port = 0;
    std::string Mount;           // the stream's path, "/stream" by default
    int32_t MaxListeners = 0;    // HTTP listeners at once, 256 by default
    uint8_t TitleType = 0;       // external data blocks of this type carry the title, 1 by default
    std::string Bind;            // the address it listens on; empty: every address
    std::string ListenPassword;  // asked of players for the mount; empty: none
    // While StatusPort is set, /status.json and /metrics are served there
    // only (on StatusBind; empty: every address), not on Port.
    std::string StatusBind;
    uint16_t StatusPort = 0;
    bool Tls = false;  // HTTPS on Port, with the stream port's certificate

    bool operator==(const THttpSetting&) const = default;
};

// The stream pushed to an Icecast-compatible server (section "Icecast");
// off while Host is empty.
struct TIcecastSetting {
    std::string Host;
    uint16_t Port = 0;  // 8000 by default
    std::string Mount;  // "/stream" by default
    std::string User;   // "source" by default
    std::string Password;
    bool Public = false;
    std::string Description;
    bool Tls = false;               // the server's port speaks TLS
    std::string TlsCa;              // with Tls: the CA file to trust; empty: the system's CAs
    std::string ServerFingerprint;  // with Tls: the certificate's SHA-256 pinned; empty: none

    bool operator==(const TIcecastSetting&) const = default;
};

// The relay input (section "Relay"): while Source is set, the server's input
// is another Brivanta server's stream, taken block by block under the
// origin's numbers; the capture, plug-ins and encoder stay idle.
struct TRelaySetting {
    std::string Source;             // host:port of the origin; empty: no relay
    std::string Password;           // the origin's login password
    double Buffer = 0;              // seconds announced to the origin, 0.1..65.5
    bool Tls = false;               // the link to the origin speaks TLS 1.3
    std::string TlsCa;              // with Tls: a PEM file of CAs; empty: none
    std::string ServerFingerprint;  // with Tls: the origin's pinned certificate; empty: none

    bool operator==(const TRelaySetting&) const = default;
};

// The fallback input (section "Fallback"): while File or Source is set, the
// server encodes it instead of the capture when the capture is lost, does not
// start, or stays below SilenceLevel for SilenceSeconds; it returns to the
// capture once that has been above the level for kFallbackReturnSeconds.
// File wins when both are set. Without either the capture is watched only
// for the alarm input silent, while an AlarmCommand is set.
struct TFallbackSetting {
    std::string File;            // an audio file libavformat reads, played looped
    int32_t SilenceLevel = 0;    // dBFS, -90..0
    int32_t SilenceSeconds = 0;  // 0: silence does not switch (a lost capture still does)
    std::string Source;          // host:port of another Brivanta server, used while File is empty
    std::string SourcePassword;  // that server's login password

    // A fallback is set: the capture is watched.
    bool Enabled() const { return !File.empty() || !Source.empty(); }
    // The fallback is another server's stream (File is empty).
    bool UsesSource() const { return File.empty() && !Source.empty(); }

    bool operator==(const TFallbackSetting&) const = default;
};

// Seconds the capture must be above the level again before the server returns to it.
inline constexpr int32_t kFallbackReturnSeconds = 3;

// The relay's buffer: what the 16-bit buffer length of the login can carry.
inline constexpr double kRelayBufferMin = 0.1;
inline constexpr double kRelayBufferMax = 65.5;

// Everything the server keeps between runs. A default-constructed record is
// all zeros and empty texts, as the record is before each read; reading fills
// in the defaults of the keys that are missing.
struct TSetting {
    std::string Name;
    std::string Device;
    uint16_t Port = 0;
    bool Auto = false;
    int32_t Delay = 0;
    std::string Password;
    bool Tls = false;            // the stream port speaks TLS 1.3 only
    std::string TlsCertificate;  // PEM files: the certificate (chain) and its private key
    std::string TlsKey;
    int32_t BlockSize = 0;       // 0..3: blocks of (BlockSize + 1) x 1024 x Channels bytes
    int32_t SampleRate = 0;      // capture rate: 32000, 44100 or 48000
    int32_t Channels = 0;        // 1 or 2
    int32_t MaxConnections = 0;  // 1..kMaxConnectionsLimit
    bool ToTray = false;
    std::string Driver;  // codec driver name, at most 128 bytes
    int32_t Tag = 0;
    int32_t FormatIndex = 0;
    uint8_t ExtMode = 0;  // 0 none, 1 from the LAN port, 2 interactive
    uint16_t ExtPort = 0;
    int16_t ExtPID = 0;
    std::string ExtPass;
    bool ExtIPOnly = false;
    std::string ExtIP;
    std::string ExtBind;        // the LAN port's address; empty: the stream port's
    int32_t SendInterval = -1;  // ms between a listener's write rounds, 0..1000; -1: automatic
    int32_t LogDays = 30;       // daily log files older than this are removed; 0: never
    std::string AlarmCommand;   // run at each alarm's raise and clear; empty: none
    common::TWindowBounds Position{0, 0, 0, 0};
    std::string PluginPath;
    std::vector<std::string> PluginsInUse;
    THttpSetting Http;
    TIcecastSetting Icecast;
    TRelaySetting Relay;
    TFallbackSetting Fallback;

    // The server relays another server's stream instead of encoding its own.
    bool IsRelay() const { return !Relay.Source.empty(); }
    // A port serves TLS: the stream port, or the HTTP port while it is on.
    bool PortsUseTls() const { return Tls || (Http.Port != 0 && Http.Tls); }

    bool operator==(const TSetting&) const = default;
};

// A relay buffer as used: within kRelayBufferMin..kRelayBufferMax (the least
// for a value that is not a number).
double RelayBufferSeconds(double seconds);

// A mount is a path: one that does not start with '/' gets one.
std::string NormalisedMount(const std::string& mount);

// The keys of the settings file as Markdown table rows (section, key, type,
// default, range, the dialog's label, meaning), in file order.
std::string DescribeSettingKeys();

// The sections and keys ReadSettings and ReadPosition read, with their rules.
const common::TSettingsLayout& SettingsFileLayout();

// Reads sections "setting", "Codec", "Plugins", "Http", "Icecast", "Relay" and "Fallback" of the
// file into settings (cleared first) and the key "Author" (never written) into author. The default
// plug-in folder is the settings file's folder. For a reload the file must hold sections "setting"
// and "Codec": without them no server can stream. Keys the server does not read are named in the
// status's unknownKeys.
common::TSettingsReadStatus ReadSettings(
    const std::string& path, TSetting& settings, bool& author,
    common::TSettingsPurpose purpose = common::TSettingsPurpose::Start);
// The same from a file already loaded from path.
common::TSettingsReadStatus ReadSettingsFrom(
    const common::TProfileFile& file, const std::string& path, TSetting& settings, bool& author,
    common::TSettingsPurpose purpose = common::TSettingsPurpose::Start);
// Writes every field but the position back, keeping the file's other lines.
// Returns an error text when the file cannot be read or written.
std::optional<std::string> WriteSettings(const std::string& path, const TSetting& settings);

common::TSettingsReadStatus ReadPosition(const std::string& path, TSetting& settings);
std::optional<std::string> WritePosition(const std::string& path, const TSetting& settings);

}  // namespace brivanta::server
