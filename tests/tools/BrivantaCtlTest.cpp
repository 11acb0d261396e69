// brivanta-ctl end to end: the real program against scripted programs on the
// link, in a runtime folder of the test's own.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProgram.h"
#include "ProgramAnswer.h"
#include "ScriptedProgram.h"
#include "ServiceUser.h"
#include "ShellOutput.h"
#include "TempDir.h"
#include "Version.h"
#include "server/settings/ServerSetting.h"

namespace brivanta::link {
namespace {

using test::ScriptedProgram;
using test::WaitFor;

struct Ctl : test::ChildProgram {
    explicit Ctl(const std::vector<std::string>& args) : ChildProgram(BRIVANTA_CTL_BINARY, args) {}
};

struct CtlFixture : ::testing::Test {
    test::TempDir temp;

    // XDG_RUNTIME_DIR points at this test's own temporary root, so brivanta-ctl and the scripted
    // programs meet in a runtime folder no other test or real service shares.
    void SetUp() override {
        // Before any thread starts: the child programs inherit it.
        setenv("XDG_RUNTIME_DIR", temp.Root().c_str(), 1);
    }

    // Options for a scripted server in the shared runtime folder; the defaults give ID 7 and
    // interactive mode, which is what the subcommand tests address as "server 7".
    ScriptedProgram::Options Server(bool interactive = true, int32_t number = 7) {
        ScriptedProgram::Options options;
        // The "brivanta" folder under the temporary root is the one list names when it finds
        // nothing, and the one a test opens to others with chmod 0777.
        options.folder = temp.Path("brivanta");
        options.interactive = interactive;
        options.number = number;
        return options;
    }
    // Starts from the server's options so folder, interactive and number stay in step, then turns
    // it into a client with ID 5 that list reports with the settings path below.
    ScriptedProgram::Options Client(bool interactive = true, int32_t number = 5) {
        ScriptedProgram::Options options = Server(interactive, number);
        options.programName = "BrivantaClient";
        options.kind = TProgramKind::Client;
        options.settingsFile = "/home/radio/BrivantaClient.ini";
        return options;
    }

