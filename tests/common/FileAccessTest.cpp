// Who may read a file, judged from owners and modes, and the fix offered.

#include "common/FileAccess.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "TempDir.h"
#include "common/TlsCertificate.h"
#include "common/TlsContext.h"

namespace brivanta::common {
namespace {

// An account that owns none of the test's files and is in none of their groups.
TUserAccount Stranger() {
    // High ids chosen so that they match neither the test files' owner nor their group. Its name
    // also appears in the expected fix texts.
    return TUserAccount{"radio", 64999, 64998, {64998}, "radio"};
}

// A temporary folder others may enter, as /etc is.
struct OpenFolder : test::TempDir {
    // 0755 on the root lets every account pass through the folder, so only the file's own mode
    // decides the outcome.
    OpenFolder() { EXPECT_EQ(chmod(Root().c_str(), 0755), 0); }
};

TEST(FileAccess, AUserIsJudgedByOwnerGroupAndOthersAsTheKernelWould) {
    OpenFolder dir;
    const std::string file = dir.Path("server.key");
    test::WriteFileText(file, "key\n");
    // As root the file goes to ids of no one, since root itself reads anything.
    const uid_t owner = geteuid() == 0 ? 64990 : geteuid();
    const gid_t group = geteuid() == 0 ? 64991 : getegid();
    ASSERT_EQ(chown(file.c_str(), owner, group), 0);
    // Each case sets the file's mode, then asks whether the user can read it. The owner with 0040
    // is denied even though the group may read, since only the owner bits count for the owner. The
    // stranger with 0600 is offered a group change and 0640, and a member of the file's group is
    // offered g+r.
    struct Case {
        const char* name;
        TUserAccount user;
        mode_t mode;
        bool readable;
        std::string fix;
    } cases[] = {
        {"a stranger, others may read", Stranger(), 0644, true, ""},
        {"a stranger, owner only", Stranger(), 0600, false,
         "chgrp radio " + file + " && chmod 0640 " + file},
        {"the owner without read", TUserAccount{"me", owner, 64998, {64998}, "mine"}, 0040, false,
         "chmod u+r " + file},
        {"a member of the file's group", TUserAccount{"member", 64999, 64998, {64998, group}, "x"},
         0600, false, "chmod g+r " + file},
        {"a member, group may read", TUserAccount{"member", 64999, 64998, {64998, group}, "x"},
         0640, true, ""},
        {"root reads anything", TUserAccount{"root", 0, 0, {0}, "root"}, 0000, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
        const auto denial = ReadDenialFor(c.user, file);
        // An empty result means the file is readable.
        EXPECT_EQ(!denial, c.readable);
        if (denial) {
            EXPECT_EQ(denial->reason, "permission denied");
            EXPECT_EQ(denial->fix, c.fix);
        }
    }
}

// The keys folder is 0700 and owned by the test's user, so the stranger cannot pass through it.
// The denial names the folder, and the fix offers group search permission. After 0711 others may
// pass, and the file is readable. A missing file gets no fix, and a missing parent folder is named
// as such.
TEST(FileAccess, AFolderClosedOnTheWayOrAMissingFileIsNamed) {
    OpenFolder dir;
    const std::string folder = dir.Path("keys");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    test::WriteFileText(folder + "/server.key", "key\n");
    ASSERT_EQ(chmod((folder + "/server.key").c_str(), 0644), 0);

    auto denial = ReadDenialFor(Stranger(), folder + "/server.key");
    ASSERT_TRUE(denial);
    EXPECT_EQ(denial->reason, "the folder " + folder + " is closed to it");
    EXPECT_EQ(denial->fix, "chgrp radio " + folder + " && chmod g+x " + folder);

    ASSERT_EQ(chmod(folder.c_str(), 0711), 0);
    EXPECT_FALSE(ReadDenialFor(Stranger(), folder + "/server.key"));

    denial = ReadDenialFor(Stranger(), folder + "/missing.key");
    ASSERT_TRUE(denial);
    EXPECT_EQ(denial->reason, "it does not exist");
    EXPECT_EQ(denial->fix, "");
    denial = ReadDenialFor(Stranger(), dir.Path("gone/server.key"));
    ASSERT_TRUE(denial);
    EXPECT_EQ(denial->reason, "the folder " + dir.Path("gone") + " does not exist");
}

// A readable file gives empty text. A missing one names the effective user, followed by the reason
// in parentheses.
TEST(FileAccess, AFileThisProcessCannotOpenIsToldWithItsUser) {
    test::TempDir dir;
    const std::string readable = dir.Path("readable.pem");
    test::WriteFileText(readable, "x\n");
    EXPECT_EQ(UnreadableFileText(readable), "");
    const std::string self = EffectiveUserAccount().name;
    EXPECT_EQ(UnreadableFileText(dir.Path("missing.pem")),
              "user " + self + " cannot read it (it does not exist)");
}

// The TLS lines keep their start and add who cannot read which file.
TEST(FileAccess, TheTlsLinesOfAFileNotThereSayTheUser) {
    // Makes a real self-signed certificate and key, so each failure below comes from the missing
    // file alone.
    test::TempDir dir;
    TlsFingerprint fingerprint{};
    std::string error;
    ASSERT_TRUE(MakeSelfSignedCertificate(dir.Path("a.crt"), dir.Path("a.key"), {"radio.example"},
                                          1, fingerprint, error))
        << error;
    const std::string missing = dir.Path("missing.pem");
    const std::string self = "; user " + EffectiveUserAccount().name + " cannot read it";
    EXPECT_FALSE(TTlsContext::ForServer(dir.Path("a.crt"), missing, error));
    EXPECT_EQ(error,
              "Cannot use the key " + missing + ": unreadable" + self + " (it does not exist)");
    EXPECT_FALSE(TTlsContext::ForServer(missing, dir.Path("a.key"), error));
    // Each loader keeps its own opening and appends "; user … cannot read it (it does not exist)".
    // The fingerprint reader puts the system's error text before that suffix.
    EXPECT_EQ(error, "Cannot use the certificate " + missing + ": unreadable" + self +
                         " (it does not exist)");
    EXPECT_FALSE(TTlsContext::ForClient({missing, std::nullopt}, error));
    EXPECT_EQ(error, "Cannot read the CA file " + missing + ": unreadable" + self +
                         " (it does not exist)");
    EXPECT_FALSE(ReadCertificateFingerprint(missing, fingerprint, error));
    EXPECT_EQ(error, "Cannot read " + missing + ": No such file or directory" + self +
                         " (it does not exist)");
}

}  // namespace
}  // namespace brivanta::common
