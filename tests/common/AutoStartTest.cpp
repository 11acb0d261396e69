/*
 * Tests autostart entries, which are .desktop files kept in one user folder and a list of machine
 * folders under a temporary home. Switching on writes an entry under the first free name made from
 * the base name, unless an entry for the executable already exists. Switching off deletes each
 * user entry whose Exec program matches the executable, ignoring case. IsAutoStartEnabled counts
 * entries in both kinds of folder, but machine entries are never deleted. The tests treat an empty
 * result from SetAutoStart as success.
 */
#include "common/AutoStart.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "TempDir.h"

namespace brivanta::common {
namespace {

namespace fs = std::filesystem;

struct AutoStartTest : ::testing::Test {
    test::TempDir home;
    TAutoStartFolders folders{home.Path("user/autostart"), {home.Path("machine/autostart")}};
    const std::string exe = "/opt/Brivanta/BrivantaClient";

    // Creates the folder if needed and writes a minimal entry with only Type and Exec.
    void PutEntry(const std::string& folder, const std::string& name, const std::string& exec) {
        fs::create_directories(folder);
        std::ofstream(fs::path(folder) / (name + ".desktop"))
            << "[Desktop Entry]\nType=Application\nExec=" << exec << "\n";
    }
    bool HasEntry(const std::string& name) const {
        return fs::exists(fs::path(folders.user) / (name + ".desktop"));
    }
};

TEST_F(AutoStartTest, OnWritesTheFirstFreeName) {
    // Both names are taken by other programs, so switching on skips them and writes
    // BrivantaClient2.
    PutEntry(folders.user, "BrivantaClient", "/usr/bin/other");
    PutEntry(folders.user, "BrivantaClient1", "/usr/bin/another --flag");
    EXPECT_FALSE(IsAutoStartEnabled(folders, exe));
    ASSERT_FALSE(SetAutoStart(folders, exe, true, "BrivantaClient").has_value());
    EXPECT_TRUE(HasEntry("BrivantaClient2"));
    EXPECT_TRUE(IsAutoStartEnabled(folders, exe));
    // A second On finds the entry and writes nothing.
    ASSERT_FALSE(SetAutoStart(folders, exe, true, "BrivantaClient").has_value());
    EXPECT_FALSE(HasEntry("BrivantaClient3"));
}

TEST_F(AutoStartTest, OffRemovesEveryEntryOfThisExecutableIgnoringCase) {
    // A quoted program path in different case still matches, and so does the program followed by
    // arguments: only the program part is compared.
    PutEntry(folders.user, "first", "\"/OPT/brivanta/BrivantaClient\"");
    PutEntry(folders.user, "second", "/opt/Brivanta/BrivantaClient --headless");
    PutEntry(folders.user, "stranger", "/usr/bin/other");
    EXPECT_TRUE(IsAutoStartEnabled(folders, exe));
    ASSERT_FALSE(SetAutoStart(folders, exe, false, "BrivantaClient").has_value());
    EXPECT_FALSE(HasEntry("first"));
    EXPECT_FALSE(HasEntry("second"));
    EXPECT_TRUE(HasEntry("stranger"));
    EXPECT_FALSE(IsAutoStartEnabled(folders, exe));
}

TEST_F(AutoStartTest, TheMachineEntryCountsButIsNeverChanged) {
    // The entry in the machine folder alone makes autostart count as on, and switching off leaves
    // it, so it stays on.
    PutEntry(folders.machine[0], "BrivantaClient", exe);
    EXPECT_TRUE(IsAutoStartEnabled(folders, exe));
    ASSERT_FALSE(SetAutoStart(folders, exe, false, "BrivantaClient").has_value());
    EXPECT_TRUE(fs::exists(fs::path(folders.machine[0]) / "BrivantaClient.desktop"));
    EXPECT_TRUE(IsAutoStartEnabled(folders, exe));
}

TEST_F(AutoStartTest, PathsWithSpacesAndQuotesSurviveTheExecLine) {
    // The spaces, quotes and percent sign must be quoted when written to Exec and read back as the
    // same path.
    const std::string odd = "/opt/My Radio/\"Brivanta\" 100%";
    ASSERT_FALSE(SetAutoStart(folders, odd, true, "BrivantaServer").has_value());
    EXPECT_TRUE(HasEntry("BrivantaServer"));
    EXPECT_TRUE(IsAutoStartEnabled(folders, odd));
    // ExecProgram undoes QuoteExec for a path with a space.
    EXPECT_EQ(ExecProgram(QuoteExec("/a b/c")), "/a b/c");
}

TEST(TAutoStartFolders, FollowTheEnvironment) {
    setenv("XDG_CONFIG_HOME", "/tmp/h", 1);
    // The colon-separated list becomes one machine folder per entry, each with autostart appended,
    // kept in the given order.
    setenv("XDG_CONFIG_DIRS", "/etc/one:/etc/two", 1);
    const TAutoStartFolders f = TAutoStartFolders::FromEnvironment();
    EXPECT_EQ(f.user, "/tmp/h/autostart");
    EXPECT_EQ(f.machine, (std::vector<std::string>{"/etc/one/autostart", "/etc/two/autostart"}));
    unsetenv("XDG_CONFIG_DIRS");
    setenv("HOME", "/home/u", 1);
    // With XDG_CONFIG_HOME unset, the user folder falls back to HOME/.config, and with no
    // XDG_CONFIG_DIRS the machine list is /etc/xdg alone.
    unsetenv("XDG_CONFIG_HOME");
    const TAutoStartFolders d = TAutoStartFolders::FromEnvironment();
    EXPECT_EQ(d.user, "/home/u/.config/autostart");
    EXPECT_EQ(d.machine, (std::vector<std::string>{"/etc/xdg/autostart"}));
}

}  // namespace
}  // namespace brivanta::common
