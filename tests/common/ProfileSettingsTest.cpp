/*
 * Checks TSettingsReader, which reads typed values from a TProfileFile into variables. It stops at
 * the first value outside its target's range and keeps the failed key and the error text in
 * Status. Reads after a failure leave their targets untouched. The reader's purpose decides what
 * an unreadable value means: a start takes the default, a reload fails. PlaceWindow and
 * BoundsToStore fit stored window bounds to a screen.
 */
#include "common/ProfileSettings.h"

#include <gtest/gtest.h>

namespace brivanta::common {
namespace {

TEST(TSettingsReader, StopsAtTheFirstValueOutOfRange) {
    TProfileFile f;
    f.Parse("[s]\na=7\nport=70000\nb=9\n");
    TSettingsReader read(f);
    int32_t a = 0;
    uint16_t port = 0;
    int32_t b = 0;
    read.Integer<int32_t>("s", "a", 1, a);
    read.Integer<uint16_t>("s", "port", 2102, port);
    read.Integer<int32_t>("s", "b", 1, b);
    EXPECT_EQ(a, 7);
    // port stays 0, not its default 2102, so a failed read writes nothing to its target.
    EXPECT_EQ(port, 0);
    EXPECT_EQ(b, 0);  // not read: reading stopped
    ASSERT_TRUE(read.Failed());
    EXPECT_EQ(read.Status().failedKey, "port");
    // The range in the message is the whole range of the target type, 0..65535 for uint16_t.
    EXPECT_EQ(read.Status().error, "Range check error: [s] port=70000 is outside 0..65535");
}

TEST(TSettingsReader, RangesOfEachFieldType) {
    struct Case {
        const char* stored;
        bool ok;
    };
    const auto readI16 = [](const char* stored) {
        TProfileFile f;
        f.Parse(std::string("[s]\nk=") + stored + "\n");
        TSettingsReader read(f);
        int16_t v = 0;
        read.Integer<int16_t>("s", "k", 1, v);
        return !read.Failed();
    };
    for (const Case& c : {Case{"-32768", true}, Case{"32767", true}, Case{"40000", false},
                          Case{"-32769", false}, Case{"junk", true}}) {
        SCOPED_TRACE(c.stored);
        EXPECT_EQ(readI16(c.stored), c.ok);
    }
    TProfileFile f;
    f.Parse("[s]\ntag=-1\n");
    TSettingsReader read(f);
    int32_t tag = 0;
    // The extra 0 sets a lower bound, so -1 fails even though int32_t can hold it.
    read.Integer<int32_t>("s", "tag", 85, tag, 0);
    EXPECT_TRUE(read.Failed());
}

// A reload takes only a file that reads whole; a start takes defaults instead.
TEST(TSettingsReader, AReloadRefusesWhatAStartReadsAsDefaults) {
    struct Case {
        const char* text;
        bool okAtStart;
        bool okAtReload;
    } cases[] = {
        {"[s]\nk=7\nf=1,5\n", true, true},
        {"[s]\nk=\nf=\n", true, true},  // empty values read as missing ones
        {"[s]\nk=seven\n", true, false},
        {"[s]\nf=one\n", true, false},
        {"\x7f"
         "ELF\x02\x01 not a profile\n",
         true, false},
        {"[other]\nk=7\n", true, false},
    };
    // A text that is no profile, and a file without section s, still start on defaults. A reload
    // fails on them through RequireSection and on any value that is not a number.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Each purpose parses the text afresh and gets its own reader, so one run's failure cannot
        // carry over to the other.
        for (const TSettingsPurpose purpose : {TSettingsPurpose::Start, TSettingsPurpose::Reload}) {
            TProfileFile f;
            f.Parse(c.text);
            TSettingsReader read(f, purpose);
            read.RequireSection("s");
            int32_t k = 0;
            double fraction = 0;
            read.Integer<int32_t>("s", "k", 1, k);
            read.Number("s", "f", 1.0, fraction);
            EXPECT_EQ(!read.Failed(),
                      purpose == TSettingsPurpose::Start ? c.okAtStart : c.okAtReload)
                << read.Status().error;
        }
    }
}

TEST(TSettingsReader, TextIsCutAtACharacterBoundary) {
    TProfileFile f;
    f.Parse("[s]\nk=abЖ\n");  // Ж is two bytes
    TSettingsReader read(f);
    std::string v;
    // With a 3-byte limit, a plain cut would split Ж after its first byte; the cut backs off to
    // "ab".
    read.Text("s", "k", "", 3, v);
    EXPECT_EQ(v, "ab");
}

// The screen is 1920x1080. Bounds of -1 mean none stored, so the default 400x440 is centred at
// (1920-400)/2=760 and (1080-440)/2=320. A window at 5000,3000 is moved so its right and bottom
// edges meet the screen's, 1920-400=1520 and 1080-440=640. One at 1800,1000 keeps its place and
// shrinks to the 120x80 left over.
TEST(PlaceWindow, StoredBoundsOnAScreen) {
    struct Case {
        TWindowBounds stored;
        TWindowBounds placed;
    } cases[] = {
        {{-1, -1, -1, -1}, {760, 320, 400, 440}},    // centred default size
        {{100, 50, 500, 300}, {100, 50, 500, 300}},  // kept
        {{-1, 10, 2000, 300}, {0, 10, 1920, 300}},   // wider than the screen
        {{1800, 1000, 400, 440}, {1800, 1000, 120, 80}},
        {{5000, 3000, 400, 440}, {1520, 640, 400, 440}},  // off this screen: moved back
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PlaceWindow(c.stored, 1920, 1080), c.placed);
    }
    // Negative positions are stored as 0.
    EXPECT_EQ(BoundsToStore({-8, -3, 400, 440}), (TWindowBounds{0, 0, 400, 440}));
}

}  // namespace
}  // namespace brivanta::common
