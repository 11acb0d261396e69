/*
 * Keeps one client per settings file with an advisory flock on a file named from a hash of the
 * settings file's absolute path. The holder writes its process id into the file, so a second start
 * can read who holds the lock. With that id, AskClientToShowWindow finds the client among the
 * linked programs and asks it to show its window.
 */
#include "client/engine/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

#include "common/ProfileSettings.h"
#include "link/LinkClient.h"
#include "link/LinkFolder.h"

namespace brivanta::client {

TSingleInstance::~TSingleInstance() {
    if (fd_ >= 0) {
        close(fd_);  // releases the lock; the file stays for the next start
    }
}

TSingleInstance::Result TSingleInstance::Acquire(const std::string& folder,
                                                 const std::string& settingsPath) {
    char name[64];
    // %016zx writes the hash as 16 hex digits, so the name is 15 + 16 + 5 = 36 characters and fits
    // the 64-byte buffer.
    std::snprintf(name, sizeof name, "BrivantaClient-%016zx.lock",
                  std::hash<std::string>{}(common::AbsoluteSettingsPath(settingsPath)));
    path_ = folder + "/" + name;
    // No O_TRUNC, so a second process opening the file can still read the holder's id.
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        error_ = path_ + ": " + std::strerror(errno);
        return Result::Failed;
    }
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting for it.
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        char text[16] = {};
        const ssize_t got = pread(fd_, text, sizeof text - 1, 0);
        // At most 15 bytes are read, and atoi stops at the newline. An empty or unreadable file
        // gives 0, meaning unknown.
        otherPid_ = got > 0 ? std::atoi(text) : 0;
        close(fd_);
        fd_ = -1;
        if (error == EWOULDBLOCK) {
            return Result::HeldByOther;
        }
        error_ = path_ + ": " + std::strerror(error);
        return Result::Failed;
    }
    const std::string pid = std::to_string(getpid()) + "\n";
    // Truncating first leaves no trailing bytes from an earlier holder's longer line.
    if (ftruncate(fd_, 0) != 0 || pwrite(fd_, pid.data(), pid.size(), 0) < 0) {
        error_ = path_ + ": " + std::strerror(errno);  // the lock holds all the same
    }
    return Result::Acquired;
}

bool AskClientToShowWindow(const std::string& folder, int pid) {
    for (const link::TLinkedProgram& program : link::ListPrograms(folder)) {
        if (program.Description.Kind == link::TProgramKind::Client &&
            static_cast<int>(program.Description.ProcessId) == pid) {
            link::TLinkClient client;
            return client.Connect(program.SocketPath) == 0 && client.AskToShowWindow() == 0;
        }
    }
    return false;
}

}  // namespace brivanta::client
