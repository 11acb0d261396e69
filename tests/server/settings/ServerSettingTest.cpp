/*
 * Tests the server settings file's reading and writing through ReadSettings, WriteSettings,
 * ReadPosition and WritePosition, each against one file in a temporary directory. A test either
 * stores text and reads it into a TSetting, or fills a TSetting, writes it and inspects the stored
 * text or reads it back. The cases cover defaults for a missing file, values that are clamped and
 * values that stop the read with the failing key named, mount and plugin list normalising,
 * scrambled passwords, key order, round trips of the relay and fallback sections, and a reload
 * purpose that refuses files that do not look like server settings.
 */
#include "server/settings/ServerSetting.h"

#include <gtest/gtest.h>

#include "TempDir.h"

namespace brivanta::server {
namespace {

// gtest builds a new fixture for each TEST_F, so every test starts with its own empty temporary
// directory and a default TSetting.
struct ServerSettingTest : ::testing::Test {
    test::TempDir dir;
    const std::string path = dir.Path("BrivantaServer.ini");
    TSetting s;
    // author starts true so that a read of a file without Author=1 can be seen setting it false,
    // and one with Author=1 setting it true.
    bool author = true;

    // Store replaces the whole file, which the looping tests rely on: each case is read from its
    // own text only.
    void Store(const std::string& text) const { test::WriteFileText(path, text); }
    std::string Stored() const { return test::ReadFileText(path); }
};

TEST_F(ServerSettingTest, MissingFileGivesTheDefaults) {
    // A missing file is not an error: ok is true and every field takes its default, unlike the
    // unreadable path in UnreadableFileIsAnError.
    ASSERT_TRUE(ReadSettings(path, s, author).ok);
    EXPECT_EQ(s.Name, "");
    EXPECT_EQ(s.Port, 2102);
    EXPECT_FALSE(s.Auto);
    EXPECT_EQ(s.BlockSize, 1);
    EXPECT_EQ(s.SampleRate, 44100);
    EXPECT_EQ(s.Channels, 2);
    EXPECT_EQ(s.MaxConnections, 256);
    EXPECT_EQ(s.Tag, 85);
    EXPECT_EQ(s.FormatIndex, 0);
    EXPECT_EQ(s.ExtMode, 0);
    EXPECT_EQ(s.ExtPort, 2105);
    EXPECT_EQ(s.ExtPID, 1);
    EXPECT_EQ(s.ExtBind, "");       // as the stream port, as before the key existed
    EXPECT_EQ(s.AlarmCommand, "");  // no command
    // PluginPath defaults to the directory that holds the settings file, here the temporary
    // directory's root.
    EXPECT_EQ(s.PluginPath, dir.Root().string());
    EXPECT_TRUE(s.PluginsInUse.empty());
    EXPECT_EQ(s.Http, (THttpSetting{0, "/stream", 256, 1, "", "", "", 0, false}));
    EXPECT_FALSE(s.Tls);
    EXPECT_EQ(s.TlsCertificate, "");
    EXPECT_EQ(s.TlsKey, "");
    EXPECT_EQ(s.Icecast,
              (TIcecastSetting{"", 8000, "/stream", "source", "", false, "", false, "", ""}));
    EXPECT_EQ(s.Relay, (TRelaySetting{"", "", 3.0, false, "", ""}));
    EXPECT_FALSE(s.IsRelay());
    EXPECT_EQ(s.Fallback, (TFallbackSetting{"", -50, 10, "", ""}));
    EXPECT_FALSE(s.Fallback.Enabled());
    EXPECT_FALSE(author);
    ASSERT_TRUE(ReadPosition(path, s).ok);
    // With no position stored, ReadPosition still succeeds and every bound reads -1.
    EXPECT_EQ(s.Position, (common::TWindowBounds{-1, -1, -1, -1}));
}

TEST_F(ServerSettingTest, ClampsAndTheRateTable) {
    // Keys are spelled as the file spells them: Bitrate holds the sample rate and Channles the
    // channel count. 22050 is not accepted and falls back to 44100, Channles=5 becomes 2 and
    // BlockSize=-1 becomes 0; these are clamped, not refused.
    Store("[setting]\nBitrate=22050\nChannles=5\nBlockSize=-1\nAuthor=1\n");
    ASSERT_TRUE(ReadSettings(path, s, author).ok);
    EXPECT_EQ(s.SampleRate, 44100);
    EXPECT_EQ(s.Channels, 2);
    EXPECT_EQ(s.BlockSize, 0);
    EXPECT_TRUE(author);
    // The upper and lower clamps: Channles=0 rises to 1 and BlockSize=7 drops to 3, while 48000 is
    // kept as written.
    Store("[setting]\nBitrate=48000\nChannles=0\nBlockSize=7\n");
    ASSERT_TRUE(ReadSettings(path, s, author).ok);
    EXPECT_EQ(s.SampleRate, 48000);
    EXPECT_EQ(s.Channels, 1);
    EXPECT_EQ(s.BlockSize, 3);
}

TEST_F(ServerSettingTest, OutOfRangeValuesStopTheRead) {
    struct Case {
        const char* text;
        const char* key;
    } cases[] = {
        {"Port=70000\n", "Port"},
        {"MaxConnections=0\n", "MaxConnections"},
        {"MaxConnections=2049\n", "MaxConnections"},
        {"SendInterval=1001\n", "SendInterval"},
        {"SendInterval=-2\n", "SendInterval"},
        {"ExtPort=-1\n", "ExtPort"},
        {"ExtMode=256\n", "ExtMode"},
        {"ExtPID=40000\n", "ExtPID"},
        {"[Codec]\nTag=-5\n", "Tag"},
        {"[Codec]\nFormatIndex=-1\n", "FormatIndex"},
    };
    // Each case puts one out-of-range value after Name; the read fails with failedKey set to that
    // key and the error text naming it, e.g. MaxConnections accepts neither 0 nor 2049.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        Store(std::string("[setting]\nName=Radio\n") + c.text);
        const auto status = ReadSettings(path, s, author);
        EXPECT_FALSE(status.ok);
        EXPECT_EQ(status.failedKey, c.key);
        EXPECT_NE(status.error.find(c.key), std::string::npos);
        EXPECT_EQ(s.Name, "Radio");         // read before the failing key
        // A full read sets PluginPath to the directory, so an empty one shows the read stopped
        // before reaching it.
        EXPECT_TRUE(s.PluginPath.empty());  // not read after it
    }
}

// Without the key the spacing is automatic; a file that holds 0 keeps every
// block at once.
TEST_F(ServerSettingTest, SendIntervalIsAutomaticUnlessTheFileHoldsOne) {
    Store("[setting]\nName=Radio\n");
    ASSERT_TRUE(ReadSettings(path, s, author).ok);
    // -1 marks the automatic spacing; only a stored value, even 0, replaces it.
    EXPECT_EQ(s.SendInterval, -1);
    Store("[setting]\nSendInterval=0\n");
    ASSERT_TRUE(ReadSettings(path, s, author).ok);
    EXPECT_EQ(s.SendInterval, 0);
}

TEST_F(ServerSettingTest, MountsAreAlwaysPaths) {
    // A mount without a leading slash gets one, and an empty mount becomes "/".
    Store("[Http]\nMount=live\n[Icecast]\nMount=\n");
    ASSERT_TRUE(ReadSettings(path, s, author).ok);
    EXPECT_EQ(s.Http.Mount, "/live");
    EXPECT_EQ(s.Icecast.Mount, "/");
}

TEST_F(ServerSettingTest, PluginListEndsAtTheFirstGap) {
    // The list stops at File2 because it is empty, so File3 is never read and the next write
    // leaves dsp_c.so out of the file.
    Store("[Plugins]\nPath=/opt/dsp\nFile1=dsp_a.so\nFile2=\nFile3=dsp_c.so\n");
    ASSERT_TRUE(ReadSettings(path, s, author).ok);
    EXPECT_EQ(s.PluginPath, "/opt/dsp");
    EXPECT_EQ(s.PluginsInUse, (std::vector<std::string>{"dsp_a.so"}));
    ASSERT_FALSE(WriteSettings(path, s).has_value());
    EXPECT_NE(Stored().find("[Plugins]\nPath=/opt/dsp\nFile1=dsp_a.so\n"), std::string::npos);
    EXPECT_EQ(Stored().find("dsp_c.so"), std::string::npos);  // dropped at the save
}

TEST_F(ServerSettingTest, RoundTripWithScrambledPasswordsKeepsOtherLines) {
    // The comment line, the unknown key and Author=1 are checked after the write: WriteSettings
    // keeps the file's other lines.
    Store("; written by hand\n[setting]\nUnknown=keep me\nAuthor=1\n");
    ASSERT_TRUE(ReadSettings(path, s, author).ok);
    s.Name = "Радио Один";
    s.Device = "Virtual tone";
    s.Port = 2200;
    s.Auto = true;
    s.Delay = 5;
    s.Password = "abc";
    s.BlockSize = 2;
    s.SampleRate = 48000;
    s.Channels = 1;
    s.MaxConnections = 10;
    s.ToTray = true;
    s.Driver = "MPEG Layer-3";
    s.Tag = 85;
    s.FormatIndex = 3;
    s.ExtMode = 1;
    s.ExtPort = 2300;
    s.ExtPID = -7;
    s.ExtPass = "";
    s.ExtIPOnly = true;
    s.ExtIP = "10.0.0.5";
    s.SendInterval = 250;
    // The command keeps its quotes and spaces in the stored line, and reads back equal.
    s.AlarmCommand = "/usr/local/bin/alarm \"mail\" it.sh";
    s.PluginsInUse = {"dsp_gain.so", "dsp_swap.so"};
    s.Http = {8080, "/live.mp3", 40, 7, "127.0.0.1", "listen: pw", "::1", 8081, true};
    s.Tls = true;
    s.TlsCertificate = "/etc/brivanta/cert.pem";
    s.TlsKey = "/etc/brivanta/key.pem";
    s.Icecast = {"relay.example", 8001, "/radio",          "feeder", "hackme", true,
                 "Morning show",  true, "/etc/ssl/ca.pem", "AB:CD"};
    ASSERT_FALSE(WriteSettings(path, s).has_value());

    const std::string text = Stored();
    EXPECT_NE(text.find("; written by hand\n"), std::string::npos);
    EXPECT_NE(text.find("Unknown=keep me\n"), std::string::npos);
    EXPECT_NE(text.find("Author=1\n"), std::string::npos);
    // Password abc is stored scrambled, and an empty ExtPass stays empty rather than scrambled.
    EXPECT_NE(text.find("Password=23100A\n"), std::string::npos);
    EXPECT_NE(text.find("ExtPass=\n"), std::string::npos);
    EXPECT_NE(text.find("Auto=1\n"), std::string::npos);
    EXPECT_EQ(text.find("hackme"), std::string::npos);  // scrambled like the others
    EXPECT_EQ(text.find("listen: pw"), std::string::npos);
    EXPECT_NE(text.find("\nStatusPort=8081\n"), std::string::npos);
    EXPECT_NE(text.find("AlarmCommand=/usr/local/bin/alarm \"mail\" it.sh\n"), std::string::npos);

    TSetting back;
    ASSERT_TRUE(ReadSettings(path, back, author).ok);
    // Position belongs to ReadPosition, not ReadSettings, so it is copied across before the whole
    // struct is compared.
    back.Position = s.Position;
    EXPECT_EQ(back, s);
}

// The relay's section: its password stored scrambled like the others, an
// IPv6 source in brackets kept as written, the buffer as the login can carry it.
TEST_F(ServerSettingTest, TheRelaySectionRoundTripsAndItsBufferIsBounded) {
    ASSERT_TRUE(ReadSettings(path, s, author).ok);
    s.Relay = {"[2001:db8::7]:2102", "origin-pw", 4.5, true, "/etc/brivanta/ca.pem", "AB:CD"};
    ASSERT_FALSE(WriteSettings(path, s).has_value());
    const std::string text = Stored();
    EXPECT_NE(text.find("[Relay]\nSource=[2001:db8::7]:2102\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("origin-pw"), std::string::npos);
    TSetting back;
    ASSERT_TRUE(ReadSettings(path, back, author).ok);
    EXPECT_EQ(back.Relay, s.Relay);
    EXPECT_TRUE(back.IsRelay());

    struct Case {
        const char* stored;
        double used;
    } cases[] = {{"0", 0.1}, {"0.05", 0.1}, {"-3", 0.1}, {"100", 65.5}, {"2.5", 2.5}, {"x", 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        Store(std::string("[Relay]\nSource=hub:2102\nBuffer=") + c.stored + "\n");
        ASSERT_TRUE(ReadSettings(path, back, author).ok);
        EXPECT_DOUBLE_EQ(back.Relay.Buffer, c.used);
    }
}

// The fallback's section: a path kept as written, the silence's
// level and time within their ranges; a value outside them stops the read.
TEST_F(ServerSettingTest, TheFallbackSectionRoundTripsWithinItsRanges) {
    ASSERT_TRUE(ReadSettings(path, s, author).ok);
    s.Fallback = {"/srv/audio/night loop.mp3", -60, 2, "", ""};
    ASSERT_FALSE(WriteSettings(path, s).has_value());
    const std::string text = Stored();
    EXPECT_NE(text.find("[Fallback]\nFile=/srv/audio/night loop.mp3\nSilenceLevel=-60\n"
                        "SilenceSeconds=2\n"),
              std::string::npos)
        << text;
    TSetting back;
    ASSERT_TRUE(ReadSettings(path, back, author).ok);
    EXPECT_EQ(back.Fallback, s.Fallback);
    EXPECT_TRUE(back.Fallback.Enabled());
    // A fallback with File set counts as enabled but does not use a source.
    EXPECT_FALSE(back.Fallback.UsesSource());

    // Another server as the fallback: its password scrambled like the others;
    // a File set beside it wins.
    s.Fallback = {"", -50, 10, "[::1]:2102", "fallback-secret"};
    ASSERT_FALSE(WriteSettings(path, s).has_value());
    EXPECT_NE(Stored().find("Source=[::1]:2102\nSourcePassword="), std::string::npos) << Stored();
    EXPECT_EQ(Stored().find("fallback-secret"), std::string::npos);
    ASSERT_TRUE(ReadSettings(path, back, author).ok);
    EXPECT_EQ(back.Fallback, s.Fallback);
    EXPECT_TRUE(back.Fallback.UsesSource());
    // Setting File beside a Source turns UsesSource false: the file takes precedence.
    back.Fallback.File = "x.wav";
    EXPECT_FALSE(back.Fallback.UsesSource());

    struct Case {
        const char* stored;
        bool ok;
    } cases[] = {{"SilenceLevel=0", true},     {"SilenceLevel=-90", true},
                 {"SilenceLevel=1", false},    {"SilenceLevel=-91", false},
                 {"SilenceSeconds=0", true},   {"SilenceSeconds=3600", true},
                 {"SilenceSeconds=-1", false}, {"SilenceSeconds=3601", false}};
    // Both ranges are inclusive, SilenceLevel from -90 to 0 and SilenceSeconds from 0 to 3600; one
    // step beyond either end makes the read fail.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        Store(std::string("[Fallback]\nFile=x.wav\n") + c.stored + "\n");
        EXPECT_EQ(ReadSettings(path, back, author).ok, c.ok);
    }
}

TEST_F(ServerSettingTest, KeysAreWrittenInTheirOrder) {
    s.Port = 2102;
    ASSERT_FALSE(WriteSettings(path, s).has_value());
    const std::string text = Stored();
    const char* order[] = {
        "Name=",      "Device=",  "Port=",        "Auto=",           "Delay=",  "Password=",
        "BlockSize=", "Bitrate=", "Channles=",    "MaxConnections=", "ToTray=", "ExtMode=",
        "ExtPort=",   "ExtPID=",  "ExtPass=",     "ExtIPOnly=",      "ExtIP=",  "[Codec]",
        "Driver=",    "Tag=",     "FormatIndex=", "[Plugins]",       "Path="};
    // Each key is searched from where the previous one was found, so a key written before its turn
    // makes the find fail.
    size_t at = 0;
    for (const char* key : order) {
        SCOPED_TRACE(key);
        const size_t found = text.find(key, at);
        ASSERT_NE(found, std::string::npos);
        at = found;
    }
}

TEST_F(ServerSettingTest, PositionIsItsOwnSection) {
    Store("[setting]\nName=x\n");
    s.Position = {10, 20, 300, 400};
    // WritePosition leaves the [setting] section in place: ReadSettings still finds Name=x
    // afterwards.
    ASSERT_FALSE(WritePosition(path, s).has_value());
    TSetting back;
    ASSERT_TRUE(ReadPosition(path, back).ok);
    EXPECT_EQ(back.Position, s.Position);
    ASSERT_TRUE(ReadSettings(path, back, author).ok);
    EXPECT_EQ(back.Name, "x");
}

// Garbage, a huge file or the client's file would read as defaults and take a
// running server off the air.
TEST_F(ServerSettingTest, AReloadTakesOnlyAServerSettingsFile) {
    // 10 MiB of bytes, each taken from the index times a constant shifted right by 13, so the
    // content changes from byte to byte.
    std::string huge(10 << 20, '\0');
    for (size_t i = 0; i < huge.size(); ++i) {
        huge[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    struct Case {
        std::string name;
        std::string text;
        bool ok;
    } cases[] = {
        {"server", "[setting]\nDevice=Virtual tone\n[Codec]\nDriver=PCM\n", true},
        {"garbage", "\x01\x02 garbage = [ ]\n", false},
        {"10 MB of noise", huge, false},
        {"the client's", "[Setting]\nIP=10.0.0.1\nBuffer=2\n", false},
        {"port not a number", "[setting]\nPort=http\n[Codec]\nDriver=PCM\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Store(c.text);
        // Only the reload purpose refuses these files; the default read at start accepts each of
        // them, even a Port that is not a number, and yields defaults.
        EXPECT_EQ(ReadSettings(path, s, author, common::TSettingsPurpose::Reload).ok, c.ok);
        EXPECT_TRUE(ReadSettings(path, s, author).ok);  // at start: the defaults
    }
}

TEST_F(ServerSettingTest, UnreadableFileIsAnError) {
    // dir.Path with an empty name gives a path that cannot be read as a file, so the status fails
    // with a "Cannot read" message.
    const auto status = ReadSettings(dir.Path(""), s, author);
    EXPECT_FALSE(status.ok);
    EXPECT_NE(status.error.find("Cannot read"), std::string::npos);
}

}  // namespace
}  // namespace brivanta::server
