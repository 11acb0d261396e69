// --check-config of both programs against broken settings files, the
// packaged examples and the service user; and the warning a start and a
// reload log for a key the program does not read.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ChildProgram.h"
#include "ServiceUser.h"
#include "ShellOutput.h"
#include "TempDir.h"
#include "common/TlsCertificate.h"

namespace brivanta {
namespace {

// A certificate and its key, made into folder/NAME.crt and NAME.key.
void MakeCertificate(const std::string& folder, const std::string& name) {
    // The fingerprint is only an output of the call and goes unused here. Because ASSERT_TRUE sits
    // in a void helper, a failure returns only from this helper, and the caller goes on.
    common::TlsFingerprint fingerprint{};
    std::string error;
    ASSERT_TRUE(common::MakeSelfSignedCertificate(folder + "/" + name + ".crt",
                                                  folder + "/" + name + ".key", {"radio.example"},
                                                  30, fingerprint, error))
        << error;
}

// A temporary folder others may enter (and read), as /etc/brivanta is to
// its service, holding two certificates with their keys.
struct CheckFolder : test::TempDir {
    CheckFolder() {
        // 0755 lets other users enter and list the folder, so a later run under another user fails
        // only on the file's own mode.
        EXPECT_EQ(chmod(Root().c_str(), 0755), 0);
        // Two separate key pairs, so a's certificate with b's key gives a real mismatch.
        MakeCertificate(Root().string(), "a");
        MakeCertificate(Root().string(), "b");
    }
    // A settings file readable by all.
    std::string Settings(const std::string& text) const {
        // The path is always s.ini, so each call overwrites the file from the call before; the
        // cases rely on running one after another.
        const std::string path = Path("s.ini");
        test::WriteFileText(path, text);
        // The settings file is made readable by everyone, so in the runs as another user the key
        // is the only file that can be unreadable.
        EXPECT_EQ(chmod(path.c_str(), 0644), 0);
        return path;
    }
};

// The exit code and the output lines of one --check-config run.
struct Checked {
    int code;
    std::vector<std::string> lines;
};

Checked Check(const std::string& binary, const std::string& settings) {
    test::ChildProgram check(binary, {"--check-config", "--config", settings});
    // The output is collected only after Wait returns, once the run has finished.
    const int code = check.Wait();
    return {code, check.Lines()};
}

TEST(ConfigCheck, EachBrokenFileIsNamedLineByLineAndExitsTwo) {
    CheckFolder dir;
    const std::string a = dir.Path("a");
    const std::string b = dir.Path("b");
    struct Case {
        const char* name;
        const char* binary;
        std::string text;
        // These are prefixes of each output line after the settings path. Entries that end in ": "
        // or "[Setting] " fix only where the line starts and leave the rest of the message open.
        std::vector<std::string> lines;  // after "FILE" (":LINE" and the text), in order
    };
    const Case cases[] = {
        {"a typo of a key",
         BRIVANTA_SERVER_BINARY,
         "[setting]\nPort=2102\nTsl=1\n",
         {":3: unknown key Tsl in [setting] is not read; did you mean Tls?", ": 1 problem"}},
        {"every value out of range, not just the first",
         BRIVANTA_SERVER_BINARY,
         "[setting]\nPort=70000\nMaxConnections=0\nDelay=soon\n[Fallback]\nSilenceLevel=5\n",
         {":2: Range check error: [setting] Port=70000 is outside 0..65535",
          ":3: Range check error: [setting] MaxConnections=0 is outside 1..2048",
          ":4: [setting] Delay=soon is not a number; a start takes the default 0",
          ":6: Range check error: [Fallback] SilenceLevel=5 is outside -90..0", ": 4 problems"}},
        {"a misspelt section",
         BRIVANTA_SERVER_BINARY,
         "[Icecats]\nHost=icecast.example\n",
         {":2: unknown section [Icecats] is not read; did you mean [Icecast]?", ": 1 problem"}},
        {"a key that does not belong to the certificate",
         BRIVANTA_SERVER_BINARY,
         "[setting]\nTls=1\nTlsCertificate=" + a + ".crt\nTlsKey=" + b + ".key\n",
         {":4: Cannot use the key " + b + ".key: key values mismatch", ": 1 problem"}},
        {"a section given twice",
         BRIVANTA_SERVER_BINARY,
         "[setting]\nPort=1\n[Http]\nPort=8000\nTls=1\n[setting]\nTlsCertificate=" + a +
             ".crt\nTlsKey=" + a + ".key\nPort=2\n",
         {": TLS is on, but [setting] TlsCertificate and TlsKey do not both name a file",
          ":7: TlsCertificate in [setting] is not read: only the first [setting] is read",
          ":8: TlsKey in [setting] is not read: only the first [setting] is read",
          ":9: Port in [setting] is not read: line 2 sets it first", ": 4 problems"}},
        {"a key file that holds a certificate",
         BRIVANTA_SERVER_BINARY,
         "[setting]\nTls=1\nTlsCertificate=" + a + ".crt\nTlsKey=" + a + ".crt\n",
         {":4: Cannot use the key " + a + ".crt: ", ": 1 problem"}},
        {"TLS on with a missing key",
         BRIVANTA_SERVER_BINARY,
         "[setting]\nTls=1\nTlsCertificate=" + a + ".crt\nTlsKey=" + dir.Path("none.key") + "\n",
         {":4: Cannot use the key " + dir.Path("none.key") +
              ": unreadable; user root cannot read it (it does not exist)",
          ": 1 problem"}},
        {"the client's CA file missing",
         BRIVANTA_CLIENT_BINARY,
         "[Setting]\nTls=1\nTlsCa=" + dir.Path("ca.pem") + "\nBufer=2\n",
         {":3: [Setting] Cannot read the CA file " + dir.Path("ca.pem") +
              ": unreadable; user root cannot read it (it does not exist)",
          ":4: unknown key Bufer in [Setting] is not read; did you mean Buffer?", ": 2 problems"}},
        {"the client's fingerprint no fingerprint",
         BRIVANTA_CLIENT_BINARY,
         "[Setting]\nTls=1\nServerFingerprint=AB:CD\n",
         {":3: [Setting] ", ": 1 problem"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases with "missing" in their name expect text that names the user root, so they
        // run only with an effective uid of 0.
        if (geteuid() != 0 && std::string(c.name).find("missing") != std::string::npos) {
            continue;  // the lines name the user root
        }
        const std::string settings = dir.Settings(c.text);
        const Checked checked = Check(c.binary, settings);
        // Any problem at all gives exit code 2, whatever the number of problems.
        EXPECT_EQ(checked.code, 2);
        // A count mismatch prints the file for diagnosis and, as an ASSERT, ends the whole test,
        // so the cases after it do not run.
        ASSERT_EQ(checked.lines.size(), c.lines.size()) << test::ShellOutput("cat " + settings);
        for (size_t i = 0; i < c.lines.size(); ++i) {
            // rfind(x, 0) == 0 holds only when the line begins with the settings path followed by
            // the expected fragment.
            EXPECT_EQ(checked.lines[i].rfind(settings + c.lines[i], 0), 0u) << checked.lines[i];
        }
    }
}

TEST(ConfigCheck, AFileThatCannotBeReadIsAProblem) {
    CheckFolder dir;
    for (const char* binary : {BRIVANTA_SERVER_BINARY, BRIVANTA_CLIENT_BINARY}) {
        // The folder itself is given as the settings file. Both programs must report that it is a
        // folder, as one problem.
        const Checked checked = Check(binary, dir.Root().string());
        EXPECT_EQ(checked.code, 2);
        EXPECT_EQ(checked.lines,
                  (std::vector<std::string>{dir.Root().string() + ": Cannot read " +
                                                dir.Root().string() + ": it is a folder",
                                            dir.Root().string() + ": 1 problem"}));
    }
}

TEST(ConfigCheck, ThePackagedExamplesAndASoundTlsFilePass) {
    for (const auto& [binary, example] :
         {std::pair{BRIVANTA_SERVER_BINARY, "BrivantaServer.ini"},
          std::pair{BRIVANTA_CLIENT_BINARY, "BrivantaClient.ini"}}) {
        // The example files come from the source tree, not from the temporary folder.
        const std::string path =
            std::string(BRIVANTA_SOURCE_DIR) + "/packaging/examples/" + example;
        const Checked checked = Check(binary, path);
        EXPECT_EQ(checked.code, 0);
        EXPECT_EQ(checked.lines, std::vector<std::string>{path + ": no problems found"});
    }
    CheckFolder dir;
    // A sound file: a matching certificate and key, a relay CA, and the Plugins, Position and
    // Station sections, none of which may draw a warning.
    const std::string settings = dir.Settings(
        "[setting]\nTls=1\nTlsCertificate=" + dir.Path("a.crt") + "\nTlsKey=" + dir.Path("a.key") +
        "\n[Relay]\nSource=origin.example:2102\nTls=1\nTlsCa=" + dir.Path("b.crt") +
        "\n[Plugins]\nFile1=dsp_gain.so\n[Position]\nLeft=10\n[Station]\nOwner=someone\n");
    const Checked checked = Check(BRIVANTA_SERVER_BINARY, settings);
    EXPECT_EQ(checked.code, 0);
    EXPECT_EQ(checked.lines, std::vector<std::string>{settings + ": no problems found"});
}

// The key as brivanta-ctl made it before it knew of the service: root's
// alone. Checked as root, the service user's access is what counts, and
// the fix offered makes the check pass.
TEST(ConfigCheck, AKeyTheServiceUserCannotReadIsNamedWithItsFix) {
    // Without such a namespace the service user cannot exist here, so the test is skipped rather
    // than failed.
    if (!test::ServiceUserNamespace::Possible()) {
        GTEST_SKIP() << "the service user is made in a namespace of root's";
    }
    CheckFolder dir;
    const std::string key = dir.Path("a.key");
    const std::string settings = dir.Settings(
        "[setting]\nTls=1\nTlsCertificate=" + dir.Path("a.crt") + "\nTlsKey=" + key + "\n");
    // service supplies the unshare arguments that run the checker as root in a namespace where the
    // service user brivanta is defined.
    const test::ServiceUserNamespace service;
    const auto checkAsRoot = [&] {
        test::ChildProgram check(
            "/usr/bin/unshare",
            service.Arguments(BRIVANTA_SERVER_BINARY, {"--check-config", "--config", settings}));
        const int code = check.Wait();
        return Checked{code, check.Lines()};
    };
    // The fix text the checker must print word for word, then apply below.
    const std::string fix = "chgrp brivanta " + key + " && chmod 0640 " + key;
    Checked checked = checkAsRoot();
    // As made, the key fails the check for the service user, who gets permission denied on it.
    EXPECT_EQ(checked.code, 2);
    EXPECT_EQ(checked.lines,
              (std::vector<std::string>{settings + ":4: user brivanta (the service) cannot read " +
                                            key + " (permission denied); fix: " + fix,
                                        settings + ": 1 problem"}));

    // The fix, with the group as the namespace knows it.
    ASSERT_EQ(chown(key.c_str(), 0, test::ServiceUserNamespace::kUid), 0);
    // With the group set to kUid by the chown before, 0640 lets that group read the key, and the
    // same check must then pass with exit 0.
    ASSERT_EQ(chmod(key.c_str(), 0640), 0);
    checked = checkAsRoot();
    EXPECT_EQ(checked.code, 0);
    EXPECT_EQ(checked.lines, std::vector<std::string>{settings + ": no problems found"});
}

// Run as the user that cannot read the key, the program says who, why and
// how to let it, after the words it has always used.
TEST(ConfigCheck, AKeyThisUserCannotOpenIsSaidWithTheUserAndTheFix) {
    // Dropping to another uid and gid needs root.
    if (geteuid() != 0) {
        GTEST_SKIP() << "running as another user needs root";
    }
    CheckFolder dir;
    const std::string key = dir.Path("a.key");
    const std::string settings = dir.Settings(
        "[setting]\nTls=1\nTlsCertificate=" + dir.Path("a.crt") + "\nTlsKey=" + key + "\n");
    // setpriv runs the checker as uid and gid 65534 with no supplementary groups. The expected
    // text names that user nobody and the group nogroup.
    test::ChildProgram check("/usr/bin/setpriv",
                             {"--reuid=65534", "--regid=65534", "--clear-groups",
                              BRIVANTA_SERVER_BINARY, "--check-config", "--config", settings});
    EXPECT_EQ(check.Wait(), 2);
    EXPECT_EQ(check.Lines(),
              (std::vector<std::string>{settings + ":4: Cannot use the key " + key +
                                            ": unreadable; user nobody cannot read it (permission "
                                            "denied); fix: chgrp nogroup " +
                                            key + " && chmod 0640 " + key,
                                        settings + ": 1 problem"}));
}

// A start and a reload say which key is not read, and go on as before.
TEST(ConfigCheck, AStartAndAReloadLogAKeyTheProgramDoesNotRead) {
    // A plain TempDir without the chmod, since these programs run as the test's own user.
    test::TempDir dir;
    struct Case {
        const char* binary;
        std::string settings;
        std::string warning;
    } cases[] = {
        {BRIVANTA_SERVER_BINARY, "[setting]\nDevice=Virtual silence\nPort=0\nTsl=1\n",
         R"( Settings, line 4: unknown key Tsl in \[setting\] is not read; did you mean Tls\?$)"},
        {BRIVANTA_CLIENT_BINARY, "[Setting]\nDevice=Virtual null output\nTsl=1\n",
         R"( Settings, line 3: unknown key Tsl in \[Setting\] is not read; did you mean Tls\?$)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.binary);
        test::WriteFileText(dir.Path("s.ini"), c.settings);
        // A normal headless start, not a check, so the unknown key must only be warned about,
        // never stop the program.
        test::ChildProgram program(c.binary, {"--headless", "--config", dir.Path("s.ini")});
        // The warnings are regular expressions: brackets and ? are escaped, and $ anchors the end
        // of the line.
        ASSERT_TRUE(program.WaitForLine(c.warning)) << program.Text();
        // Lines already seen are skipped below, so the warning printed at start cannot satisfy the
        // reload wait.
        const size_t started = program.Lines().size();
        // SIGHUP makes the program read the file again, and it must log the same warning again.
        program.Signal(SIGHUP);
        EXPECT_TRUE(program.WaitForLine(c.warning, 10, started)) << program.Text();
        program.Signal(SIGTERM);
        // Exit code 0 after SIGTERM shows the unknown key never stopped the program.
        EXPECT_EQ(program.Wait(), 0);
    }
}

}  // namespace
}  // namespace brivanta
