/*
 * Tests how device names are listed and matched against a saved setting, how a missing device is
 * reported, and how backends list and open devices. Listing keeps only devices marked usable and
 * trims names on request. A setting matches a name whole or as that name cut to 32 characters. A
 * combined backend gives each part its own range of ids and routes calls by id, and the system
 * backend lists virtual devices depending on environment variables.
 */
#include "audio/DeviceList.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "audio/DeviceFake.h"
#include "audio/SystemDevices.h"
#include "common/Clock.h"

namespace brivanta::audio {
namespace {

using testing::FakeWaveBackend;
using ::testing::HasSubstr;
using testing::UsableDevice;

// Trimmed strips leading and trailing spaces and tabs. AsReported returns the name unchanged,
// whatever its length, including an empty one.
TEST(DeviceListTest, NamesAreListedWholeAndTrimmedOnRequest) {
    struct Case {
        std::string reported;
        TDeviceNameForm form;
        std::string listed;
    };
    const std::vector<Case> cases = {
        {"  Line in \t", TDeviceNameForm::Trimmed, "Line in"},
        {"  Line in \t", TDeviceNameForm::AsReported, "  Line in \t"},
        {std::string(40, 'x'), TDeviceNameForm::AsReported, std::string(40, 'x')},
        {"  " + std::string(40, 'y') + " ", TDeviceNameForm::Trimmed, std::string(40, 'y')},
        {"", TDeviceNameForm::Trimmed, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ListedDeviceName(c.reported, c.form), c.listed) << c.reported;
    }
}

// Two long names alike in their first 32 characters are told apart; a file
// written when names were cut at 32 characters still finds its device.
TEST(DeviceListTest, ASettingFindsItsDeviceWholeOrByItsOldCutName) {
    const std::string common = "HDA Intel PCH: ALC892 Analog (hw";  // 32 characters
    const std::string cyrillic = "Микрофон ";                       // 9 characters, 17 bytes
    const std::vector<TWaveDeviceEntry> entries = {
        {0, "Line in"},
        {1, common + ":0,0)"},
        {2, common + ":0,2)"},
        {3, std::string(31, 'z') + " tail"},
        {4, cyrillic + cyrillic + cyrillic + cyrillic},
    };
    struct Case {
        std::string setting;
        int32_t position;
    };
    // A setting matches a name exactly or equals its first 32 characters, and the first entry that
    // fits wins, so the bare common prefix gives 1 rather than 2. Matching is case sensitive, and
    // a shorter prefix such as "Line" finds nothing.
    const std::vector<Case> cases = {
        {"Line in", 0},
        {common + ":0,2)", 2},
        {common, 1},  // the old cut name: the first device it fits
        {std::string(31, 'z'), 3},
        {std::string(31, 'z') + " ", 3},  // cut, not trimmed again
        {cyrillic + cyrillic + cyrillic + "Микро", 4},
        {"Line", -1},
        {"line in", -1},
        {"", -1},
    };
    // The cut counts characters, not bytes: three copies of the 9-character word plus 5 letters
    // make 32 characters (61 bytes), which fits entry 4. Thirty-one 'z' fit entry 3 both with and
    // without the space that ends its 32-character cut.
    for (const Case& c : cases) {
        EXPECT_EQ(FindDevice(entries, c.setting), c.position) << c.setting;
    }
}

// With a name, the text lists the devices that exist, each in quotes. With no name, it points to
// the setting's section and says there is no device of that direction.
TEST(DeviceListTest, AMissingDeviceIsNamedWithTheDevicesThereAre) {
    EXPECT_EQ(MissingDeviceText("input", "setting", "Focusrite USB", {"Virtual tone", "Mic"}),
              "The input device \"Focusrite USB\" is not there; devices: \"Virtual tone\", "
              "\"Mic\"");
    EXPECT_EQ(MissingDeviceText("output", "Setting", "", {}),
              "No output device chosen (Device in [Setting]); there is no output device");
}

// The device marked not usable is left out, so the second entry has id 4. Input names come out
// trimmed, while the output name keeps its trailing space.
TEST(DeviceListTest, ListsOnlyCdCapableDevicesOneNameALine) {
    FakeWaveBackend backend;
    backend.inputs = {
        UsableDevice(1, " Line in "), {2, "Telephone", false}, UsableDevice(4, "Mic")};
    backend.outputs = {UsableDevice(0, "Speakers ")};
    const std::vector<TWaveDeviceEntry> entries =
        ListUsableDevices(backend, TWaveDirection::Input, TDeviceNameForm::Trimmed);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].id, 4);

