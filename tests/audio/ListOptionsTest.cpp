// The two listings' forms: header and lines for people, JSON for programs.

#include "audio/ListOptions.h"

#include <gtest/gtest.h>

#include <sstream>

namespace brivanta::audio {
namespace {

// Captures what WriteCodecListing writes, so each form can be compared as one string, trailing
// newline included.
std::string Codecs(const std::vector<TCodecListEntry>& codecs, bool json) {
    std::ostringstream out;
    WriteCodecListing(out, codecs, json);
    return out.str();
}

std::string Devices(const std::vector<std::string>& devices, bool json) {
    std::ostringstream out;
    WriteDeviceListing(out, devices, json);
    return out.str();
}

TEST(Listing, CodecsUnderTheirHeaderOrAsJsonObjects) {
    const std::vector<TCodecListEntry> codecs = {
        {"PCM", 1, 0, "1411 kbit/s, 44100 Hz, Stereo, 16 bit"},
        {"MPEG Layer-3 (LAME)", 85, 11, "128 kbit/s, 44100 Hz, Stereo"}};
    // The form for people: a fixed header, then one tab-separated line per codec in the given
    // order, with the texts written unchanged.
    EXPECT_EQ(Codecs(codecs, false),
              "driver\ttag\tindex\tformat\n"
              "PCM\t1\t0\t1411 kbit/s, 44100 Hz, Stereo, 16 bit\n"
              "MPEG Layer-3 (LAME)\t85\t11\t128 kbit/s, 44100 Hz, Stereo\n");
    // The form for programs: one JSON array on a single line, with numbers as bare JSON numbers
    // and texts as strings, then a newline.
    EXPECT_EQ(Codecs(codecs, true),
              "[{\"driver\":\"PCM\",\"tag\":1,\"index\":0,"
              "\"format\":\"1411 kbit/s, 44100 Hz, Stereo, 16 bit\"},"
              "{\"driver\":\"MPEG Layer-3 (LAME)\",\"tag\":85,\"index\":11,"
              "\"format\":\"128 kbit/s, 44100 Hz, Stereo\"}]\n");
    EXPECT_EQ(Codecs({{"A\tB", 65535, 4294967295u, "x"}}, true),
              "[{\"driver\":\"A\\u0009B\",\"tag\":65535,\"index\":4294967295,\"format\":\"x\"}]\n");
}

TEST(Listing, DeviceNamesGoWholeAndEscapedInJson) {
    const std::string longName(200, 'x');
    struct Case {
        std::vector<std::string> devices;
        std::string lines;
        std::string json;
    } cases[] = {
        {{}, "device\n", "[]\n"},
        {{"Virtual tone", longName},
         "device\nVirtual tone\n" + longName + "\n",
         "[{\"device\":\"Virtual tone\"},{\"device\":\"" + longName + "\"}]\n"},
        {{"say \"hi\" C:\\card", "Звук\x01"},
         "device\nsay \"hi\" C:\\card\nЗвук\x01\n",
         "[{\"device\":\"say \\\"hi\\\" C:\\\\card\"},{\"device\":\"Звук\\u0001\"}]\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Devices(c.devices, false), c.lines);
        EXPECT_EQ(Devices(c.devices, true), c.json);
    }
}

}  // namespace
}  // namespace brivanta::audio
