/*
 * Checks that SettingChanges reports exactly the flag mask a single changed field calls for. Each
 * case edits one field of a copy of a default TSetting, compares the copy with the untouched
 * default and expects an exact match with its mask. Some fields raise two flags, such as scStream
 * | scDevice, and Auto and ToTray raise none.
 */
#include "server/settings/SettingChanges.h"

#include <gtest/gtest.h>

#include <functional>

namespace brivanta::server {
namespace {

TEST(SettingChanges, EachFieldSetsItsFlags) {
    // One row per field: a label for failure output, an edit to apply to the copy, and the full
    // mask expected for it.
    struct Case {
        const char* field;
        std::function<void(TSetting&)> change;
        // The comparison is for equality, so a field that raises one flag too many fails as surely
        // as one that misses a flag.
        uint32_t flags;
    } cases[] = {
        {"Driver", [](TSetting& s) { s.Driver = "Opus"; }, scStream},
        {"Tag", [](TSetting& s) { s.Tag = 80; }, scStream},
        {"FormatIndex", [](TSetting& s) { s.FormatIndex = 3; }, scStream},
        {"Port", [](TSetting& s) { s.Port = 2200; }, scStream},
        {"Password", [](TSetting& s) { s.Password = "x"; }, scStream},
        {"Bitrate", [](TSetting& s) { s.SampleRate = 48000; }, scStream | scDevice},
        {"Channles", [](TSetting& s) { s.Channels = 1; }, scStream | scDevice},
        {"Device", [](TSetting& s) { s.Device = "Virtual silence"; }, scDevice},
        {"ExtMode", [](TSetting& s) { s.ExtMode = 1; }, scExternal},
        {"ExtPort", [](TSetting& s) { s.ExtPort = 2200; }, scExternal},
        {"ExtPID", [](TSetting& s) { s.ExtPID = 3; }, scExternal},
        {"ExtPass", [](TSetting& s) { s.ExtPass = "p"; }, scExternal},
        {"ExtIPOnly", [](TSetting& s) { s.ExtIPOnly = true; }, scExternal},
        {"ExtIP", [](TSetting& s) { s.ExtIP = "10.0.0.1"; }, scExternal},
        {"ExtBind", [](TSetting& s) { s.ExtBind = "127.0.0.1"; }, scExternal},
        {"BlockSize", [](TSetting& s) { s.BlockSize = 3; }, scBlockSize},
        {"MaxConnections", [](TSetting& s) { s.MaxConnections = 5; }, scMaxConnections},
        {"Name", [](TSetting& s) { s.Name = "Other"; }, scIcecast},
        {"Icecast.Host", [](TSetting& s) { s.Icecast.Host = "relay"; }, scIcecast},
        {"Icecast.Port", [](TSetting& s) { s.Icecast.Port = 8001; }, scIcecast},
        {"Icecast.Mount", [](TSetting& s) { s.Icecast.Mount = "/b"; }, scIcecast},
        {"Icecast.User", [](TSetting& s) { s.Icecast.User = "u"; }, scIcecast},
        {"Icecast.Password", [](TSetting& s) { s.Icecast.Password = "p"; }, scIcecast},
        {"Icecast.Public", [](TSetting& s) { s.Icecast.Public = true; }, scIcecast},
        {"Icecast.Description", [](TSetting& s) { s.Icecast.Description = "d"; }, scIcecast},
        {"Http.TitleType", [](TSetting& s) { s.Http.TitleType = 7; }, scIcecast | scHttp},
        {"Relay.Source", [](TSetting& s) { s.Relay.Source = "hub:2102"; }, scRelay},
        {"Relay.Password", [](TSetting& s) { s.Relay.Password = "p"; }, scRelay},
        {"Relay.Buffer", [](TSetting& s) { s.Relay.Buffer = 5; }, scRelay},
        {"Fallback.File", [](TSetting& s) { s.Fallback.File = "f.mp3"; }, scFallback},
        {"Fallback.SilenceLevel", [](TSetting& s) { s.Fallback.SilenceLevel = -40; }, scFallback},
        {"Fallback.SilenceSeconds", [](TSetting& s) { s.Fallback.SilenceSeconds = 5; }, scFallback},
        {"Fallback.Source", [](TSetting& s) { s.Fallback.Source = "hub:2102"; }, scFallback},
        {"Fallback.SourcePassword", [](TSetting& s) { s.Fallback.SourcePassword = "p"; },
         scFallback},
        {"Http.Port", [](TSetting& s) { s.Http.Port = 8000; }, scHttp},
        {"Http.Mount", [](TSetting& s) { s.Http.Mount = "/live"; }, scHttp},
        {"Http.MaxListeners", [](TSetting& s) { s.Http.MaxListeners = 9; }, scHttp},
        {"Auto", [](TSetting& s) { s.Auto = true; }, 0},
        {"ToTray", [](TSetting& s) { s.ToTray = true; }, 0},
    };
    // Every case starts from this same default, so the edited field is the only difference
    // SettingChanges can see.
    const TSetting before;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        // A fresh copy for each case keeps earlier edits from building up; otherwise the masks of
        // all earlier rows would add to this one.
        TSetting after = before;
        c.change(after);
        // A 0 here means the change is reported as affecting nothing, which is what the Auto and
        // ToTray rows expect.
        EXPECT_EQ(SettingChanges(before, after), c.flags);
    }
}

}  // namespace
}  // namespace brivanta::server