    EXPECT_EQ(ListedDeviceNames(backend, TWaveDirection::Input),
              (std::vector<std::string>{"Line in", "Mic"}));
    // As the player's refreshed list names it.
    EXPECT_EQ(ListedDeviceNames(backend, TWaveDirection::Output),
              std::vector<std::string>{"Speakers "});
}

TEST(DeviceListTest, CombinedBackendNumbersDevicesByPart) {
    auto first = std::make_unique<FakeWaveBackend>();
    auto second = std::make_unique<FakeWaveBackend>();
    first->inputs = {UsableDevice(3, "A")};
    second->inputs = {UsableDevice(0, "B"), UsableDevice(2, "C")};
    // Taken before ownership moves into the combined backend, so the test can still read what the
    // second part received.
    FakeWaveBackend& secondRef = *second;
    std::vector<std::unique_ptr<IWaveBackend>> parts;
    parts.push_back(std::move(first));
    parts.push_back(std::move(second));
    TCombinedBackend combined(std::move(parts));

    const std::vector<TWaveDeviceInfo> devices = combined.Devices(TWaveDirection::Input);
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0].id, 3);
    // Ids are offset by kIdsPerPart times the part's position: part 0 keeps 3, and the second
    // part's local 2 becomes kIdsPerPart + 2. Open hands 2 back to that part.
    EXPECT_EQ(devices[2].id, TCombinedBackend::kIdsPerPart + 2);
    EXPECT_EQ(devices[2].name, "C");

    std::unique_ptr<IWaveStream> stream;
    EXPECT_EQ(combined.Open(TWaveDirection::Input, devices[2].id, kCdFormat, stream), 0);
    EXPECT_EQ(secondRef.lastDeviceId, 2);
    // An id in part 5 when there are only two parts, and a negative id, both give kBadDeviceId.
    EXPECT_EQ(
        combined.QueryFormat(TWaveDirection::Input, 5 * TCombinedBackend::kIdsPerPart, kCdFormat),
        wave_error::kBadDeviceId);
    EXPECT_EQ(combined.Open(TWaveDirection::Input, -1, kCdFormat, stream),
              wave_error::kBadDeviceId);
}

// Ending every name with a newline lets HasSubstr check that two names are adjacent and in that
// order.
std::string OneALine(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) {
        text += name + '\n';
    }
    return text;
}

// This machine may have no sound card: both lists still hold the virtual devices.
TEST(DeviceListTest, SystemDeviceListsHoldTheVirtualDevices) {
    ::setenv("BRIVANTA_WAV_OUT", "/tmp/brivanta_device_list_test.wav", 1);
    ::unsetenv("BRIVANTA_WAV_IN");
    // With the output WAV variable set and the input one cleared, the output list must show the
    // virtual WAV output and the input list none. Log lines are collected but not checked.
    common::TSystemClock clock;
    std::vector<std::string> log;
    auto backend = MakeSystemBackend(clock, [&](const std::string& line) { log.push_back(line); });
    const std::string capture = OneALine(ListedDeviceNames(*backend, TWaveDirection::Input));
    EXPECT_THAT(capture, HasSubstr("Virtual tone\nVirtual silence\n"));
    EXPECT_THAT(capture, ::testing::Not(HasSubstr("Virtual WAV input")));
    EXPECT_THAT(OneALine(ListedDeviceNames(*backend, TWaveDirection::Output)),
                HasSubstr("Virtual null output\nVirtual WAV output\n"));
    ::unsetenv("BRIVANTA_WAV_OUT");
}

// Known codes have fixed texts, -9997 gets the sound library's own text, and an unknown code
// becomes "error" followed by its number.
TEST(DeviceListTest, ResultCodesHaveTexts) {
    EXPECT_EQ(WaveErrorText(0), "success");
    EXPECT_EQ(WaveErrorText(wave_error::kBadFormat), "format not supported");
    EXPECT_EQ(WaveErrorText(wave_error::kAllocated), "device is in use");
    EXPECT_EQ(WaveErrorText(-9997), "Invalid sample rate");  // PortAudio's own
    EXPECT_EQ(WaveErrorText(99), "error 99");
}

}  // namespace
}  // namespace brivanta::audio
