/*
 * Reads and writes the server's settings profile, with the sections "setting", "Codec", "Http" and
 * "Icecast" plus the plug-in and window-position data handled by common helpers. ReadSettings
 * resets its outputs, loads the file, reads every key with a default, and only after a read
 * without failures tightens Channles, BlockSize and Bitrate and reads the plug-ins. WriteSettings
 * loads the existing file, sets each key and saves it back. Mounts are given a leading slash when
 * read.
 */
#include "server/engine/ServerSetting.h"

#include <algorithm>

namespace brivanta::server {

namespace {

constexpr const char* kMain = "setting";
constexpr const char* kCodec = "Codec";
constexpr const char* kHttp = "Http";
constexpr const char* kIcecast = "Icecast";
constexpr size_t kMaxDriverName = 128;

// Only these three rates are accepted; ReadSettings replaces any other Bitrate with 44100.
bool IsCaptureRate(int32_t rate) {
    return rate == 32000 || rate == 44100 || rate == 48000;
}

// Failures are recorded in the reader rather than returned, and ReadSettings checks them once
// after every section has been read. Author is not part of TSetting and comes back through its own
// out-parameter.
void ReadMainKeys(common::SettingsReader& read, TSetting& s, bool& author) {
    read.Text(kMain, "Name", "", s.Name);
    read.Text(kMain, "Device", "", s.Device);
    read.Integer<uint16_t>(kMain, "Port", 2102, s.Port);
    read.Bool(kMain, "Auto", false, s.Auto);
    read.Integer<int32_t>(kMain, "Delay", 0, s.Delay);
    read.Password(kMain, "Password", s.Password);
    read.Integer<int32_t>(kMain, "BlockSize", 1, s.BlockSize);
    read.Integer<int32_t>(kMain, "Bitrate", 44100, s.Bitrate);
    read.Integer<int32_t>(kMain, "Channles", 2, s.Channles);
    read.Integer<int32_t>(kMain, "MaxConnections", 256, s.MaxConnections, 1, kMaxConnectionsLimit);
    read.Bool(kMain, "ToTray", false, s.ToTray);
    read.Integer<uint8_t>(kMain, "ExtMode", 0, s.ExtMode);
    read.Integer<uint16_t>(kMain, "ExtPort", 2105, s.ExtPort);
    read.Integer<int16_t>(kMain, "ExtPID", 1, s.ExtPID);
    read.Password(kMain, "ExtPass", s.ExtPass);
    read.Bool(kMain, "ExtIPOnly", false, s.ExtIPOnly);
    read.Text(kMain, "ExtIP", "", s.ExtIP);
    read.Integer<int32_t>(kMain, "SendInterval", 0, s.SendInterval, 0, 1000);
    read.Bool(kMain, "Author", false, author);
}

void ReadCodecKeys(common::SettingsReader& read, TSetting& s) {
    // Driver is read with the kMaxDriverName (128) length limit, and Tag and FormatIndex are read
    // with a lower bound of 0.
    read.Text(kCodec, "Driver", "", kMaxDriverName, s.Driver);
    read.Integer<int32_t>(kCodec, "Tag", 85, s.Tag, 0);
    read.Integer<int32_t>(kCodec, "FormatIndex", 0, s.FormatIndex, 0);
}

void ReadOutputKeys(common::SettingsReader& read, TSetting& s) {
    read.Integer<uint16_t>(kHttp, "Port", 0, s.Http.Port);
    read.Text(kHttp, "Mount", "/stream", s.Http.Mount);
    read.Integer<int32_t>(kHttp, "MaxListeners", 256, s.Http.MaxListeners, 0, 100000);
    read.Integer<uint8_t>(kHttp, "TitleType", 1, s.Http.TitleType);
    read.Text(kIcecast, "Host", "", s.Icecast.Host);
    read.Integer<uint16_t>(kIcecast, "Port", 8000, s.Icecast.Port);
    read.Text(kIcecast, "Mount", "/stream", s.Icecast.Mount);
    read.Text(kIcecast, "User", "source", s.Icecast.User);
    read.Password(kIcecast, "Password", s.Icecast.Password);
    read.Bool(kIcecast, "Public", false, s.Icecast.Public);
    read.Text(kIcecast, "Description", "", s.Icecast.Description);
    // Runs after the reads, so a value without a leading slash is stored with one, e.g. "live"
    // becomes "/live".
    s.Http.Mount = NormalisedMount(s.Http.Mount);
    s.Icecast.Mount = NormalisedMount(s.Icecast.Mount);
}

}  // namespace

std::string NormalisedMount(const std::string& mount) {
    // Adds at most one slash: "" gives "/", "a" gives "/a", and "/a" and "//a" are returned
    // unchanged.
    return !mount.empty() && mount.front() == '/' ? mount : "/" + mount;
}

common::SettingsReadStatus ReadSettings(const std::string& path, TSetting& settings, bool& author,
                                        common::SettingsPurpose purpose) {
    // Reset first, so on any failure the caller is left with defaults and author false, never with
    // values from an earlier read.
    settings = TSetting{};
    author = false;
    common::ProfileFile file;
    // A load failure returns not-ok with the loader's message before any section is required.
    if (const auto error = file.Load(path)) {
        return common::SettingsReadStatus{false, *error, ""};
    }
    common::SettingsReader read(file, purpose);
    // Only these two sections are required; Http and Icecast are read without being required.
    read.RequireSection(kMain);
    read.RequireSection(kCodec);
    ReadMainKeys(read, settings, author);
    ReadCodecKeys(read, settings);
    ReadOutputKeys(read, settings);
    // A failed read returns the reader's status at once, skipping the clamps, the plug-in section
    // and the Bitrate check.
    if (read.Failed()) {
        return read.Status();
    }
    // Channles 6 becomes 2 and BlockSize -1 becomes 0.
    settings.Channles = std::clamp(settings.Channles, 1, 2);
    settings.BlockSize = std::clamp(settings.BlockSize, 0, 3);
    common::ReadPluginSection(read, path, settings.PluginPath, settings.PluginsInUse);
    // For example, a Bitrate of 22050 becomes 44100, while 48000 is kept.
    if (!IsCaptureRate(settings.Bitrate)) {
        settings.Bitrate = 44100;
    }
    return read.Status();
}

// Returns the load or save error, or nothing on success; Position is not written here but by
// WritePosition.
std::optional<std::string> WriteSettings(const std::string& path, const TSetting& s) {
    common::ProfileFile file;
    if (auto error = file.Load(path)) {
        return error;
    }
    common::SettingsWriter write(file);
    write.Text(kMain, "Name", s.Name);
    write.Text(kMain, "Device", s.Device);
    write.Integer(kMain, "Port", s.Port);
    write.Bool(kMain, "Auto", s.Auto);
    write.Integer(kMain, "Delay", s.Delay);
    write.Password(kMain, "Password", s.Password);
    write.Integer(kMain, "BlockSize", s.BlockSize);
    write.Integer(kMain, "Bitrate", s.Bitrate);
    write.Integer(kMain, "Channles", s.Channles);
    write.Integer(kMain, "MaxConnections", s.MaxConnections);
    write.Bool(kMain, "ToTray", s.ToTray);
    write.Integer(kMain, "ExtMode", s.ExtMode);
    write.Integer(kMain, "ExtPort", s.ExtPort);
    write.Integer(kMain, "ExtPID", s.ExtPID);
    write.Password(kMain, "ExtPass", s.ExtPass);
    write.Bool(kMain, "ExtIPOnly", s.ExtIPOnly);
    write.Text(kMain, "ExtIP", s.ExtIP);
    write.Integer(kMain, "SendInterval", s.SendInterval);
    write.Text(kCodec, "Driver", s.Driver);
    write.Integer(kCodec, "Tag", s.Tag);
    write.Integer(kCodec, "FormatIndex", s.FormatIndex);
    common::WritePluginSection(file, s.PluginPath, s.PluginsInUse);
    write.Integer(kHttp, "Port", s.Http.Port);
    write.Text(kHttp, "Mount", s.Http.Mount);
    write.Integer(kHttp, "MaxListeners", s.Http.MaxListeners);
    write.Integer(kHttp, "TitleType", s.Http.TitleType);
    write.Text(kIcecast, "Host", s.Icecast.Host);
    write.Integer(kIcecast, "Port", s.Icecast.Port);
    write.Text(kIcecast, "Mount", s.Icecast.Mount);
    write.Text(kIcecast, "User", s.Icecast.User);
    write.Password(kIcecast, "Password", s.Icecast.Password);
    write.Bool(kIcecast, "Public", s.Icecast.Public);
    write.Text(kIcecast, "Description", s.Icecast.Description);
    return file.Save(path);
}

// ReadSettings resets the whole TSetting, Position included, so this must be called after it or
// the bounds it reads are lost.
common::SettingsReadStatus ReadPosition(const std::string& path, TSetting& settings) {
    return common::ReadWindowBounds(path, settings.Position);
}

std::optional<std::string> WritePosition(const std::string& path, const TSetting& settings) {
    return common::WriteWindowBounds(path, settings.Position);
}

}  // namespace brivanta::server
