/*
 * Tests TitleFromBlock through the Title helper, which hands it a string's bytes as the payload of
 * a block of a chosen type. The cases check three things. Only type 1 yields a title. Trailing
 * NULs, surrounding spaces and CR/LF and control characters are removed, and inner line breaks
 * become spaces, while multibyte text passes through unchanged. A title over kMaxTitleBytes is cut
 * without splitting a two-byte character.
 */
#include "server/containers/StreamTitle.h"

#include <gtest/gtest.h>

#include <string_view>

namespace brivanta::server {
namespace {

// Wraps the text's bytes as a block payload without copying; type defaults to 1, the only type the
// tests below find a title in.
std::optional<std::string> Title(std::string_view text, uint8_t type = 1) {
    return TitleFromBlock(
        type, protocol::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 1);
}

TEST(StreamTitleTest, OnlyBlocksOfTheTitleTypeCarryATitle) {
    EXPECT_EQ(Title("Artist - Song", 1), "Artist - Song");
    EXPECT_EQ(Title("Artist - Song", 2), std::nullopt);
    // An empty title block still yields an empty string rather than nullopt, so "no title" and
    // "blank title" stay distinct.
    EXPECT_EQ(Title("", 1), "");
}

TEST(StreamTitleTest, TheTextIsMadeFitForOneLine) {
    const struct {
        std::string_view stored;
        std::string expected;
    } cases[] = {
        {std::string_view("Song\0\0\0", 7), "Song"},
        {"  Song  \r\n", "Song"},
        {"Line one\nLine two", "Line one Line two"},
        {"Bell\x07 and \x1b escape", "Bell and  escape"},
        {"Радио Один", "Радио Один"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Title(c.stored), c.expected) << c.stored;
    }
}

TEST(StreamTitleTest, ALongTitleIsCutAtACharacterBoundary) {
    std::string text = "a";
    for (size_t i = 0; i < kMaxTitleBytes; ++i) {
        text += "ж";  // two bytes each
    }
    // The leading 'a' shifts every two-byte character by one, so the byte at kMaxTitleBytes would
    // be the first half of a character; the cut drops it and keeps kMaxTitleBytes - 1 bytes,
    // ending on a character's second byte.
    const auto title = Title(text);
    ASSERT_TRUE(title.has_value());
    EXPECT_EQ(title->size(), kMaxTitleBytes - 1);
    EXPECT_EQ(title->back(), "ж"[1]);
}

}  // namespace
}  // namespace brivanta::server
