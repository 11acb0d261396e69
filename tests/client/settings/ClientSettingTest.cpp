/*
 * Runs ReadSettings, WriteSettings and ClampToRanges against one ini file in a fresh temporary
 * folder per test. It covers defaults for a missing file, clamping, keys whose bad values stop the
 * read, reload checks and a write-read round trip. Every read fills the fixture's single TSetting
 * s. After a failed read, keys read before the failing one hold their new values, and keys after
 * it keep what s already held.
 */
#include "client/settings/ClientSetting.h"

#include <gtest/gtest.h>

#include <limits>

#include "TempDir.h"

namespace brivanta::client {
namespace {

// Store writes raw text to the settings file and Stored reads it back, so each test can set up or
// inspect the exact bytes on disk.
struct ClientSettingTest : ::testing::Test {
    test::TempDir dir;
    const std::string path = dir.Path("BrivantaClient.ini");
    TSetting s;

    void Store(const std::string& text) const { test::WriteFileText(path, text); }
    std::string Stored() const { return test::ReadFileText(path); }
};

TEST_F(ClientSettingTest, MissingFileGivesTheDefaults) {
    ASSERT_TRUE(ReadSettings(path, s).ok);
    EXPECT_EQ(s.IP, "127.0.0.1");
    EXPECT_EQ(s.Port, 2102);
    EXPECT_DOUBLE_EQ(s.Buffer, 1.0);
    EXPECT_EQ(s.Wait, 10);
    EXPECT_EQ(s.Mode, 0);
    EXPECT_EQ(s.MinBuffer, 1);
    EXPECT_EQ(s.Silence, -32);
    EXPECT_EQ(s.Time, 0);
    EXPECT_EQ(s.Restore, 1);
    EXPECT_EQ(s.Break, 10);
    EXPECT_EQ(s.Connect, 10);
    EXPECT_DOUBLE_EQ(s.FadeOut, 1.0);
    EXPECT_DOUBLE_EQ(s.FadeIn, 2.0);
    EXPECT_EQ(s.ExternalMode, 0);
    EXPECT_EQ(s.ExtIP, "127.0.0.1");
    EXPECT_EQ(s.ExtPort, 2103);
    // PluginPath defaults to the folder that holds the settings file.
    EXPECT_EQ(s.PluginPath, dir.Root().string());
}

// The read brings Buffer, Silence and MinBuffer within their ranges, and
// settings given to the client another way are clamped the same.
TEST_F(ClientSettingTest, ClampsBufferSilenceAndMinBuffer) {
    // Each row is stored text plus the values expected after the read. Buffer 500 becomes 65.5 and
    // 0.05 becomes 0.1; Silence -50 becomes -42 and -5 becomes -12; MinBuffer 0 becomes 1 and 90
    // becomes 80. The third row is already inside every bound and passes unchanged.
    struct Case {
        const char* stored;
        double buffer;
        int silence;
        int minBuffer;
    } cases[] = {
        {"Buffer=500\nSilence=-50\nMinBuffer=0\n", 65.5, -42, 1},
        {"Buffer=0.05\nSilence=-5\nMinBuffer=90\n", 0.1, -12, 80},
        {"Buffer=2.3\nSilence=-20\nMinBuffer=75\n", 2.3, -20, 75},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        Store(std::string("[Setting]\n") + c.stored);
        ASSERT_TRUE(ReadSettings(path, s).ok);
        EXPECT_DOUBLE_EQ(s.Buffer, c.buffer);
        EXPECT_EQ(s.Silence, c.silence);
        EXPECT_EQ(s.MinBuffer, c.minBuffer);
    }
    TSetting given;
    // A NaN Buffer is clamped to the lower bound of 0.1.
    given.Buffer = std::numeric_limits<double>::quiet_NaN();
    ClampToRanges(given);
    EXPECT_DOUBLE_EQ(given.Buffer, 0.1);
}

TEST_F(ClientSettingTest, FractionsReadWithEitherSeparator) {
    // "2,5" reads as 2.5 with a comma separator. FadeIn=junk does not fail the read: FadeIn keeps
    // its default of 2.0.
    Store("[Setting]\nBuffer=2,5\nFadeOut=0.75\nFadeIn=junk\n");
    ASSERT_TRUE(ReadSettings(path, s).ok);
    EXPECT_DOUBLE_EQ(s.Buffer, 2.5);
    EXPECT_DOUBLE_EQ(s.FadeOut, 0.75);
    EXPECT_DOUBLE_EQ(s.FadeIn, 2.0);
}

TEST_F(ClientSettingTest, OutOfRangeValuesStopTheRead) {
    // All three are out of range, so each stops the read. Name, stored before them, is still read.
    for (const char* bad : {"Port=70000", "PID=40000", "ExtPort=65536"}) {
        SCOPED_TRACE(bad);
        Store(std::string("[Setting]\nName=Studio\n") + bad + "\n");
        const auto status = ReadSettings(path, s);
        EXPECT_FALSE(status.ok);
        // The error text must name the key that failed.
        EXPECT_NE(status.error.find(status.failedKey), std::string::npos);
        EXPECT_EQ(s.Name, "Studio");
        EXPECT_EQ(s.MinBuffer, 0);  // read after the failure point: still zero
    }
}

TEST_F(ClientSettingTest, AStatusPortOutsideItsRangeStopsTheRead) {
    // The Port in the [Http] section is checked on its own. 65536 is one past the largest 16-bit
    // port.
    Store("[Setting]\nName=Studio\n[Http]\nPort=65536\nBind=0.0.0.0\n");
    const auto status = ReadSettings(path, s);
    EXPECT_FALSE(status.ok);
    EXPECT_NE(status.error.find("Port"), std::string::npos) << status.error;
}

TEST_F(ClientSettingTest, TheSilenceAlarmOutsideItsRangeStopsTheRead) {
    // SilenceAlarmTime is rejected at -1 and 86401, and SilenceAlarmLevel at 1 and -91. The lines
    // after the loop show that 86400 and -90 are accepted edges.
    const struct Case {
        const char* line;
        const char* key;
    } cases[] = {{"SilenceAlarmTime=-1", "SilenceAlarmTime"},
                 {"SilenceAlarmTime=86401", "SilenceAlarmTime"},
                 {"SilenceAlarmLevel=1", "SilenceAlarmLevel"},
                 {"SilenceAlarmLevel=-91", "SilenceAlarmLevel"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Store(std::string("[Setting]\nAlarmCommand=/bin/true\n") + c.line + "\n");
        const auto status = ReadSettings(path, s);
        EXPECT_FALSE(status.ok);
        EXPECT_EQ(status.failedKey, c.key);
        EXPECT_EQ(s.AlarmCommand, "/bin/true");  // read before the failure point
    }
    Store("[Setting]\nSilenceAlarmTime=86400\nSilenceAlarmLevel=-90\n");
    ASSERT_TRUE(ReadSettings(path, s).ok);
    EXPECT_EQ(s.SilenceAlarmTime, 86400);
    EXPECT_EQ(s.SilenceAlarmLevel, -90);
}

TEST_F(ClientSettingTest, AReloadTakesOnlyAClientSettingsFile) {
    // Each text passes an ordinary read: garbage and a foreign section give defaults, and an
    // unparsable Buffer keeps its default. A Reload, however, rejects all three.
    for (const char* text : {"garbage\n", "[Codec]\nDriver=PCM\n", "[Setting]\nBuffer=lots\n"}) {
        SCOPED_TRACE(text);
        Store(text);
        EXPECT_FALSE(ReadSettings(path, s, common::TSettingsPurpose::Reload).ok);
        EXPECT_TRUE(ReadSettings(path, s).ok);
    }
    // A [Setting] section with a well-formed value is enough for a Reload to succeed.
    Store("[Setting]\nIP=10.0.0.1\n");
    EXPECT_TRUE(ReadSettings(path, s, common::TSettingsPurpose::Reload).ok);
}

TEST_F(ClientSettingTest, RoundTrip) {
    s.Name = "Studio B";
    s.Device = "Virtual WAV output";
    s.Wait = 3;
    s.IP = "192.168.1.20";
    s.Port = 2202;
    // Passwords with non-ASCII UTF-8 bytes must survive the scrambled form byte for byte.
    s.Password = "секрет";
    s.Buffer = 2.5;
    s.MinBuffer = 30;
    s.Mode = 2;
    s.PID = 12;
    s.ToTray = true;
    s.OriginalLevel = true;
    s.SyncClock = true;
    s.Silence = -30;
    s.Time = 5;
    s.Restore = 2;
    s.Break = 20;
    s.Connect = 15;
    s.FadeOut = 0.3;
    s.FadeIn = 1.25;
    s.ExternalMode = 2;
    s.ExtIP = "127.0.0.2";
    s.ExtPort = 2110;
    s.ExtPassword = "x";
    s.Backup1 = "[2001:db8::1]:2102";
    s.Backup1Password = "y";
    s.Backup2 = "relay.example.net:2202";
    s.Backup3 = "10.0.0.3:2102";
    s.Backup3Password = "пароль";
    s.Paths = 2;
    s.BindAddress1 = "192.168.1.5";
    s.BindAddress2 = "2001:db8:2::5";
    s.FallbackFile = "/srv/audio/station id.flac";
    s.AlarmCommand = "/usr/local/bin/alarm \"mail\" it.sh";
    s.SilenceAlarmTime = 30;
    s.SilenceAlarmLevel = -60;
    s.Http = {9101, "::1"};
    s.PluginPath = "/opt/dsp";
    s.PluginsInUse = {"dsp_gain.so"};
    // WriteSettings returns a value only on failure, so an empty result means the file was
    // written.
    ASSERT_FALSE(WriteSettings(path, s).has_value());
    const std::string text = Stored();
    EXPECT_NE(text.find("[Setting]\nName=Studio B\nDevice="), std::string::npos);
    EXPECT_NE(text.find("Buffer=2.5\n"), std::string::npos);
    EXPECT_NE(text.find("FadeOut=0.3\n"), std::string::npos);
    EXPECT_NE(text.find("ExtPassword=3A\n"), std::string::npos);  // 'x' ^ 'B'
    EXPECT_NE(text.find("Backup1=[2001:db8::1]:2102\n"), std::string::npos);
    EXPECT_NE(text.find("Backup1Password=3B\n"), std::string::npos);  // 'y' ^ 'B'
    // An unset password is still written, with an empty value.
    EXPECT_NE(text.find("Backup2Password=\n"), std::string::npos);
    EXPECT_EQ(text.find("пароль"), std::string::npos);  // stored scrambled
    EXPECT_NE(text.find("AlarmCommand=/usr/local/bin/alarm \"mail\" it.sh\n"), std::string::npos);
    EXPECT_NE(text.find("[Http]\nPort=9101\nBind=::1\n"), std::string::npos) << text;
    TSetting back;
    ASSERT_TRUE(ReadSettings(path, back).ok);
    // Every field, including the IPv6 backup in brackets, the quoted command and the fractions,
    // must read back equal.
    EXPECT_EQ(back, s);
}

// A file written before the backup, path, fallback, alarm and status port
// keys existed.
TEST_F(ClientSettingTest, AFileWithoutTheNewKeysReadsTheirDefaultsAndKeepsItsLines) {
    // Password=3A is the scrambled form of "x", and the read must undo it.
    const std::string old = "[Setting]\nName=Studio\nIP=10.0.0.1\nPort=2202\nPassword=3A\n";
    Store(old);
    ASSERT_TRUE(ReadSettings(path, s).ok);
    EXPECT_EQ(s.Password, "x");
    for (const std::string* text :
         {&s.Backup1, &s.Backup1Password, &s.Backup2, &s.Backup2Password, &s.Backup3,
          &s.Backup3Password, &s.BindAddress1, &s.BindAddress2, &s.FallbackFile, &s.AlarmCommand}) {
        EXPECT_EQ(*text, "");
    }
    EXPECT_EQ(s.Paths, 1);
    EXPECT_EQ(s.SilenceAlarmTime, 0);  // no silence alarm
    EXPECT_EQ(s.SilenceAlarmLevel, -50);
    EXPECT_EQ(s.Http, (THttpSetting{0, "127.0.0.1"}));  // no status port; loopback once set

    // Writing keeps the file's existing lines first, as they were, and adds the missing keys after
    // them.
    ASSERT_FALSE(WriteSettings(path, s).has_value());
    const std::string text = Stored();
    EXPECT_EQ(text.rfind(old, 0), 0u) << text;  // its own lines first, as they were
    EXPECT_NE(text.find("Paths=1\n"), std::string::npos);
    TSetting back;
    ASSERT_TRUE(ReadSettings(path, back).ok);
    EXPECT_EQ(back, s);
}

// Paths accepts only 1 or 2. Any other value stops the read before FallbackFile, which follows it.
TEST_F(ClientSettingTest, PathsOutsideOneOrTwoStopTheRead) {
    for (const char* paths : {"0", "3", "-1"}) {
        SCOPED_TRACE(paths);
        Store(std::string("[Setting]\nPaths=") + paths + "\nFallbackFile=/a.wav\n");
        const auto status = ReadSettings(path, s);
        EXPECT_FALSE(status.ok);
        EXPECT_EQ(status.failedKey, "Paths");
        EXPECT_EQ(s.FallbackFile, "");  // read after the failure point
    }
    Store("[Setting]\nPaths=2\nFallbackFile=/a.wav\n");
    ASSERT_TRUE(ReadSettings(path, s).ok);
    EXPECT_EQ(s.Paths, 2);
}

}  // namespace
}  // namespace brivanta::client