    // Runs brivanta-ctl to its end: exit code and output lines.
    static std::pair<int, std::vector<std::string>> Run(const std::vector<std::string>& args) {
        // The constructor starts the program; Wait returns its exit code, and Lines is read only
        // after it has ended.
        Ctl ctl(args);
        const int code = ctl.Wait();
        return {code, ctl.Lines()};
    }
};

// --version must give exactly one line, "brivanta-ctl " followed by kVersionText, and the two help
// requests must name --version and say the scrambling is not encryption, all without a runtime
// folder or running program.
TEST(BrivantaCtl, VersionAndScrambleHelpAnswerOnTheirOwn) {
    const std::string version = std::string("brivanta-ctl ") + kVersionText + "\n";
    test::ExpectAnswers(
        BRIVANTA_CTL_BINARY,
        {
            {{"--version"}, version, "", version},
            {{"--help"}, "brivanta-ctl: ", "--version", ""},
            {{"scramble", "--help"}, "usage: brivanta-ctl scramble\n", "not encryption", ""},
        });
}

// What the settings reader makes of a stored password line.
std::string ReadBackPassword(const std::string& stored) {
    // The same stored value goes under Password, ExtPass and the Icecast Password, so one call
    // also checks that all three keys are read back the same way.
    test::TempDir dir;
    test::WriteFileText(dir.Path("s.ini"), "[setting]\nPassword=" + stored + "\nExtPass=" + stored +
                                               "\n[Icecast]\nPassword=" + stored + "\n");
    server::TSetting settings;
    bool author = false;
    // author is needed by the call's signature only; its value is never checked.
    const auto status = server::ReadSettings(dir.Path("s.ini"), settings, author);
    EXPECT_TRUE(status.ok) << status.error;
    EXPECT_EQ(settings.ExtPass, settings.Password);
    EXPECT_EQ(settings.Icecast.Password, settings.Password);
    return settings.Password;
}

// Each typed input is fed to "scramble" on standard input; the one printed line must be accepted
// by the settings reader and turned back into the password, showing both sides agree.
TEST(BrivantaCtl, ScrambleGivesWhatTheSettingsReaderTurnsBackIntoThePassword) {
    struct Case {
        std::string typed;
        std::string password;
    } cases[] = {
        {"abc\n", "abc"},
        {"abc\r\n", "abc"},
        {"abc", "abc"},  // no line end at all
        {"\n", ""},
        {"", ""},
        {"Пароль ünï €\n", "Пароль ünï €"},
        {" spaced = ;#[x] \n", " spaced = ;#[x] "},
        {"first\nsecond\n", "first"},
    };
    for (const Case& c : cases) {
        test::ChildProgram ctl(BRIVANTA_CTL_BINARY, {"scramble"}, c.typed);
        EXPECT_EQ(ctl.Wait(), 0) << c.password;
        ASSERT_EQ(ctl.Lines().size(), 1u) << ctl.Text();
        const std::string stored = ctl.Lines()[0];
        // Only the digits 0 to 9 and uppercase A to F may appear, so nothing in the stored line
        // can clash with the settings file's syntax.
        EXPECT_EQ(stored.find_first_not_of("0123456789ABCDEF"), std::string::npos) << stored;
        // Two characters per password byte: "abc" becomes a 6-character line.
        EXPECT_EQ(stored.size(), 2 * c.password.size()) << stored;
        EXPECT_EQ(ReadBackPassword(stored), c.password) << stored;
    }
}

// Reads the whole file as bytes; a missing file leaves the stream unopened, nothing is inserted
// and an empty string comes back, which the tests rely on to tell "removed" from "unchanged".
std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// openssl's fingerprint of a certificate file as the clients' settings line:
// "sha256 Fingerprint=AB:..." becomes "ServerFingerprint=AB:...".
std::string OpensslFingerprintLine(const std::string& certificate) {
    std::string printed =
        test::ShellOutput("openssl x509 -noout -fingerprint -sha256 -in '" + certificate + "'");
    const size_t equals = printed.find('=');
    if (equals == std::string::npos) {
        // With no "=" the returned text starts "openssl printed:" and can never equal a
        // fingerprint line, so a failed openssl call shows up in the mismatch message instead of
        // passing.
        return "openssl printed: " + printed;
    }
    // Trailing newlines go before the cut so the result compares equal to a line from Lines().
    while (!printed.empty() && printed.back() == '\n') {
        printed.pop_back();
    }
    return "ServerFingerprint=" + printed.substr(equals + 1);
}

// One make-certificate run is checked from every side with openssl: the printed fingerprint, key
// mode and validity, that key and certificate match, the names, the lifetime, the fingerprint
// subcommand and the files left behind.
TEST(BrivantaCtl, MakeCertificateWritesAPrivateKeyAndPrintsOpensslsFingerprint) {
    test::TempDir dir;
    const std::string certificate = dir.Path("server.crt");
    const std::string key = dir.Path("server.key");
    test::ChildProgram make(BRIVANTA_CTL_BINARY,
                            {"make-certificate", "--out", dir.Root().string(), "--days", "30",
                             "radio.example.org", "192.0.2.7", "::1"});
    ASSERT_EQ(make.Wait(), 0) << make.Text();
    ASSERT_FALSE(make.Lines().empty());
    // The fingerprint line is the last one printed; any earlier lines are not checked here.
    const std::string line = make.Lines().back();
    EXPECT_EQ(line, OpensslFingerprintLine(certificate));
    // SHA-256 gives 32 bytes, each printed as two hex digits followed by a colon, except the last:
    // 32 * 3 - 1 = 95 characters after "ServerFingerprint=".
    EXPECT_EQ(line.size(), std::string("ServerFingerprint=").size() + 32 * 3 - 1) << line;

    struct stat keyStat {};
    ASSERT_EQ(stat(key.c_str(), &keyStat), 0);
    // Only the permission bits are compared; the key must be readable and writable by its owner
    // and by no one else.
    EXPECT_EQ(keyStat.st_mode & 0777, 0600u);
    // openssl pkey printing nothing, with stderr joined in, means the key file parses as a private
    // key.
    EXPECT_EQ(test::ShellOutput("openssl pkey -noout -in '" + key + "' 2>&1"), "");
    // The key belongs to the certificate: both hold the same public key.
    EXPECT_EQ(test::ShellOutput("openssl pkey -pubout -in '" + key + "'"),
              test::ShellOutput("openssl x509 -noout -pubkey -in '" + certificate + "'"));
    const std::string names = test::ShellOutput(
        "openssl x509 -noout -subject -ext subjectAltName -in '" + certificate + "'");
    // A name given as text becomes both CN and a DNS name; the IPv6 "::1" is expected in openssl's
    // spelled-out form.
    for (const char* expected : {"CN = radio.example.org", "DNS:radio.example.org",
                                 "IP Address:192.0.2.7", "IP Address:0:0:0:0:0:0:0:1"}) {
        EXPECT_NE(names.find(expected), std::string::npos) << expected << " in\n" << names;
    }
    // --days 30 is bracketed: still valid 29 days from now, expired 31 days from now.
    EXPECT_NE(test::ShellOutput("openssl x509 -noout -checkend " + std::to_string(29 * 86400) +
                                " -in '" + certificate + "'")
                  .find("will not expire"),
              std::string::npos);
    EXPECT_NE(test::ShellOutput("openssl x509 -noout -checkend " + std::to_string(31 * 86400) +
                                " -in '" + certificate + "'")
                  .find("will expire"),
              std::string::npos);

    // The fingerprint subcommand read back from the file must print exactly the line
    // make-certificate printed, and nothing else.
    test::ChildProgram fingerprint(BRIVANTA_CTL_BINARY, {"fingerprint", certificate});
    EXPECT_EQ(fingerprint.Wait(), 0);
    EXPECT_EQ(fingerprint.Lines(), std::vector<std::string>{line});
    // Nothing but the two files is left in the folder.
    size_t files = 0;
    // Only the count is needed; any leftover temporary file such as server.key.new-<pid> would
    // raise it above 2.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.Root())) {
        ++files;
    }
    EXPECT_EQ(files, 2u);
}

// A second make-certificate refuses while either output file exists, leaving both untouched; only
// --force replaces them.
TEST(BrivantaCtl, MakeCertificateKeepsExistingFilesUnlessForced) {
    test::TempDir dir;
    const std::string folder = dir.Root().string();
    const std::string certificate = dir.Path("server.crt");
    const std::string key = dir.Path("server.key");
    test::ChildProgram first(BRIVANTA_CTL_BINARY,
                             {"make-certificate", "--out", folder, "a.example"});
    ASSERT_EQ(first.Wait(), 0) << first.Text();
    // The first run's fingerprint and both file contents are kept so the refusals below can be
    // checked as leaving everything unchanged.
    const std::string firstLine = first.Lines().back();
    const std::string firstCertificate = FileText(certificate);
    const std::string firstKey = FileText(key);

    // Either file alone is enough to refuse: a lone key may be the one in use.
    for (const bool keyOnly : {false, true}) {
        // Order matters: the first pass keeps both files, the second removes the certificate
        // first, so the key is the only file left when it runs.
        SCOPED_TRACE(keyOnly ? "key only" : "both");
        if (keyOnly) {
            ASSERT_EQ(std::remove(certificate.c_str()), 0);
        }
        test::ChildProgram again(BRIVANTA_CTL_BINARY,
                                 {"make-certificate", "--out", folder, "b.example"});
        // Refusing to overwrite exits 1 with a single line that points at --force.
        EXPECT_EQ(again.Wait(), 1);
        ASSERT_EQ(again.Lines().size(), 1u) << again.Text();
        EXPECT_NE(again.Lines()[0].find("--force"), std::string::npos) << again.Lines()[0];
        EXPECT_EQ(FileText(key), firstKey);
        // In the key-only pass the certificate stays missing, which FileText reports as an empty
        // string.
        EXPECT_EQ(FileText(certificate), keyOnly ? "" : firstCertificate);
    }

    test::ChildProgram forced(BRIVANTA_CTL_BINARY,
                              {"make-certificate", "--force", "--out", folder, "b.example"});
    ASSERT_EQ(forced.Wait(), 0) << forced.Text();
    // A forced run makes a new key pair, so its fingerprint must differ from the first one and
    // match the new certificate file.
    EXPECT_NE(forced.Lines().back(), firstLine);
    EXPECT_EQ(forced.Lines().back(), OpensslFingerprintLine(certificate));
    EXPECT_NE(FileText(key), firstKey);
    struct stat keyStat {};
    ASSERT_EQ(stat(key.c_str(), &keyStat), 0);
    // The replaced key must still end with mode 0600.
    EXPECT_EQ(keyStat.st_mode & 0777, 0600u);
}

// Every bad argument or unreadable file exits 2 with exactly one line, and none of the cases may
// create server.crt or server.key in the folder.
TEST(BrivantaCtl, BadCertificateArgumentsAndFilesExitTwoAndWriteNothing) {
    test::TempDir dir;
    const std::string folder = dir.Root().string();
    // A PEM header with a body that is no certificate, used both as a bad --out folder and as a
    // bad fingerprint input.
    test::WriteFileText(dir.Path("not-a-certificate.pem"), "-----BEGIN CERTIFICATE-----\nzz\n");
    const std::vector<std::vector<std::string>> cases = {
        {"make-certificate"},
        {"make-certificate", "--out", folder},                          // no name
        {"make-certificate", "--out", folder, "a.example,IP:1.2.3.4"},  // a name that adds names
        {"make-certificate", "--out", folder, "a example"},
        {"make-certificate", "--out", folder, ""},
        {"make-certificate", "--out", folder, "--days", "0", "a.example"},
        {"make-certificate", "--out", folder, "--days", "36501", "a.example"},
        {"make-certificate", "--out", folder, "--days", "x", "a.example"},
        {"make-certificate", "--out", folder, "--colour", "a.example"},
        {"make-certificate", "a.example", "--out"},
        {"make-certificate", "--out", folder, "a.example", "--owner"},
        {"make-certificate", "--out", folder, "--owner", "", "a.example"},
        {"make-certificate", "--out", folder, "--owner", "no-such-user-here", "a.example"},
        {"make-certificate", "--out", dir.Path("missing"), "a.example"},
        {"make-certificate", "--out", dir.Path("not-a-certificate.pem"), "a.example"},
        {"fingerprint"},
        {"fingerprint", dir.Path("missing.crt")},
        {"fingerprint", dir.Path("not-a-certificate.pem")},
        {"fingerprint", dir.Path("a.crt"), dir.Path("b.crt")},
    };
    // Arguments are joined with spaces into a trace, so a failing case shows which command it was.
    for (const auto& args : cases) {
        std::string joined;
        for (const auto& arg : args) {
            joined += arg + " ";
        }
        SCOPED_TRACE(joined);
        test::ChildProgram ctl(BRIVANTA_CTL_BINARY, args);
        EXPECT_EQ(ctl.Wait(), 2);
        EXPECT_EQ(ctl.Lines().size(), 1u) << ctl.Text();
    }
    // Checked after all cases: any one of them writing into the folder would leave these files
    // behind.
    EXPECT_FALSE(std::filesystem::exists(dir.Path("server.crt")));
    EXPECT_FALSE(std::filesystem::exists(dir.Path("server.key")));
}
// The folder a key goes into, prepared by someone else. A planted name is
// put where the key's temporary file would be named after the process
// (server.key.new-<pid>): the shell plants it under its own pid and then
// becomes brivanta-ctl. A folder others can write is refused outright, so
// nothing of the key is written where they could reach it.
TEST(BrivantaCtl, MakeCertificateWritesItsKeyOnlyWhereNoOneElseCanReachIt) {
    // plant is shell text run in the folder before brivanta-ctl starts; refused tells whether the
    // program must turn the folder down.
    struct Case {
        const char* name;
        mode_t folderMode;
        bool foreignFolder;  // the folder belongs to another user
        const char* plant;   // shell lines run in the folder before the program
        bool refused;
    };
    const Case cases[] = {
        {"symlink at the temporary name", 0700, false, "ln -s \"$VICTIM\" server.key.new-$$",
         false},
        {"another user's file at the temporary name", 0700, false,
         "touch server.key.new-$$ && chown nobody server.key.new-$$ && chmod 666 "
         "server.key.new-$$",
         false},
        {"world-writable folder", 0777, false, "ln -s \"$VICTIM\" server.key.new-$$", true},
        {"group-writable folder", 0770, false, "", true},
        {"sticky folder open to all, like /tmp", 01777, false, "", true},
        {"folder of another user", 0755, true, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const std::string folder = dir.Path("keys");
        const std::string victim = dir.Path("victim.txt");
        // The folder starts private to this user; its case mode is set only after any change of
        // owner.
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        test::WriteFileText(victim, "precious\n");
        // $1 is the folder and $2 the program, since "sh" fills $0; exec keeps the shell's pid, so
        // server.key.new-$$ is exactly the temporary name brivanta-ctl will pick.
        const std::string script = "cd \"$1\" && " + std::string(c.plant) +
                                   (*c.plant ? " && " : "") +
                                   "exec \"$2\" make-certificate --out \"$1\" radio.example.org";
        // VICTIM is set in this process's environment so the child shell can expand it in the
        // symlink line.
        ASSERT_EQ(setenv("VICTIM", victim.c_str(), 1), 0);
        if (c.foreignFolder) {
            ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
        }
        ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
        test::ChildProgram make("/bin/sh", {"-c", script, "sh", folder, BRIVANTA_CTL_BINARY});
        const int code = make.Wait();
        // In every case the victim file must keep its content, so no write followed the planted
        // symlink.
        EXPECT_EQ(FileText(victim), "precious\n");
        struct stat keyStat {};
        // lstat rather than stat: a symlink left at server.key would not count as a regular file.
        const bool keyWritten = lstat((folder + "/server.key").c_str(), &keyStat) == 0;
        if (c.refused) {
            EXPECT_EQ(code, 1) << make.Text();
            ASSERT_EQ(make.Lines().size(), 1u) << make.Text();
            // A refusal exits 1 with one line that names the folder, and neither the key nor the
            // certificate may appear.
            EXPECT_NE(make.Lines()[0].find(folder), std::string::npos) << make.Lines()[0];
            EXPECT_FALSE(keyWritten);
            EXPECT_FALSE(std::filesystem::exists(folder + "/server.crt"));
            continue;
        }
        EXPECT_EQ(code, 0) << make.Text();
        ASSERT_TRUE(keyWritten);
        // Accepted cases must end with a regular key file of this user's with mode 0600 that
        // matches the certificate, whatever was planted at the temporary name.
        EXPECT_TRUE(S_ISREG(keyStat.st_mode));
        EXPECT_EQ(keyStat.st_uid, geteuid());
        EXPECT_EQ(keyStat.st_mode & 0777, 0600u);
        EXPECT_EQ(test::ShellOutput("openssl pkey -pubout -in '" + folder + "/server.key'"),
                  test::ShellOutput("openssl x509 -noout -pubkey -in '" + folder + "/server.crt'"));
    }
    // VICTIM is cleared so later tests start their children without it.
    unsetenv("VICTIM");
}

// The files' owner and mode after a make-certificate into a folder of root's.
struct MadeFiles {
    uid_t certificateOwner = 0;
    uid_t keyOwner = 0;
    mode_t keyMode = 0;
};
// EXPECT rather than ASSERT: a missing file fails the test but leaves zeros in the result, and the
// checks after the call still run.
MadeFiles StatMade(const std::string& folder) {
    struct stat certificate {};
    struct stat key {};
    EXPECT_EQ(stat((folder + "/server.crt").c_str(), &certificate), 0);
    EXPECT_EQ(stat((folder + "/server.key").c_str(), &key), 0);
    return {certificate.st_uid, key.st_uid, key.st_mode & 0777};
}

// Run as root, the key goes to the user who must read it: the one named,
// or else the packages' service user, so that the service can start.
TEST(BrivantaCtl, MakeCertificateGivesItsFilesToTheOwnerOrTheServiceUser) {
    // Changing a file's owner to another user needs root, so the test is skipped otherwise.
    if (geteuid() != 0) {
        GTEST_SKIP() << "giving files to another user needs root";
    }
    test::TempDir dir;
    const std::string folder = dir.Root().string();
    // The folder is made readable by all but writable only by root.
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);  // as /etc/brivanta is to its service
    test::ChildProgram named(BRIVANTA_CTL_BINARY, {"make-certificate", "--out", folder, "--owner",
                                                   "nobody", "radio.example.org"});
    ASSERT_EQ(named.Wait(), 0) << named.Text();
    MadeFiles made = StatMade(folder);
    EXPECT_EQ(made.certificateOwner, 65534u);
    EXPECT_EQ(made.keyOwner, 65534u);
    EXPECT_EQ(made.keyMode, 0600u);
    // The output has to say that only nobody can read the key.
    EXPECT_NE(named.Text().find("owner only: nobody"), std::string::npos) << named.Text();
    // Run as uid and gid 65534 without extra groups, openssl must parse the key, and the shell
    // prints its exit status as "0\n".
    EXPECT_EQ(test::ShellOutput("setpriv --reuid=65534 --regid=65534 --clear-groups openssl pkey "
                                "-noout -in '" +
                                folder + "/server.key' 2>&1; echo $?"),
              "0\n");

    // With no --owner, the program is run through unshare with arguments that ServiceUserNamespace
    // builds, and the files must go to its kUid.
    const test::ServiceUserNamespace service;
    test::ChildProgram unnamed(
        "/usr/bin/unshare",
        service.Arguments(BRIVANTA_CTL_BINARY,
                          {"make-certificate", "--force", "--out", folder, "radio.example.org"}));
    ASSERT_EQ(unnamed.Wait(), 0) << unnamed.Text();
    made = StatMade(folder);
    EXPECT_EQ(made.certificateOwner, test::ServiceUserNamespace::kUid);
    EXPECT_EQ(made.keyOwner, test::ServiceUserNamespace::kUid);
    EXPECT_EQ(made.keyMode, 0600u);

    // Naming root as owner gives the key back to uid 0, still with mode 0600.
    test::ChildProgram own(BRIVANTA_CTL_BINARY, {"make-certificate", "--force", "--out", folder,
                                                 "--owner", "root", "radio.example.org"});
    ASSERT_EQ(own.Wait(), 0) << own.Text();
    made = StatMade(folder);
    EXPECT_EQ(made.keyOwner, 0u);
    EXPECT_EQ(made.keyMode, 0600u);
}

// A made certificate is trusted for its own names only: it is no CA, so a
// certificate for another name signed with its key does not pass a check
// that trusts server.crt as its CA file, while server.crt itself does.
TEST(BrivantaCtl, AMadeCertificateCannotVouchForAnotherName) {
    test::TempDir dir;
    const std::string folder = dir.Root().string();
    test::ChildProgram make(BRIVANTA_CTL_BINARY,
                            {"make-certificate", "--out", folder, "radio.example.org"});
    ASSERT_EQ(make.Wait(), 0) << make.Text();
    const std::string certificate = dir.Path("server.crt");
    const std::string text =
        test::ShellOutput("openssl x509 -noout -text -in '" + certificate + "'");
    // The certificate text must show it is no CA, has no certificate-signing usage, and keeps
    // digital signature so it can still serve TLS.
    EXPECT_NE(text.find("CA:FALSE"), std::string::npos) << text;
    EXPECT_EQ(text.find("Certificate Sign"), std::string::npos) << text;
    EXPECT_NE(text.find("Digital Signature"), std::string::npos) << text;

    const std::string in = "cd '" + folder + "' && ";
    // A second key and request for other.example are made, and openssl signs it with server.key
    // using server.crt as the issuer; only the existence of other.crt is checked, not how openssl
    // ran.
    test::ShellOutput(
        in +
        "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
        "-keyout other.key -subj /CN=other.example -addext "
        "subjectAltName=DNS:other.example -out other.csr 2>/dev/null && "
        "openssl x509 -req -in other.csr -CA server.crt -CAkey server.key -set_serial 2 "
        "-days 1 -copy_extensions copy -out other.crt 2>/dev/null");
    ASSERT_TRUE(std::filesystem::exists(dir.Path("other.crt")));
    // Trusting server.crt as the CA file, the certificate for other.example must fail verification
    // with exit status 2.
    EXPECT_EQ(
        test::ShellOutput(in + "openssl verify -CAfile server.crt -verify_hostname other.example "
                               "other.crt >/dev/null 2>&1; echo $?"),
        "2\n");
    // server.crt itself still verifies for its own name against itself.
    EXPECT_EQ(test::ShellOutput(in + "openssl verify -CAfile server.crt -verify_hostname "
                                     "radio.example.org server.crt 2>&1"),
              "server.crt: OK\n");
}

// The client is started first and is not interactive, so it has no ID; list still puts the server
// first.
TEST_F(CtlFixture, ListShowsEveryProgramWithItsIdOrADash) {
    ScriptedProgram client(Client(false, 3));
    ScriptedProgram server(Server());
    // Both scripted programs run inside this test process, so list reports this process's pid for
    // each.
    const std::string pid = std::to_string(getpid());
    const auto [code, lines] = Run({"list"});
    EXPECT_EQ(code, 0);
    // Each line is program, ID or "-", pid and settings path, separated by tabs.
    EXPECT_EQ(lines,
              (std::vector<std::string>{"server\t7\t" + pid + "\t/etc/brivanta/BrivantaServer.ini",
                                        "client\t-\t" + pid + "\t/home/radio/BrivantaClient.ini"}));
}

// With nothing running, list still exits 0 and reports each place it looked: the test's own
// folder, which does not exist yet, and /run/brivanta.
TEST_F(CtlFixture, NothingRunningListsNothingAndAFolderOpenToOthersIsNotTrusted) {
    // Nothing on stdout; stderr says where list looked and why it found nothing.
    Ctl list({"list"});
    EXPECT_EQ(list.Wait(), 0);
    const std::string said = list.Text();
    EXPECT_NE(said.find(temp.Path("brivanta") + ": does not exist"), std::string::npos) << said;
    EXPECT_NE(said.find("/run/brivanta: "), std::string::npos) << said;
    EXPECT_NE(said.find("no running server or client found"), std::string::npos) << said;

    ScriptedProgram server(Server());
    // Once a server has made the runtime folder, opening it to everyone makes list and server
    // commands both exit 1 with a single line, without contacting anything.
    ASSERT_EQ(chmod(temp.Path("brivanta").c_str(), 0777), 0);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"list"}, {"server", "7", "run"}}) {
        const auto [code, lines] = Run(args);
        EXPECT_EQ(code, 1);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("closed to others"), std::string::npos) << lines[0];
    }
    // Nothing reached the server, so the refusal came before any message was sent.
    EXPECT_TRUE(server.Received().empty());
}

