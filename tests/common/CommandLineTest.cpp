/*
 * Tests ParseCommandLine, which takes the arguments, a flag that allows --play and turns away
 * --instance, and an error string. It returns a filled line, or nothing with the error set to a
 * message that names the bad argument. --help anywhere wins over every other argument, even
 * unknown ones. --version wins over what follows it, and the line it gives has headless cleared.
 * Listings, --json and --check-config have rules about which may be combined. UsageText and
 * IsInstanceName are checked alongside the parser.
 */
#include "common/CommandLine.h"

#include <gtest/gtest.h>

namespace brivanta::common {
namespace {

TEST(TCommandLine, ReadsEveryOption) {
    std::string error;
    // Options with values take the next argument, and --status-interval is read as a number of
    // milliseconds.
    const auto line = ParseCommandLine(
        {"--headless", "--config", "/etc/b.ini", "--status-interval", "500", "--play"}, true,
        error);
    ASSERT_TRUE(line.has_value()) << error;
    EXPECT_TRUE(line->headless);
    EXPECT_TRUE(line->play);
    EXPECT_EQ(line->configPath, "/etc/b.ini");
    EXPECT_EQ(line->statusIntervalMs, 500);

    // With play not allowed, the listing options still parse, and json stays false unless --json
    // is given.
    const auto codecs =
        ParseCommandLine({"--list-codecs", "--rate", "48000", "--channels", "1"}, false, error);
    ASSERT_TRUE(codecs.has_value()) << error;
    EXPECT_TRUE(codecs->listCodecs);
    EXPECT_FALSE(codecs->json);
    EXPECT_EQ(codecs->rate, 48000);
    EXPECT_EQ(codecs->channels, 1);
}

TEST(TCommandLine, HelpWinsOverEveryOtherArgument) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"-h"}, {"--headless", "-h"}, {"--help", "--bogus"}}) {
        std::string error;
        const auto line = ParseCommandLine(args, false, error);
        ASSERT_TRUE(line.has_value()) << args.back() << ": " << error;
        EXPECT_TRUE(line->help);
    }
    EXPECT_NE(UsageText("BrivantaServer", false).find("BrivantaServer --help\n"),
              std::string::npos);
}

TEST(TCommandLine, VersionWinsOverEveryLaterArgument) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--version"}, {"--headless", "--version"}, {"--version", "--bogus"}}) {
        std::string error;
        const auto line = ParseCommandLine(args, false, error);
        ASSERT_TRUE(line.has_value()) << args.back() << ": " << error;
        EXPECT_TRUE(line->version);
        EXPECT_FALSE(line->headless);
    }
    EXPECT_NE(UsageText("BrivantaClient", true).find("BrivantaClient --version\n"),
              std::string::npos);
}

TEST(TCommandLine, JsonGoesWithEitherListing) {
    for (const char* listing : {"--list-devices", "--list-codecs"}) {
        std::string error;
        const auto line = ParseCommandLine({"--json", listing}, false, error);
        ASSERT_TRUE(line.has_value()) << listing << ": " << error;
        EXPECT_TRUE(line->json);
    }
}

// The check takes the file a start would: the one given, with the rest of a
// unit's start line around it.
TEST(TCommandLine, CheckConfigTakesTheStartsFileAndIsInTheUsage) {
    std::string error;
    // --check-config accepts the rest of a start line, --headless and --play included, and keeps
    // the --config path that a start would use.
    const auto line = ParseCommandLine(
        {"--check-config", "--headless", "--play", "--config", "/etc/brivanta/c.ini"}, true, error);
    ASSERT_TRUE(line.has_value()) << error;
    EXPECT_TRUE(line->checkConfig);
    EXPECT_EQ(line->configPath, "/etc/brivanta/c.ini");
    for (const bool client : {false, true}) {
        const std::string program = client ? "BrivantaClient" : "BrivantaServer";
        EXPECT_NE(UsageText(program, client).find(program + " --check-config [--config FILE]\n"),
                  std::string::npos);
    }
}

TEST(TCommandLine, BadArgumentsAreNamed) {
    struct Case {
        std::vector<std::string> args;
        bool allowPlay;
        const char* error;
    } cases[] = {
        {{"--play"}, false, "unknown argument \"--play\""},
        {{"--bogus"}, true, "unknown argument \"--bogus\""},
        {{"--config"}, true, "--config needs a value"},
        {{"--status-interval", "0"},
         true,
         "--status-interval needs a number from 1 to 86400000, not \"0\""},
        {{"--channels", "3"}, true, "--channels needs a number from 1 to 2, not \"3\""},
        {{"--list-devices", "--list-codecs"},
         true,
         "--list-devices and --list-codecs cannot be combined"},
        {{"--json"}, true, "--json goes with --list-devices or --list-codecs"},
        {{"--headless", "--json"}, true, "--json goes with --list-devices or --list-codecs"},
        {{"--check-config", "--list-devices"},
         true,
         "--check-config cannot be combined with a listing"},
        {{"--check", "--config", "c.ini"}, true, "unknown argument \"--check\""},
        {{"--instance", "north"}, true, "unknown argument \"--instance\""},  // the server's only
        {{"--instance"}, false, "--instance needs a value"},
        {{"--instance", "a/b"},
         false,
         "--instance needs a name of letters, digits, '.', '_' and '-' (at most 64, not "
         "beginning with '.' or '-'), not \"a/b\""},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(ParseCommandLine(c.args, c.allowPlay, error).has_value());
        EXPECT_EQ(error, c.error);
    }
}

TEST(TCommandLine, AnInstanceNameIsOneThatFitsIntoAFileName) {
    struct Case {
        std::string name;
        bool fits;
    } cases[] = {
        {"north", true}, {"studio-2.b_x", true}, {std::string(64, 'a'), true},
        {"", false},     {".hidden", false},     {"-x", false},
        {"a/b", false},  {"..", false},          {std::string(65, 'a'), false},
        {"a b", false},  {"caf\xc3\xa9", false}, {"x\\x2d", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsInstanceName(c.name), c.fits) << c.name;
    }
    std::string error;
    const auto line = ParseCommandLine({"--headless", "--instance", "north"}, false, error);
    ASSERT_TRUE(line) << error;
    EXPECT_EQ(line->instance, "north");
    // Without --instance, the field is empty.
    EXPECT_EQ(ParseCommandLine({"--headless"}, false, error)->instance, "");
}

}  // namespace
}  // namespace brivanta::common
