/*
 * Checks how TSettingsHome picks a settings file path from the program path, a service
 * configuration folder, XDG_CONFIG_HOME and the home folder. The order is a file already beside
 * the program, then the service folder, then the user's config folder, and beside the program as a
 * last resort. PrepareSettingsFile copies an example into place on a first start; it returns an
 * empty text on success and an error text otherwise.
 */
#include "common/SettingsHome.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "TempDir.h"

namespace {

using brivanta::common::PrepareSettingsFile;
using brivanta::common::TSettingsHome;
using brivanta::test::ReadFileText;
using brivanta::test::TempDir;
using brivanta::test::WriteFileText;

TEST(TSettingsHome, ChoosesPortableThenServiceThenTheUsersConfigFolder) {
    TempDir dir;
    std::filesystem::create_directories(dir.Path("portable/bin"));
    // An existing settings file beside this program makes that copy win over every other source.
    WriteFileText(dir.Path("portable/bin/BrivantaServer.ini"), "[setting]\n");
    const std::string installed = "/usr/bin/BrivantaServer";
    struct Case {
        const char* what;
        TSettingsHome home;
        std::string expected;
    };
    // The user's folder is brivanta/ under XDG_CONFIG_HOME, or under ~/.config when
    // XDG_CONFIG_HOME is empty or relative.
    const Case cases[] = {
        {"a file beside the program wins",
         {dir.Path("portable/bin/BrivantaServer"), "/etc/brivanta", "/x", "/home/u"},
         dir.Path("portable/bin/BrivantaServer.ini")},
        {"a service: its configuration directory",
         {installed, "/etc/brivanta", "", ""},
         "/etc/brivanta/BrivantaServer.ini"},
        {"a desktop user: XDG_CONFIG_HOME",
         {installed, "", "/home/u/conf", "/home/u"},
         "/home/u/conf/brivanta/BrivantaServer.ini"},
        {"a desktop user: ~/.config without XDG_CONFIG_HOME",
         {installed, "", "", "/home/u"},
         "/home/u/.config/brivanta/BrivantaServer.ini"},
        {"a relative XDG_CONFIG_HOME is ignored",
         {installed, "", "conf", "/home/u"},
         "/home/u/.config/brivanta/BrivantaServer.ini"},
        {"no home at all: beside the program",
         {installed, "", "", ""},
         "/usr/bin/BrivantaServer.ini"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.home.PathFor("BrivantaServer"), c.expected) << c.what;
    }
    // For the installed program the example lies under /usr/share/brivanta/examples and is named
    // after the program.
    EXPECT_EQ((TSettingsHome{installed, "", "", ""}).ExamplePathFor("BrivantaClient"),
              "/usr/share/brivanta/examples/BrivantaClient.ini");
}

TEST(TSettingsHome, AFirstStartCopiesTheExampleAndNeverOverwrites) {
    TempDir dir;
    WriteFileText(dir.Path("example.ini"), "[setting]\nDevice=Virtual tone\n");
    const std::string settings = dir.Path("conf/brivanta/BrivantaServer.ini");

    // First start: the missing folders conf/brivanta are created and the example is copied in.
    EXPECT_EQ(PrepareSettingsFile(settings, dir.Path("example.ini")), "");
    EXPECT_EQ(ReadFileText(settings), "[setting]\nDevice=Virtual tone\n");

    WriteFileText(settings, "[setting]\nDevice=Mine\n");
    // An existing settings file is left as it is, even though the example differs.
    EXPECT_EQ(PrepareSettingsFile(settings, dir.Path("example.ini")), "");
    EXPECT_EQ(ReadFileText(settings), "[setting]\nDevice=Mine\n");

    // Without an example the program starts on its defaults and saves later.
    EXPECT_EQ(PrepareSettingsFile(dir.Path("other/BrivantaClient.ini"), dir.Path("none.ini")), "");
    // With no example to copy, not even the folder is created.
    EXPECT_FALSE(std::filesystem::exists(dir.Path("other")));

    // A folder that cannot be made is said, not hidden.
    WriteFileText(dir.Path("file"), "");
    // The path runs through a regular file, so the folder under it cannot be made.
    const auto error =
        PrepareSettingsFile(dir.Path("file/sub/BrivantaServer.ini"), dir.Path("example.ini"));
    EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
}

}  // namespace
