/*
 * Checks TProfileFile, a reader and writer for sectioned key=value text. Sections and keys match
 * without regard to case, non-ASCII letters included. Numbers and booleans fall back to the
 * caller's default when they cannot be read. Writes change only the affected lines and keep the
 * byte order mark and CRLF endings. Load and Save report failures as an optional error text.
 */
#include "common/ProfileFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "TempDir.h"

namespace brivanta::common {
namespace {

TEST(TProfileFile, MatchesSectionsAndKeysIgnoringCase) {
    TProfileFile f;
    // Spaces around a key and its value are trimmed, so "  Port = 2200 " reads as 2200.
    f.Parse("[Setting]\n  Port = 2200 \nname=Радио\n[Другое]\nключ=1\n");
    EXPECT_EQ(f.ReadInteger("setting", "PORT", 0), 2200);
    EXPECT_EQ(f.ReadString("SETTING", "Name", ""), "Радио");
    // Case folding must cover Cyrillic, since ДРУГОЕ and КЛЮЧ find the lower-case Другое and ключ.
    EXPECT_EQ(f.ReadInteger("ДРУГОЕ", "КЛЮЧ", 0), 1);
    EXPECT_FALSE(f.ReadValue("Setting", "Missing").has_value());
    EXPECT_FALSE(f.ReadValue("Missing", "Port").has_value());
}

TEST(TProfileFile, NumbersAndBooleans) {
    TProfileFile f;
    f.Parse(
        "[s]\nint=-12\nplus=+7\nbad=12a\nempty=\nhuge=99999999999\n"
        "flag=5\noff=0\ndot=1.5\ncomma=2,25\nword=abc\nnan=nan\n");
    EXPECT_EQ(f.ReadInteger("s", "int", 0), -12);
    EXPECT_EQ(f.ReadInteger("s", "plus", 0), 7);
    // Trailing letters, an empty value and 99999999999, too large to read, all give the default 42
    // rather than a partial number.
    EXPECT_EQ(f.ReadInteger("s", "bad", 42), 42);
    EXPECT_EQ(f.ReadInteger("s", "empty", 42), 42);
    EXPECT_EQ(f.ReadInteger("s", "huge", 42), 42);
    // Any nonzero integer reads as true, as 5 does here.
    EXPECT_TRUE(f.ReadBool("s", "flag", false));
    EXPECT_FALSE(f.ReadBool("s", "off", true));
    EXPECT_TRUE(f.ReadBool("s", "missing", true));
    EXPECT_DOUBLE_EQ(f.ReadFloat("s", "dot", 0), 1.5);
    // A comma is accepted as the decimal separator, so 2,25 reads as 2.25.
    EXPECT_DOUBLE_EQ(f.ReadFloat("s", "comma", 0), 2.25);
    EXPECT_DOUBLE_EQ(f.ReadFloat("s", "word", 9), 9);
    // nan is refused like a word, so the default 9 comes back.
    EXPECT_DOUBLE_EQ(f.ReadFloat("s", "nan", 9), 9);
    EXPECT_DOUBLE_EQ(f.ReadFloat("s", "empty", 9), 9);
}

TEST(TProfileFile, WritesInPlaceKeepingEveryOtherLine) {
    TProfileFile f;
    f.Parse("; comment\n[a]\nx=1\nunknown=keep\n\n[b]\ny=2\n");
    f.WriteInteger("A", "X", 5);     // replaced where it stands
    f.WriteString("a", "z", "new");  // added at the end of its section
    f.WriteFloat("c", "f", 0.1);     // a new section at the end
    // The replaced key takes the caller's spelling X. The new key z goes before the blank line
    // that closes section a, and the new section [c] gets a blank line before it.
    EXPECT_EQ(f.Text(), "; comment\n[a]\nX=5\nunknown=keep\nz=new\n\n[b]\ny=2\n\n[c]\nf=0.1\n");
}

TEST(TProfileFile, EraseSectionRemovesEveryCopy) {
    TProfileFile f;
    f.Parse("[p]\nFile1=a\n[q]\nk=v\n[P]\nFile2=b\n");
    f.EraseSection("p");
    // p and P name the same section, so both copies go together with their keys, and the [q]
    // between them stays.
    EXPECT_EQ(f.Text(), "[q]\nk=v\n");
}

TEST(TProfileFile, KeepsByteOrderMarkAndLineEndings) {
    TProfileFile f;
    f.Parse("\xEF\xBB\xBF[s]\r\nk=v\r\n");
    EXPECT_EQ(f.ReadString("s", "k", ""), "v");
    f.WriteString("s", "k", "w");
    // The changed line keeps its CRLF and the BOM stays in front.
    EXPECT_EQ(f.Text(), "\xEF\xBB\xBF[s]\r\nk=w\r\n");
}

TEST(TProfileFile, LoadAndSave) {
    test::TempDir dir;
    const std::string path = dir.Path("a.ini");
    TProfileFile f;
    EXPECT_FALSE(f.Load(path).has_value());  // missing: empty, no error
    f.WriteString("s", "k", "v");
    ASSERT_FALSE(f.Save(path).has_value());
    TProfileFile g;
    ASSERT_FALSE(g.Load(path).has_value());
    EXPECT_EQ(g.ReadString("s", "k", ""), "v");
    // No leftover a.ini.tmp may remain beside the saved file.
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

    // Loading a folder path fails with an error text that contains "Cannot read".
    const auto folderError = g.Load(dir.Path(""));
    ASSERT_TRUE(folderError.has_value());
    EXPECT_NE(folderError->find("Cannot read"), std::string::npos);
    // Save does not create missing folders; it returns an error instead.
    EXPECT_TRUE(f.Save(dir.Path("no/such/folder/a.ini")).has_value());
}

}  // namespace
}  // namespace brivanta::common
