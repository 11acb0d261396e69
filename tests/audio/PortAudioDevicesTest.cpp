#include "audio/PortAudioDevices.h"

#include <gtest/gtest.h>

#include <memory>

#include "common/Clock.h"

namespace brivanta::audio {
namespace {

// Runs on any machine, with or without a sound card: whatever the machine
// has, listing and refusals are result codes, never crashes.
TEST(PortAudioDevicesTest, ListsGracefullyAndRefusesUnknownDevices) {
    common::TVirtualClock clock;
    std::vector<std::string> log;
    TPortAudioBackend backend(clock, [&](const std::string& line) { log.push_back(line); });
    const std::vector<TWaveDeviceInfo> inputs = backend.Devices(TWaveDirection::Input);
    const std::vector<TWaveDeviceInfo> outputs = backend.Devices(TWaveDirection::Output);
    clock.Advance(5000);  // due for a rescan, which keeps the numbers
    const std::vector<TWaveDeviceInfo> again = backend.Devices(TWaveDirection::Input);
    ASSERT_EQ(again.size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        EXPECT_EQ(again[i].id, inputs[i].id);
        EXPECT_EQ(again[i].name, inputs[i].name);
    }

    std::unique_ptr<IWaveStream> stream;
    EXPECT_EQ(backend.QueryFormat(TWaveDirection::Input, 100000, kCdFormat),
              wave_error::kBadDeviceId);
    EXPECT_EQ(backend.Open(TWaveDirection::Output, -3, kCdFormat, stream),
              wave_error::kBadDeviceId);
    EXPECT_EQ(stream, nullptr);
    (void)outputs;
}

}  // namespace
}  // namespace brivanta::audio
