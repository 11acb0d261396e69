#pragma once

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TempDir.h"

namespace brivanta::test {

// The packages' service user as a test makes it: in a mount namespace of the
// program's own, /etc/passwd and /etc/group are copies that hold the user
// brivanta (kUid) and its group, so nothing of the machine changes. Needs
// root (for the namespace and the mounts), as CI runs.
class ServiceUserNamespace {
  public:
    static constexpr uid_t kUid = 64970;

    static bool Possible() { return geteuid() == 0; }

    ServiceUserNamespace() {
        Copy("/etc/passwd", dir_.Path("passwd"),
             "brivanta:x:" + std::to_string(kUid) + ":" + std::to_string(kUid) +
                 "::/var/lib/brivanta:/usr/sbin/nologin");
        Copy("/etc/group", dir_.Path("group"), "brivanta:x:" + std::to_string(kUid) + ":");
    }

    // The program and its arguments, run in such a namespace: what to hand a
    // ChildProgram of "/usr/bin/unshare".
    std::vector<std::string> Arguments(const std::string& binary,
                                       const std::vector<std::string>& args) const {
        std::vector<std::string> line = {
            "-m",
            "/bin/sh",
            "-c",
            "mount --bind \"$1\" /etc/passwd && mount --bind \"$2\" /etc/group && shift 2 && "
            "exec \"$@\"",
            "sh",
            dir_.Path("passwd"),
            dir_.Path("group"),
            binary};
        line.insert(line.end(), args.begin(), args.end());
        return line;
    }

  private:
    // The file without an entry of brivanta, and the test's entry after it.
    static void Copy(const std::string& from, const std::string& to, const std::string& entry) {
        std::ifstream in(from);
        std::ostringstream kept;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("brivanta:", 0) != 0) {
                kept << line << '\n';
            }
        }
        WriteFileText(to, kept.str() + entry + '\n');
    }

    TempDir dir_;
};

}  // namespace brivanta::test