// Each case checks the last message the target program received, written as "command <code>
// <value>" or "data <type> <value> <bytes>".
TEST_F(CtlFixture, EachSubcommandReachesItsProgramAsItsCommandCode) {
    ScriptedProgram server(Server());
    ScriptedProgram client(Client());
    struct Case {
        std::vector<std::string> args;
        ScriptedProgram* program;
        std::string received;
    };
    const std::vector<Case> cases = {
        {{"server", "7", "run"}, &server, "command 0 0"},
        {{"server", "7", "stop"}, &server, "command 1 0"},
        {{"server", "7", "send", "3", "now playing"}, &server, "data 3 0 now playing"},
        {{"client", "5", "play"}, &client, "command 0 0"},
        {{"client", "5", "play", "--fade"}, &client, "command 0 2"},
        {{"client", "5", "stop"}, &client, "command 1 0"},
        {{"client", "5", "stop", "--fade"}, &client, "command 1 3"},
        {{"client", "5", "fade-in"}, &client, "command 2 0"},
        {{"client", "5", "fade-out"}, &client, "command 3 0"},
        {{"client", "5", "volume", "50"}, &client, "command 16 50"},
    };
    // Cases run against the same two programs in order, so only the newest received message is
    // checked.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[2]);
        const auto [code, lines] = Run(c.args);
        EXPECT_EQ(code, 0) << (lines.empty() ? "" : lines[0]);
        ASSERT_FALSE(c.program->Received().empty());
        EXPECT_EQ(c.program->Received().back(), c.received);
    }
}

