// The settings check: keys a program does not read, named with the nearest
// one it does, and the values its reader would stop at or pass over.

#include "common/SettingsCheck.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/NearestName.h"
#include "common/ProfileSettings.h"
#include "common/SettingsTable.h"

namespace brivanta::common {
namespace {

// The record the key table fills. Its fields cover the bool, uint16_t, bounded int32_t, double and
// string paths of the reader.
struct Record {
    bool Tls = false;
    uint16_t Port = 0;
    int32_t Level = 0;
    double Buffer = 0;
    std::string Name;
};

using Key = TSettingKey<Record>;
// Each key gives its section, name, an accessor to its field and its default as text. Level's last
// two values give it the range -90..0 that the check reports against.
constexpr Key kKeys[] = {
    {"Main", "Tls", [](Record& r) -> bool& { return r.Tls; }, "0", ""},
    {"Main", "Port", [](Record& r) -> uint16_t& { return r.Port; }, "2102", ""},
    {"Main", "Level", [](Record& r) -> int32_t& { return r.Level; }, "-50", "", {}, -90, 0},
    {"Main", "Buffer", [](Record& r) -> double& { return r.Buffer; }, "1", ""},
    {"Http", "Name", [](Record& r) -> std::string& { return r.Name; }, "", ""},
};

// The layout holds the record's keys plus the shared plugin and window position keys, so [Plugins]
// and [Position] count as known.
TSettingsLayout Layout() {
    TSettingsLayout layout;
    AddKeys<Record>(layout, kKeys);
    AddPluginAndPositionKeys(layout);
    return layout;
}

std::vector<TSettingsProblem> Problems(const std::string& text) {
    TProfileFile file;
    file.Parse(text);
    return SettingsFileProblems(file, Layout());
}

// NameDistance ignores case and counts a swap of neighbouring letters as one edit, as Tsl to Tls
// shows. TlsKey to TlsCa takes two changes and one deletion.
TEST(SettingsCheck, NamesAreCloseBySlipsOfTheHandIgnoringCase) {
    struct Case {
        const char* a;
        const char* b;
        size_t distance;
    } cases[] = {
        {"Tsl", "Tls", 1},  // two letters swapped
        {"tls", "TLS", 0}, {"Bufer", "Buffer", 1}, {"Prot", "Port", 1},
        {"Level", "", 5},  {"TlsKey", "TlsCa", 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NameDistance(c.a, c.b), c.distance) << c.a << " " << c.b;
    }
    const std::vector<std::string> known = {"Port", "Tls", "TlsCertificate", "TlsKey"};
    // TlsCertficate is one insertion from TlsCertificate, and Ts one from Tls. Colour is near none
    // of the known names.
    EXPECT_EQ(NearestName("Tsl", known), "Tls");
    EXPECT_EQ(NearestName("TlsCertficate", known), "TlsCertificate");
    EXPECT_EQ(NearestName("Colour", known), std::nullopt);
    EXPECT_EQ(NearestName("Ts", known), "Tls");
    EXPECT_EQ(NearestName("Xy", known), std::nullopt);  // two edits in a short name is no slip
}

TEST(SettingsCheck, EveryProblemIsListedInLineOrderWithoutStoppingAtTheFirst) {
    const std::vector<TSettingsProblem> problems = Problems(
        "Stray=1\n"
        "[Main]\n"
        "Tsl=1\n"
        "Port=70000\n"
        "Level=-91\n"
        "Buffer=lots\n"
        "Colour=blue\n"
        "[Htpp]\n"
        "Name=x\n"
        "Other=y\n"
        "[Notes]\n"
        "Anything=1\n");
    // Lines count from 1 over the whole text. Buffer=lots is no range error, only a note that a
    // start uses the default. [Htpp] is named once at its header and its keys Name and Other are
    // then passed over. [Notes] is close to no known section and gives no problem at all.
    const std::vector<TSettingsProblem> expected = {
        {1, "key Stray stands before the first [section] and is not read"},
        {3, "unknown key Tsl in [Main] is not read; did you mean Tls?"},
        {4, "Range check error: [Main] Port=70000 is outside 0..65535"},
        {5, "Range check error: [Main] Level=-91 is outside -90..0"},
        {6, "[Main] Buffer=lots is not a number; a start takes the default 1"},
        {7, "unknown key Colour in [Main] is not read"},
        {9, "unknown section [Htpp] is not read; did you mean [Http]?"},
    };
    EXPECT_EQ(problems, expected);
}

TEST(SettingsCheck, WhatTheProgramReadsIsNeverAProblem) {
    // Section and key case are ignored, an empty value reads as missing, a comma decimal is a
    // number, -3 is in range for Left, and File1 and File12 are both plugin keys. A section near
    // no known one, such as [Station notes], is left alone.
    const std::string clean =
        "; a comment\n"
        "[main]\n"
        "TLS=1\n"
        "Port=\n"  // empty reads as missing
        "Level=-90\n"
        "Buffer=2,5\n"
        "[Plugins]\n"
        "Path=/usr/lib/brivanta/plugins\n"
        "File1=dsp_gain.so\n"
        "File12=dsp_swap.so\n"
        "[Position]\n"
        "Left=-3\nTop=4\nWidth=400\nHeight=440\n"
        "[Station notes]\n"
        "Owner=someone\n";
    EXPECT_EQ(Problems(clean), std::vector<TSettingsProblem>{});
    // File0 and Files are each one edit from File1, so both are named with it.
    EXPECT_EQ(Problems("[Plugins]\nFile0=a.so\nFiles=b.so\n"),
              (std::vector<TSettingsProblem>{
                  {2, "unknown key File0 in [Plugins] is not read; did you mean File1?"},
                  {3, "unknown key Files in [Plugins] is not read; did you mean File1?"}}));
}

TEST(SettingsCheck, AStartIsWarnedOfUnknownKeysAlone) {
    TProfileFile file;
    file.Parse("[Main]\nTsl=1\nPort=70000\n[Htpp]\nName=x\n");
    // Only the unknown key is reported. The range error on Port and the misspelt section [Htpp]
    // are left out.
    const auto unknown = UnknownSettingKeys(file, Layout());
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_EQ(SettingsLogLine(unknown[0]),
              "Settings, line 2: unknown key Tsl in [Main] is not read; did you mean Tls?");
}

TEST(SettingsCheck, ACopyWithoutValuesOutOfRangeReadsOnPastThem) {
    TProfileFile file;
    file.Parse("[Main]\nPort=70000\nLevel=-5\n[Http]\nName=x\n");
    Record record;
    TSettingsReader stopped(file);
    ReadKeys<Record>(stopped, kKeys, record);
    EXPECT_TRUE(stopped.Failed());
    // Reading stops at Port, so Level keeps its 0 and is never read.
    EXPECT_EQ(record.Level, 0);

    // The copy drops Port=70000, so Port takes its default 2102 and reading carries on to Level
    // and Name. The original file is left as it was.
    const TProfileFile fixed = WithoutOutOfRangeValues(file, Layout());
    TSettingsReader read(fixed);
    ReadKeys<Record>(read, kKeys, record);
    EXPECT_FALSE(read.Failed()) << read.Status().error;
    EXPECT_EQ(record.Port, 2102);
    EXPECT_EQ(record.Level, -5);
    EXPECT_EQ(record.Name, "x");
}

}  // namespace
}  // namespace brivanta::common
