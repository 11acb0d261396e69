/*
 * Judges whether a given user can read a file from owners and mode bits alone, and words each
 * denial with a shell command that would grant access. AccountOf turns a password entry into a
 * TUserAccount with its supplementary groups and group name. ReadDenialFor walks each folder down
 * from the root, checking search permission, then checks read permission on the file, using
 * Permits and GrantCommand. UnreadableFileText first tries a real open() as the effective user,
 * and consults ReadDenialFor only to explain an EACCES or ENOENT failure.
 */
#include "common/FileAccess.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace brivanta::common {

namespace {

std::optional<TUserAccount> AccountOf(const passwd* entry) {
    if (entry == nullptr) {
        return std::nullopt;
    }
    TUserAccount account{entry->pw_name, entry->pw_uid, entry->pw_gid, {}, ""};
    // When the buffer is too small, getgrouplist returns -1 and stores the count it needs. The
    // buffer then grows to that count or to twice its last size, whichever is larger, for up to
    // four tries (64, then 128 or more, ...).
    int count = 64;
    for (int tries = 0; tries < 4; ++tries) {
        account.groups.resize(static_cast<size_t>(count));
        const int wanted = count;
        if (getgrouplist(entry->pw_name, entry->pw_gid, account.groups.data(), &count) >= 0) {
            break;
        }
        count = std::max(count, wanted * 2);
    }
    // A negative count is treated as no groups.
    account.groups.resize(static_cast<size_t>(std::max(count, 0)));
    if (const group* own = getgrgid(entry->pw_gid)) {
        account.groupName = own->gr_name;
    } else {
        // Without a group entry, the numeric gid stands in as the group name in the grant command.
        account.groupName = std::to_string(entry->pw_gid);
    }
    return account;
}

bool InGroup(const TUserAccount& user, gid_t gid) {
    return gid == user.gid ||
           std::find(user.groups.begin(), user.groups.end(), gid) != user.groups.end();
}

// Whether user holds the permission (S_IROTH or S_IXOTH, the others' bit)
// on a file of that status, as the kernel decides without ACLs.
bool Permits(const TUserAccount& user, const struct stat& info, mode_t othersBit) {
    // Root passes every check here, whatever the mode bits.
    if (user.uid == 0) {
        return true;
    }
    // Only the first class that matches counts, as with the kernel: an owner whose owner bit is
    // clear is refused even when the others' bit is set. S_IROTH (04) shifted by 6 is 0400 (owner
    // read); shifted by 3 it is 040 (group read).
    if (info.st_uid == user.uid) {
        return (info.st_mode & (othersBit << 6)) != 0;
    }
    if (InGroup(user, info.st_gid)) {
        return (info.st_mode & (othersBit << 3)) != 0;
    }
    return (info.st_mode & othersBit) != 0;
}

// The command that gives user the permission on path: the bit for its
// owner or its group where it is one of them, else the user's own group.
std::string GrantCommand(const TUserAccount& user, const std::string& path, const struct stat& info,
                         bool folder) {
    const char* bit = folder ? "x" : "r";
    if (info.st_uid == user.uid) {
        return std::string("chmod u+") + bit + " " + path;
    }
    if (InGroup(user, info.st_gid)) {
        return std::string("chmod g+") + bit + " " + path;
    }
    // A user that is neither owner nor in the group gets the path moved to its own group. A file
    // also gets mode 0640, which sets owner read and write, group read, and clears all bits for
    // others.
    return "chgrp " + user.groupName + " " + path + " && chmod " +
           (folder ? "g+x " + path : "0640 " + path);
}

}  // namespace

std::optional<TUserAccount> FindUserAccount(const std::string& name) {
    return AccountOf(getpwnam(name.c_str()));
}

TUserAccount EffectiveUserAccount() {
    if (auto account = AccountOf(getpwuid(geteuid()))) {
        return *account;
    }
    return TUserAccount{
        std::to_string(geteuid()), geteuid(), getegid(), {}, std::to_string(getegid())};
}

std::optional<TReadDenial> ReadDenialFor(const TUserAccount& user, const std::string& path) {
    std::error_code ec;
    // Normalizing removes "." and ".." parts textually, so the walk below checks the folders the
    // path names rather than the ones the links lead to.
    const std::filesystem::path file = std::filesystem::absolute(path, ec).lexically_normal();
    std::filesystem::path folder = file.root_path();
    // Each ancestor below the root, in order: for /var/lib/x.conf, /var is checked and then
    // /var/lib; the root itself is never checked.
    for (const auto& part : file.parent_path().relative_path()) {
        folder /= part;
        struct stat info {};
        if (stat(folder.c_str(), &info) != 0) {
            return TReadDenial{"the folder " + folder.string() + " does not exist", ""};
        }
        if (!Permits(user, info, S_IXOTH)) {
            return TReadDenial{"the folder " + folder.string() + " is closed to it",
                               GrantCommand(user, folder.string(), info, true)};
        }
    }
    struct stat info {};
    if (stat(file.c_str(), &info) != 0) {
        return TReadDenial{errno == ENOENT ? "it does not exist" : std::strerror(errno), ""};
    }
    if (!Permits(user, info, S_IROTH)) {
        // The fix names the path as the caller gave it, while the folder reasons name the
        // normalized path.
        return TReadDenial{"permission denied", GrantCommand(user, path, info, false)};
    }
    return std::nullopt;
}

std::string UnreadableFileText(const std::string& path) {
    // The open is only a test; the descriptor is closed at once.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        return "";
    }
    // errno is saved first, because the account lookups below may overwrite it.
    const int reason = errno;
    const TUserAccount self = EffectiveUserAccount();
    TReadDenial denial{reason == ENOENT ? "it does not exist" : std::strerror(reason), ""};
    if (reason == EACCES || reason == ENOENT) {
        // The modes tell which folder or bit is in the way; access control
        // lists or a sandbox may deny what they allow, and then the system's
        // word stands.
        if (auto judged = ReadDenialFor(self, path)) {
            denial = std::move(*judged);
        }
    }
    return "user " + self.name + " cannot read it (" + denial.reason + ")" +
           (denial.fix.empty() ? "" : "; fix: " + denial.fix);
}

}  // namespace brivanta::common