TEST_F(CtlFixture, SendSucceedsOnlyWhenTheServerQueuedTheBlock) {
    const std::string file = temp.Path("block.bin");
    // Five bytes with two NULs in them, to show --file carries binary data unchanged.
    test::WriteFileText(file, std::string("a\0b\0c", 5));
    {
        ScriptedProgram server(Server());
        EXPECT_EQ(Run({"server", "7", "send", "254", "--file", file}).first, 0);
        EXPECT_EQ(server.Received().back(), "data 254 0 " + std::string("a\0b\0c", 5));
    }
    auto refusing = Server();
    // With dataResult 0 the scripted server does not accept the block, and send must report that
    // with exit 1 and one line saying so.
    refusing.dataResult = 0;
    ScriptedProgram server(refusing);
    const auto [code, lines] = Run({"server", "7", "send", "2", "text"});
    EXPECT_EQ(code, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("did not queue"), std::string::npos);
}

TEST_F(CtlFixture, SendPutsCodeAndValueInFrontAndRefusesBlocksNoClientCouldHandOnAsSent) {
    ScriptedProgram server(Server());
    // Writes a file of "size" bytes of 'z' and returns its path, for cases that test the size
    // limits.
    const auto fileOf = [&](size_t size) {
        const std::string path = temp.Path("block-" + std::to_string(size));
        test::WriteFileText(path, std::string(size, 'z'));
        return path;
    };
    const std::string nine = "Now playing: news at nine";
    struct Case {
        std::vector<std::string> send;  // after "server 7 send"
        std::string received;           // empty: refused with exit 2
    };
    // --code and --value go in front of the block as two 2-byte little-endian numbers: code 1 and
    // value 2 give bytes 01 00 02 00, and 32767 gives ff 7f.
    const std::vector<Case> cases = {
        {{"3", "--code", "1", "--value", "2", nine},
         "data 3 0 " + std::string("\x01\0\x02\0", 4) + nine},
        {{"3", "--value", "65535", "x"}, "data 3 0 " + std::string("\0\0\xff\xff", 4) + "x"},
        {{"3", "--code", "32767", "--file", fileOf(65531)},
         "data 3 0 " + std::string("\xff\x7f\0\0", 4) + std::string(65531, 'z')},
        {{"3", "--file", fileOf(65535)}, "data 3 0 " + std::string(65535, 'z')},
        {{"1", "xy"}, "data 1 0 xy"},
        {{"3", "--file", fileOf(65536)}, ""},  // more than a stream block holds
        {{"1", "--file", fileOf(70000)}, ""},
        {{"3", "--file", fileOf(16 * 1024 * 1024)}, ""},
        {{"3", "--code", "1", "--file", fileOf(65532)}, ""},
        {{"3", "xy"}, ""},  // shorter than its code and value
        {{"254", "abc"}, ""},
        {{"1", ""}, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"server", "7", "send"};
        args.insert(args.end(), c.send.begin(), c.send.end());
        // Every case has at least two arguments after "send"; the last one is cut to 60 characters
        // so 64 KiB blocks stay out of the trace.
        SCOPED_TRACE(c.send[0] + " " + c.send[1] + " " + c.send.back().substr(0, 60));
        // The count before the run shows whether this run added exactly one message or none.
        const size_t before = server.Received().size();
        const auto [code, lines] = Run(args);
        const auto received = server.Received();
        if (c.received.empty()) {
            EXPECT_EQ(code, 2);
            EXPECT_EQ(lines.size(), 1u);
            EXPECT_EQ(received.size(), before);
        } else {
            EXPECT_EQ(code, 0) << (lines.empty() ? "" : lines[0]);
            EXPECT_EQ(received.size(), before + 1);
            // Compared without printing: some blocks are 64 KiB.
            const std::string last = received.size() > before ? received.back() : "";
            EXPECT_TRUE(last == c.received)
                << "received " << last.size() << " bytes: " << last.substr(0, 40);
        }
    }
}

