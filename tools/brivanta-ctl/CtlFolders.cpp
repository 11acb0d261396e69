/*
 * Finds the folders where running programs keep their link sockets and, when none is found,
 * explains where it looked and why. LookForPrograms checks the caller's default folder and then
 * the packaged services' folder. For each one, Look runs link::CheckLinkFolder; when running as
 * root it may first take on the folder's owner. Programs are listed only in folders that raised no
 * problem, and NothingFoundLines turns the looks into the report.
 */
#include "CtlFolders.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brivanta::ctl {

namespace {

std::string UserName(uid_t uid) {
    const passwd* entry = getpwuid(uid);
    return entry != nullptr ? entry->pw_name : "user id " + std::to_string(uid);
}

// Run as root: takes on the user and group of a folder that another user
// owns and keeps closed to others. False, with the reason, when it cannot.
bool BecomeOwnerOf(const std::string& folder, std::string& problem) {
    // Every condition here must hold: running as root, a real folder (lstat, so not a symlink),
    // not owned by root, no group or other permission bits, and not the fallback folder. Otherwise
    // it returns false with problem left empty.
    struct stat info {};
    if (geteuid() != 0 || lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid == 0 || (info.st_mode & 077) != 0 || folder == link::FallbackLinkFolder()) {
        return false;
    }
    // Supplementary groups and then the group are dropped before the user, because once setuid
    // leaves root the process can no longer change them. The switch lasts for the rest of the run.
    if (setgroups(0, nullptr) != 0 || setgid(info.st_gid) != 0 || setuid(info.st_uid) != 0) {
        problem = "cannot take on the user " + UserName(info.st_uid) + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// The link's reason without the folder's name, which the look carries.
std::string WithoutFolder(const std::string& error, const std::string& folder) {
    for (const std::string& lead : {folder + " ", "cannot read " + folder + ": "}) {
        if (error.starts_with(lead)) {
            return error.substr(lead.size());
        }
    }
    return error;
}

FolderLook Look(const std::string& folder) {
    FolderLook look{folder, 0, {}, {}};
    std::string error;
    int& rc = look.result;
    rc = link::CheckLinkFolder(folder, error);
    // EPERM is retried once, as the folder's owner.
    if (rc == EPERM && BecomeOwnerOf(folder, look.problem)) {
        rc = link::CheckLinkFolder(folder, error);
    }
    if (rc == ENOENT) {
        look.problem = "does not exist";
    } else if (rc != 0 && look.problem.empty()) {
        struct stat info {};
        const bool othersFolder = lstat(folder.c_str(), &info) == 0 && info.st_uid != geteuid();
        look.problem =
            othersFolder ? "belongs to " + UserName(info.st_uid) : WithoutFolder(error, folder);
    }
    if (look.problem.empty()) {
        look.programs = link::ListPrograms(folder);
    }
    return look;
}

}  // namespace

std::vector<FolderLook> LookForPrograms() {
    // The default folder is looked at first. Once a look takes on another user, geteuid is no
    // longer 0, so the later look cannot switch again.
    std::vector<FolderLook> looks{Look(link::DefaultLinkFolder())};
    if (looks[0].folder != kServiceLinkFolder) {
        looks.push_back(Look(kServiceLinkFolder));
    }
    return looks;
}

std::vector<std::string> NothingFoundLines(const std::vector<FolderLook>& looks) {
    std::vector<std::string> lines{"no running server or client found; looked in:"};
    bool servicesUnread = false;
    for (const FolderLook& look : looks) {
        lines.push_back("  " + look.folder + ": " +
                        (look.problem.empty() ? "no program's socket" : look.problem));
        servicesUnread = servicesUnread ||
                         (look.folder == kServiceLinkFolder && look.problem.starts_with("belongs"));
    }
    // This hint applies only when the services' folder was refused for belonging to someone else;
    // any other failure gets the general hint.
    if (servicesUnread) {
        lines.push_back(
            "the packaged services are reached as root, or as their user: "
            "runuser -u brivanta -- brivanta-ctl list");
    } else {
        lines.push_back(
            "a program keeps its link in $XDG_RUNTIME_DIR/brivanta of its user (/run/brivanta "
            "for the packaged services); run brivanta-ctl as that user with the same "
            "XDG_RUNTIME_DIR, or as root");
    }
    return lines;
}

}  // namespace brivanta::ctl
