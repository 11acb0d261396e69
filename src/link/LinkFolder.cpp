/*
 * Chooses, prepares and checks the folder that holds the programs' link sockets, and names each
 * socket. It finds running programs by connecting to each socket with a TLinkClient and reading
 * its greeting. PrepareLinkFolder creates the folder and then applies the same ownership and mode
 * check as CheckLinkFolder.
 */
#include "link/LinkFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "link/LinkClient.h"

namespace brivanta::link {

std::string DefaultLinkFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // An empty XDG_RUNTIME_DIR counts as unset.
    if (runtime != nullptr && runtime[0] != '\0') {
        return std::string(runtime) + "/brivanta";
    }
    return FallbackLinkFolder();
}

std::string FallbackLinkFolder() {
    return "/tmp/brivanta-" + std::to_string(geteuid());
}

int PrepareLinkFolder(const std::string& folder, std::string& error) {
    // An existing folder is accepted here and judged only by the check; the umask can only remove
    // bits from 0700.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        const int code = errno;
        error = "cannot create " + folder + ": " + std::strerror(code);
        return code;
    }
    return CheckLinkFolder(folder, error);
}

int CheckLinkFolder(const std::string& folder, std::string& error) {
    struct stat info {};
    // lstat does not follow a link, so a symbolic link in the folder's place fails S_ISDIR and is
    // refused.
    if (lstat(folder.c_str(), &info) != 0) {
        const int code = errno;
        error = "cannot read " + folder + ": " + std::strerror(code);
        return code;
    }
    // A folder someone else made (or opened) could let others reach or
    // replace the sockets.
    if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 077) != 0) {
        // Any group or other permission bit fails: a mode of 0750 gives 0750 & 077 = 050.
        error = folder + " is not a folder of this user closed to others";
        return EPERM;
    }
    return 0;
}

std::string LinkSocketPath(const std::string& folder, const std::string& program, int pid) {
    // For example, folder /tmp/brivanta-1000, program server and pid 4242 give
    // /tmp/brivanta-1000/server-4242.sock.
    return folder + "/" + program + "-" + std::to_string(pid) + ".sock";
}

std::vector<TLinkedProgram> ListPrograms(const std::string& folder, int timeoutMs) {
    std::vector<TLinkedProgram> found;
    std::error_code ec;
    // With ec the iterator does not throw; a missing or unreadable folder yields an empty list.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (entry.path().extension() != ".sock") {
            continue;
        }
        const std::string path = entry.path().string();
        TLinkClient probe;
        const int rc = probe.Connect(path, timeoutMs);
        // Connect retries ECONNREFUSED for up to 2 s while the file exists, so reaching here means
        // nothing listened there throughout that window; the file is then removed.
        if (rc == ECONNREFUSED) {
            std::filesystem::remove(entry.path(), ec);
            continue;
        }
        if (rc == 0) {
            found.push_back({path, probe.Description()});
        }
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        return std::pair(a.Description.Kind, a.Description.ProcessId) <
               std::pair(b.Description.Kind, b.Description.ProcessId);
    });
    return found;
}

}  // namespace brivanta::link