// The client is not interactive, so ID 3 is known but may not be controlled or watched; each case
// must exit 2 with one line.
TEST_F(CtlFixture, UnknownIdsProgramsNotInteractiveAndBadArgumentsExitTwoWithOneLine) {
    ScriptedProgram server(Server());
    ScriptedProgram client(Client(false, 3));
    const std::vector<std::vector<std::string>> cases = {
        {"server", "8", "run"},               // unknown ID
        {"client", "7", "play"},              // a server's ID, not a client's
        {"client", "3", "play"},              // not in interactive mode
        {"watch", "client", "3"},             // likewise
        {},                                   //
        {"bogus"},                            //
        {"list", "extra"},                    //
        {"server", "7"},                      //
        {"server", "x", "run"},               //
        {"server", "7", "jump"},              //
        {"server", "7", "send", "0", "a"},    // types are 1 to 254
        {"server", "7", "send", "255", "a"},  //
        {"server", "7", "send", "3", "--file", temp.Path("missing")},
        {"server", "7", "send", "1", "--code", "1", "text"},  // text goes whole
        {"server", "7", "send", "3", "--code", "32768", "text"},
        {"server", "7", "send", "3", "--value", "65536", "text"},
        {"server", "7", "send", "3", "--value", "-1", "text"},
        {"server", "7", "send", "3", "--code", "1"},  // no text
        {"server", "7", "send", "3", "--colour", "1", "text"},
        {"server", "7", "send", "3", "one", "two"},
        {"client", "5", "volume", "101"},   //
        {"client", "5", "play", "--slow"},  //
        {"watch"},                          //
        {"watch", "server", "7", "8"},      //
        {"watch", "server", "--pid", "0"},  //
        {"status", "--colour"},             //
        {"status", "bogus"},                //
        {"status", "server", "8"},          // unknown ID
    };
    for (const auto& args : cases) {
        std::string joined;
        for (const auto& arg : args) {
            joined += arg + " ";
        }
        SCOPED_TRACE(joined);
        const auto [code, lines] = Run(args);
        EXPECT_EQ(code, 2);
        EXPECT_EQ(lines.size(), 1u);
    }
    // None of the bad commands may reach either program.
    EXPECT_TRUE(server.Received().empty());
    EXPECT_TRUE(client.Received().empty());
}

