/*
 * Reads, writes and describes the server's settings file from five tables of keys. Each entry ties
 * a section and key to a TSetting field, with its default, help text, dialog label and, for some,
 * a range. The same tables drive reading, writing, the layout that names unknown keys, and the
 * Markdown description, so a key added to a table is handled by all four. Reading clears the
 * record, reads the tables in order and stops early on failure; it then clamps and repairs the
 * values the tables leave loose. The window position and the Author key are handled apart from the
 * tables.
 */
#include "server/settings/ServerSetting.h"

#include <algorithm>
#include <limits>

#include "common/SettingsCheck.h"
#include "common/SettingsTable.h"

namespace brivanta::server {

namespace {

// The section names exactly as the file spells them; "setting" and "Codec" are the two sections
// ReadSettingsFrom requires.
constexpr const char* kMain = "setting";
constexpr const char* kCodec = "Codec";
constexpr const char* kHttp = "Http";
constexpr const char* kIcecast = "Icecast";
constexpr const char* kRelay = "Relay";
constexpr const char* kFallback = "Fallback";
// Passed as the last argument of the Driver entry; the header gives the driver name as at most 128
// bytes.
constexpr size_t kMaxDriverName = 128;

// Only these three rates survive ReadSettingsFrom: any other value, 22050 or 0 alike, becomes
// 44100 there.
bool IsCaptureRate(int32_t rate) {
    return rate == 32000 || rate == 44100 || rate == 48000;
}

using Key = common::TSettingKey<TSetting>;
using Password = Key::Password;

// Each entry holds the section, the key as the file spells it, the field's accessor, the default
// text, the help text, the dialog label and, where given, the least and greatest value. The key
// texts are what the file holds, so renaming one leaves the values of existing files unread and
// reported as unknown keys. That holds for "Bitrate", which holds SampleRate, and for "Channles"
// too. Password{...} marks an accessor as a password; LogDays has an empty label.
constexpr Key kMainKeys[] = {
    {kMain, "Name", [](TSetting& s) -> std::string& { return s.Name; }, "",
     "the stream's name: the window caption, and the players' station name", "Name"},
    {kMain, "Device", [](TSetting& s) -> std::string& { return s.Device; }, "",
     "the input device, as --list-devices prints it (Virtual tone: a test tone)", "Device"},
    {kMain, "Port", [](TSetting& s) -> uint16_t& { return s.Port; }, "2102",
     "the stream port the clients connect to", "Port"},
    {kMain, "Auto", [](TSetting& s) -> bool& { return s.Auto; }, "0",
     "1: stream as soon as the program starts", "Autostart server"},
    {kMain, "Delay", [](TSetting& s) -> int32_t& { return s.Delay; }, "0",
     "seconds to wait before that start", "Delay (sec)"},
    {kMain, "Password", Password{[](TSetting& s) -> std::string& { return s.Password; }}, "",
     "the clients' login password; empty: every client is admitted", "Password"},
    {kMain, "Tls", [](TSetting& s) -> bool& { return s.Tls; }, "0",
     "1: the stream port speaks TLS 1.3 only (clients must connect with TLS)", "TLS"},
    {kMain, "TlsCertificate", [](TSetting& s) -> std::string& { return s.TlsCertificate; }, "",
     "the PEM file of the server's certificate (with its chain) for TLS", "Certificate"},
    {kMain, "TlsKey", [](TSetting& s) -> std::string& { return s.TlsKey; }, "",
     "the PEM file of the certificate's private key", "Key"},
    {kMain, "BlockSize", [](TSetting& s) -> int32_t& { return s.BlockSize; }, "1",
     "capture blocks of (BlockSize + 1) x 1024 samples a channel; clamped to 0 to 3", "Block size"},
    {kMain, "Bitrate", [](TSetting& s) -> int32_t& { return s.SampleRate; }, "44100",
     "the sample rate in Hz: 32000, 44100 or 48000 (another value reads as 44100)", "Frequency"},
    {kMain, "Channles", [](TSetting& s) -> int32_t& { return s.Channels; }, "2", "1 mono, 2 stereo",
     "Channels"},
    {kMain, "MaxConnections", [](TSetting& s) -> int32_t& { return s.MaxConnections; }, "256",
     "clients connected at once", "Max connections", 1, kMaxConnectionsLimit},
    {kMain, "ToTray", [](TSetting& s) -> bool& { return s.ToTray; }, "0",
     "1: the window goes to the tray when the server starts", "Minimize to tray"},
    {kMain, "ExtMode", [](TSetting& s) -> uint8_t& { return s.ExtMode; }, "0",
     "external data: 0 none, 1 from the LAN port, 2 interactive (a local control program)",
     "External data"},
    {kMain, "ExtPort", [](TSetting& s) -> uint16_t& { return s.ExtPort; }, "2105",
     "the LAN port of external data", "Port"},
    {kMain, "ExtPID", [](TSetting& s) -> int16_t& { return s.ExtPID; }, "1",
     "the ID control programs know the server by in interactive mode", "PID"},
    {kMain, "ExtPass", Password{[](TSetting& s) -> std::string& { return s.ExtPass; }}, "",
     "the LAN port's password", "Password"},
    {kMain, "ExtIPOnly", [](TSetting& s) -> bool& { return s.ExtIPOnly; }, "0",
     "1: the LAN port takes connections from ExtIP only", "Only from IP"},
    {kMain, "ExtIP", [](TSetting& s) -> std::string& { return s.ExtIP; }, "",
     "the one address (IPv4 or IPv6) the LAN port takes with ExtIPOnly", "Only from IP"},
    {kMain, "ExtBind", [](TSetting& s) -> std::string& { return s.ExtBind; }, "",
     "the local IPv4 or IPv6 address the LAN port listens on (a new file has 127.0.0.1: this "
     "machine only); empty: every address (as the stream port)",
     "Bind address"},
    {kMain, "SendInterval", [](TSetting& s) -> int32_t& { return s.SendInterval; }, "-1",
     "ms between a listener's write rounds, the same for all; -1: automatic, from each "
     "listener's buffer and the number of listeners; 0: every block at once",
     "Send interval (ms)", -1, 1000},
    {kMain,
     "LogDays",
     [](TSetting& s) -> int32_t& { return s.LogDays; },
     "30",
     "days the daily log files are kept; 0 keeps them for ever",
     {},
     0,
     36500},
    {kMain, "AlarmCommand", [](TSetting& s) -> std::string& { return s.AlarmCommand; }, "",
     "a program run at each raise and clear of an alarm with three arguments: the alarm's name, "
     "raised or cleared, and the text (no shell; killed after 10 s); empty: none",
     "Alarm command"},
};

// Tag and FormatIndex range from 0 to the largest int32_t, so no negative value is in range.
constexpr Key kCodecKeys[] = {
    {kCodec, "Driver", [](TSetting& s) -> std::string& { return s.Driver; }, "",
     "the codec's driver, as --list-codecs prints it", "Driver", 0, 0, kMaxDriverName},
    {kCodec, "Tag", [](TSetting& s) -> int32_t& { return s.Tag; }, "85",
     "the codec's format tag, as --list-codecs prints it", "Codec", 0,
     std::numeric_limits<int32_t>::max()},
    {kCodec, "FormatIndex", [](TSetting& s) -> int32_t& { return s.FormatIndex; }, "0",
     "the format's index in the driver's list, as --list-codecs prints it", "Codec", 0,
     std::numeric_limits<int32_t>::max()},
};

// The Http and Icecast keys share one table, so both sections are read, written and described
// together; their Mount values are normalised only after the whole table is read.
constexpr Key kOutputKeys[] = {
    {kHttp, "Port", [](TSetting& s) -> uint16_t& { return s.Http.Port; }, "0",
     "the HTTP port for standard players; 0: off", "Port"},
    {kHttp, "Mount", [](TSetting& s) -> std::string& { return s.Http.Mount; }, "/stream",
     "the stream's path on the HTTP port", "Mount"},
    {kHttp, "MaxListeners", [](TSetting& s) -> int32_t& { return s.Http.MaxListeners; }, "256",
     "HTTP listeners at once", "Max listeners", 0, 100000},
    {kHttp, "TitleType", [](TSetting& s) -> uint8_t& { return s.Http.TitleType; }, "1",
     "external data blocks of this type carry the stream title", "Title block type"},
    {kHttp, "Bind", [](TSetting& s) -> std::string& { return s.Http.Bind; }, "",
     "the local IPv4 or IPv6 address the HTTP port listens on; empty: every address (as the "
     "stream port)",
     "Bind address"},
    {kHttp, "ListenPassword",
     Password{[](TSetting& s) -> std::string& { return s.Http.ListenPassword; }}, "",
     "the password players must give for the mount (HTTP Basic with any user name, or "
     "?password=); a wrong one refuses the address for 2 s; empty: none",
     "Listen password"},
    {kHttp, "StatusBind", [](TSetting& s) -> std::string& { return s.Http.StatusBind; }, "",
     "the local address the status port listens on; empty: every address", "Status bind address"},
    {kHttp, "StatusPort", [](TSetting& s) -> uint16_t& { return s.Http.StatusPort; }, "0",
     "a port of its own for /status.json and /metrics while Port is set (also while the stream "
     "is stopped), which Port then answers with 404; 0: they are served on Port",
     "Status port"},
    {kHttp, "Tls", [](TSetting& s) -> bool& { return s.Http.Tls; }, "0",
     "1: the HTTP port speaks HTTPS, with the certificate of TlsCertificate and TlsKey", "HTTPS"},
    {kIcecast, "Host", [](TSetting& s) -> std::string& { return s.Icecast.Host; }, "",
     "the Icecast server the stream is sent to; empty: off", "Host"},
    {kIcecast, "Port", [](TSetting& s) -> uint16_t& { return s.Icecast.Port; }, "8000",
     "the Icecast server's port", "Port"},
    {kIcecast, "Mount", [](TSetting& s) -> std::string& { return s.Icecast.Mount; }, "/stream",
     "the mount on the Icecast server", "Mount"},
    {kIcecast, "User", [](TSetting& s) -> std::string& { return s.Icecast.User; }, "source",
     "the source user", "User"},
    {kIcecast, "Password", Password{[](TSetting& s) -> std::string& { return s.Icecast.Password; }},
     "", "the source password", "Password"},
    {kIcecast, "Public", [](TSetting& s) -> bool& { return s.Icecast.Public; }, "0",
     "1: list the stream in the Icecast directory", "Public"},
    {kIcecast, "Description", [](TSetting& s) -> std::string& { return s.Icecast.Description; }, "",
     "the stream's description for Icecast", "Description"},
    {kIcecast, "Tls", [](TSetting& s) -> bool& { return s.Icecast.Tls; }, "0",
     "1: the Icecast port speaks TLS (the stream, login and titles encrypted; never sent plain "
     "when the TLS handshake fails)",
     "TLS"},
    {kIcecast, "TlsCa", [](TSetting& s) -> std::string& { return s.Icecast.TlsCa; }, "",
     "with Tls: a PEM file of the CAs that vouch for the Icecast server's certificate and name; "
     "empty: the system's CAs (or none, with a ServerFingerprint)",
     "CA file"},
    {kIcecast, "ServerFingerprint",
     [](TSetting& s) -> std::string& { return s.Icecast.ServerFingerprint; }, "",
     "with Tls: the Icecast server certificate's SHA-256 fingerprint as `openssl x509 -noout "
     "-fingerprint -sha256` prints it (colons and case ignored); only that certificate is "
     "trusted, its name unchecked unless a TlsCa is given too; a text that is no such "
     "fingerprint keeps the output from starting; empty: none",
     "Server fingerprint"},
};

// Buffer is read as a double and only then limited by RelayBufferSeconds, so the file may hold any
// number there.
constexpr Key kRelayKeys[] = {
    {kRelay, "Source", [](TSetting& s) -> std::string& { return s.Relay.Source; }, "",
     "host:port of the origin server whose stream this server relays (an IPv6 address in "
     "brackets); empty: no relay, the server encodes its own input",
     "Source"},
    {kRelay, "Password", Password{[](TSetting& s) -> std::string& { return s.Relay.Password; }}, "",
     "the origin's login password", "Password"},
    {kRelay, "Buffer", [](TSetting& s) -> double& { return s.Relay.Buffer; }, "3",
     "seconds of the origin's stream an outage may last without a gap (used within 0.1 to 65.5)",
     "Buffer (sec)"},
    {kRelay, "Tls", [](TSetting& s) -> bool& { return s.Relay.Tls; }, "0",
     "1: the link to the origin speaks TLS 1.3 (the origin must have Tls=1); never falls back to "
     "plain text",
     "TLS"},
    {kRelay, "TlsCa", [](TSetting& s) -> std::string& { return s.Relay.TlsCa; }, "",
     "with Tls: a CA file (PEM) the origin's certificate must chain to, its name or address "
     "checked; empty with no ServerFingerprint: the system's CAs",
     "TLS CA file"},
    {kRelay, "ServerFingerprint",
     [](TSetting& s) -> std::string& { return s.Relay.ServerFingerprint; }, "",
     "with Tls: the origin certificate's SHA-256 fingerprint as `openssl x509 -noout "
     "-fingerprint -sha256` prints it (colons and case ignored); pinned, no name check unless a "
     "TlsCa is given too",
     "Server fingerprint"},
};

// SilenceLevel (-90..0) and SilenceSeconds (0..3600) are the only ranged keys here; File and
// Source are plain texts with no check in this table.
constexpr Key kFallbackKeys[] = {
    {kFallback, "File", [](TSetting& s) -> std::string& { return s.Fallback.File; }, "",
     "an audio file (WAV, MP3, FLAC, Ogg, ...) played looped instead of the input when the input "
     "is lost, does not start or stays silent; empty: none",
     "File"},
    {kFallback, "SilenceLevel", [](TSetting& s) -> int32_t& { return s.Fallback.SilenceLevel; },
     "-50", "dBFS: the input's peak below this counts as silence", "Silence level", -90, 0},
    {kFallback, "SilenceSeconds", [](TSetting& s) -> int32_t& { return s.Fallback.SilenceSeconds; },
     "10",
     "seconds of silence after which the fallback plays (and the alarm input silent is raised; "
     "without a File, the alarm alone while an AlarmCommand is set); the input is taken back "
     "after 3 s above the level; 0: silence does not switch",
     "Silence time (sec)", 0, 3600},
    {kFallback, "Source", [](TSetting& s) -> std::string& { return s.Fallback.Source; }, "",
     "host:port of another Brivanta server whose stream is played instead of the input (an IPv6 "
     "address in brackets), kept connected while this server streams; used only while File is "
     "empty; empty: none",
     "Source"},
    {kFallback, "SourcePassword",
     Password{[](TSetting& s) -> std::string& { return s.Fallback.SourcePassword; }}, "",
     "the login password of the Source server", "Source password"},
};

// Author is not in kMainKeys, so it is read here by hand, with default false. It never reaches
// WriteSettings or DescribeSettingKeys, and the layout lists it on its own so that it is not
// reported as unknown.
void ReadMainKeys(common::TSettingsReader& read, TSetting& s, bool& author) {
    common::ReadKeys<TSetting>(read, kMainKeys, s);
    read.Bool(kMain, "Author", false, author);
}

// Mounts are normalised and the relay buffer limited right after their own tables are read. This
// happens before the caller checks read.Failed, so both apply even when the read fails later.
void ReadOutputKeys(common::TSettingsReader& read, TSetting& s) {
    common::ReadKeys<TSetting>(read, kOutputKeys, s);
    s.Http.Mount = NormalisedMount(s.Http.Mount);
    s.Icecast.Mount = NormalisedMount(s.Icecast.Mount);
    common::ReadKeys<TSetting>(read, kRelayKeys, s);
    s.Relay.Buffer = RelayBufferSeconds(s.Relay.Buffer);
    common::ReadKeys<TSetting>(read, kFallbackKeys, s);
}

}  // namespace

// Worked values: 3 stays 3, 0.05 and -1 become 0.1, and 100 becomes 65.5. NaN fails the >= test
// and so also becomes 0.1.
double RelayBufferSeconds(double seconds) {
    return seconds >= kRelayBufferMin ? std::min(seconds, kRelayBufferMax)
                                      : kRelayBufferMin;  // not a number: the least
}

// Only a missing leading slash is added: "live" gives "/live" and "" gives "/", while "/live" and
// "//live" come back unchanged.
std::string NormalisedMount(const std::string& mount) {
    return !mount.empty() && mount.front() == '/' ? mount : "/" + mount;
}

// Built once, on the first call, by the lambda into a function-local static, so every later call
// returns the same layout. Its order follows the tables, with Author right after the main keys and
// the plug-in and position keys last.
const common::TSettingsLayout& SettingsFileLayout() {
    static const common::TSettingsLayout layout = [] {
        common::TSettingsLayout made;
        common::AddKeys<TSetting>(made, kMainKeys);
        // Any int32_t value counts as in range for Author, with "0" as its default text.
        made.Add(kMain, "Author",
                 {common::TSettingValueRule::Kind::Integer, std::numeric_limits<int32_t>::min(),
                  std::numeric_limits<int32_t>::max(), "0"});
        common::AddKeys<TSetting>(made, kCodecKeys);
        common::AddKeys<TSetting>(made, kOutputKeys);
        common::AddKeys<TSetting>(made, kRelayKeys);
        common::AddKeys<TSetting>(made, kFallbackKeys);
        common::AddPluginAndPositionKeys(made);
        return made;
    }();
    return layout;
}

// A file that cannot be loaded clears settings and author, as ReadSettingsFrom would, and returns
// a failed status that carries the load error.
common::TSettingsReadStatus ReadSettings(const std::string& path, TSetting& settings, bool& author,
                                         common::TSettingsPurpose purpose) {
    common::TProfileFile file;
    if (const auto error = file.Load(path)) {
        settings = TSetting{};
        author = false;
        return common::TSettingsReadStatus{false, *error, "", {}};
    }
    return ReadSettingsFrom(file, path, settings, author, purpose);
}

common::TSettingsReadStatus ReadSettingsFrom(const common::TProfileFile& file,
                                             const std::string& path, TSetting& settings,
                                             bool& author, common::TSettingsPurpose purpose) {
    // Cleared first, so what the file lacks comes from the tables' defaults and not from the
    // record passed in.
    settings = TSetting{};
    author = false;
    common::TSettingsReader read(file, purpose);
    // Unknown keys are noted before any key is read, checked against the full layout, plug-in and
    // position keys included.
    read.NoteUnknownKeys(common::UnknownSettingKeys(file, SettingsFileLayout()));
    read.RequireSection(kMain);
    read.RequireSection(kCodec);
    ReadMainKeys(read, settings, author);
    common::ReadKeys<TSetting>(read, kCodecKeys, settings);
    ReadOutputKeys(read, settings);
    // On failure the status returns at once. The clamps, the plug-in section and the sample-rate
    // repair below are skipped, and settings holds only what was read so far.
    if (read.Failed()) {
        return read.Status();
    }
    // Channels 0 becomes 1 and 5 becomes 2; BlockSize -1 becomes 0 and 7 becomes 3, so a block is
    // 1024 to 4096 samples a channel.
    settings.Channels = std::clamp(settings.Channels, 1, 2);
    settings.BlockSize = std::clamp(settings.BlockSize, 0, 3);
    // path is handed on because the default plug-in folder is the settings file's folder.
    common::ReadPluginSection(read, path, settings.PluginPath, settings.PluginsInUse);
    if (!IsCaptureRate(settings.SampleRate)) {
        settings.SampleRate = 44100;
    }
    return read.Status();
}

// The file is loaded first so that its other lines survive the save; a file that cannot be loaded
// is not written, and its error is returned.
std::optional<std::string> WriteSettings(const std::string& path, const TSetting& s) {
    common::TProfileFile file;
    if (auto error = file.Load(path)) {
        return error;
    }
    common::TSettingsWriter write(file);
    // Neither Author nor Position is written; the plug-in section goes between the codec keys and
    // the output keys.
    common::WriteKeys<TSetting>(write, kMainKeys, s);
    common::WriteKeys<TSetting>(write, kCodecKeys, s);
    common::WritePluginSection(file, s.PluginPath, s.PluginsInUse);
    common::WriteKeys<TSetting>(write, kOutputKeys, s);
    common::WriteKeys<TSetting>(write, kRelayKeys, s);
    common::WriteKeys<TSetting>(write, kFallbackKeys, s);
    return file.Save(path);
}

// The window position has its own read and write, kept out of ReadSettings and WriteSettings,
// through the window-bounds helpers on settings.Position.
common::TSettingsReadStatus ReadPosition(const std::string& path, TSetting& settings) {
    return common::ReadWindowBounds(path, settings.Position);
}

std::optional<std::string> WritePosition(const std::string& path, const TSetting& settings) {
    return common::WriteWindowBounds(path, settings.Position);
}

// Rows come in the tables' order; Author and the plug-in and position keys are not described.
std::string DescribeSettingKeys() {
    return common::DescribeKeys<TSetting>(kMainKeys) + common::DescribeKeys<TSetting>(kCodecKeys) +
           common::DescribeKeys<TSetting>(kOutputKeys) +
           common::DescribeKeys<TSetting>(kRelayKeys) +
           common::DescribeKeys<TSetting>(kFallbackKeys);
}

}  // namespace brivanta::server