// Help at every level exits 0 and prints the usage of that level; send has no usage of its own and
// shows the server's.
TEST_F(CtlFixture, EveryLevelTakesHelp) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--help"}, "usage: brivanta-ctl watch"},  // the whole program
        {{"list", "--help"}, "usage: brivanta-ctl list"},
        {{"server", "--help"}, "usage: brivanta-ctl server ID run|stop"},
        {{"server", "7", "send", "--help"}, "usage: brivanta-ctl server ID run|stop"},
        {{"client", "-h"}, "usage: brivanta-ctl client ID play"},
        {{"watch", "--help"}, "usage: brivanta-ctl watch"},
        {{"scramble", "-h"}, "usage: brivanta-ctl scramble"},
        {{"make-certificate", "--help"}, "usage: brivanta-ctl make-certificate"},
        {{"fingerprint", "-h"}, "usage: brivanta-ctl fingerprint"},
    };
    for (const auto& [args, expected] : cases) {
        SCOPED_TRACE(args[0]);
        Ctl ctl(args);
        EXPECT_EQ(ctl.Wait(), 0);
        EXPECT_NE(ctl.Text().find(expected), std::string::npos) << ctl.Text();
    }
}

TEST_F(CtlFixture, WatchPrintsEachArrivalUntilTheProgramLeaves) {
    // The client is held through a unique_ptr so it can be destroyed mid-test, which is what
    // should end the watch.
    auto client = std::make_unique<ScriptedProgram>(Client());
    Ctl watch({"watch", "client", "5"});
    // Waits until watch has joined the client; it must join under the class name brivanta-ctl.
    ASSERT_TRUE(WaitFor([&] { return client->Peers().size() == 1; }));
    EXPECT_EQ(client->Peers()[0].ClassName, "brivanta-ctl");
    // The loop callback sends, in order, a command, a text block, a binary block, a 4096-byte
    // block of type 0 and a leave notice on the control code.
    client->OnLoop([](TWinMSG& l) {
        const std::string text = "hello world";
        const uint8_t binary[] = {0, 1, 0xFF};
        const std::vector<uint8_t> audio(4096, 0);
        l.Broadcast(1024, 0, false);
        l.BroadcastData(5, 6, reinterpret_cast<const uint8_t*>(text.data()), text.size());
        l.BroadcastData(1, 2, binary, sizeof binary);
        l.BroadcastData(0, 0, audio.data(), audio.size());
        l.Broadcast(LINK_CONTROL, kLinkLeaveClosing, true);
        return 0;
    });
    // Each printed line begins with a time as seconds with three decimals, then the event.
    const std::string time = "^[0-9]+\\.[0-9]{3} ";
    // Text is printed as it stands, other bytes as "hex:" followed by their digits, and type 0
    // blocks only as "audio" and their size.
    for (const std::string line : {"command 1024 0$", "data 5 6 hello world$",
                                   "data 1 2 hex:0001ff$", "audio 4096$", "leave$"}) {
        EXPECT_TRUE(watch.WaitForLine(time + line)) << watch.Text();
    }
    // Destroying the client makes watch end on its own with exit 0, having printed exactly the
    // five lines above.
    client.reset();
    EXPECT_EQ(watch.Wait(), 0);
    EXPECT_EQ(watch.Lines().size(), 5u) << watch.Text();
}

// SIGINT must make watch leave the server's link before exiting 0, so the server's peer list goes
// back to empty.
TEST_F(CtlFixture, AnInterruptedWatchLeavesAndExitsZero) {
    ScriptedProgram server(Server());
    Ctl watch({"watch", "server", "7"});
    ASSERT_TRUE(WaitFor([&] { return server.Peers().size() == 1; }));
    watch.Signal(SIGINT);
    EXPECT_EQ(watch.Wait(), 0);
    EXPECT_TRUE(WaitFor([&] { return server.Peers().empty(); }));
}

}  // namespace
}  // namespace brivanta::link

namespace brivanta::link {
namespace {

TEST_F(CtlFixture, StatusShowsWhatEachProgramAnswersAndJsonPassesItOn) {
    const std::string answer =
        R"j({"state":"online","buffered":0.500,"buffer_target":1.000,"correction":-2,)j"
        R"j("server":"a:1","codec":"Opus","bitrate":"64 kbit/s","device":"Speakers \"L\"",)j"
        R"j("device_open":false,"fallback":true,"alarms":[{"name":"link_down","text":"not )j"
        R"j(online for 2 s (a:1)"},{"name":"buffer_low","text":"0.12 s held \u00e9"}],)j"
        R"j("paths":[{"server":"a:1","state":"online"},{"server":"b:2","state":"offline"}]})j";
    ScriptedProgram::Options options = Client();
    options.status = answer;
    ScriptedProgram client(options);
    // The server is not interactive and answers "{}", which the JSON output must pass on as an
    // empty status.
    ScriptedProgram server(Server(false));  // answers "{}": no status of its own

    const auto [code, lines] = Run({"status", "client"});
    EXPECT_EQ(code, 0);
    // Numbers get two decimals, codec and bitrate are joined with a comma, paths are numbered from
    // 1 and continuation lines are indented, device_open false prints "(closed)", and each alarm
    // shows name and text.
    const std::vector<std::string> expected = {
        "client     ID 5, process " + std::to_string(getpid()),
        "settings   /home/radio/BrivantaClient.ini",
        "state      online",
        "server     a:1",
        "codec      Opus, 64 kbit/s",
        "buffer     0.50 s of 1.00 s, correction -2",
        "paths      1: a:1, online",
        "           2: b:2, offline",
        "device     Speakers \"L\" (closed)",
        "fallback   the fallback file plays",
        "alarms     link_down: not online for 2 s (a:1)",
        "           buffer_low: 0.12 s held \u00e9",
    };
    EXPECT_EQ(lines, expected);

    // Both programs run in this process, so filtering by its pid selects both; JSON output is one
    // line with the server's id as null and each status inserted exactly as received.
    const auto [jsonCode, json] = Run({"status", "--json", "--pid", std::to_string(getpid())});
    EXPECT_EQ(jsonCode, 0);
    const std::string pid = std::to_string(getpid());
    EXPECT_EQ(json,
              (std::vector<std::string>{
                  R"([{"program":"server","id":null,"pid":)" + pid +
                  R"(,"settings":"/etc/brivanta/BrivantaServer.ini","status":{}},)" +
                  R"({"program":"client","id":5,"pid":)" + pid +
                  R"(,"settings":"/home/radio/BrivantaClient.ini","status":)" + answer + "}]"}));
}

TEST_F(CtlFixture, StatusThatIsNoJsonOrNoProgramAtAllExitsOneSayingWhy) {
    // Status with nothing running exits 1, unlike list, and its first line says why.
    const auto [noneCode, none] = Run({"status"});
    EXPECT_EQ(noneCode, 1);
    ASSERT_FALSE(none.empty());
    EXPECT_NE(none[0].find("no running server or client found"), std::string::npos) << none[0];

    ScriptedProgram::Options options = Server();
    // A status cut off in the middle is no valid JSON and must give exit 1 with exactly one line
    // naming the program and ID.
    options.status = "{\"state\":";
    ScriptedProgram server(options);
    const auto [code, lines] = Run({"status", "server", "7"});
    EXPECT_EQ(code, 1);
    EXPECT_EQ(lines,
              std::vector<std::string>{"brivanta-ctl: server 7 sent a status that is no JSON"});
}

}  // namespace
}  // namespace brivanta::link
