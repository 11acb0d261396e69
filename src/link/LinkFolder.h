#pragma once

#include <string>
#include <vector>

#include "link/LinkFrame.h"

namespace brivanta::link {

// Where the programs' link sockets live: $XDG_RUNTIME_DIR/brivanta, or
// /tmp/brivanta-UID when the variable is not set.
std::string DefaultLinkFolder();
// The folder without XDG_RUNTIME_DIR: /tmp/brivanta-UID, a name anyone may
// have taken first.
std::string FallbackLinkFolder();

// Checks that the folder belongs to this user and is closed to everyone
// else, so that no one else can place or reach sockets in it. 0 or an errno
// value (ENOENT when it does not exist, EPERM when it is not safe); `error`
// says why.
int CheckLinkFolder(const std::string& folder, std::string& error);
// Creates the folder (mode 0700) when missing, then checks it.
int PrepareLinkFolder(const std::string& folder, std::string& error);

// The socket of one running program: FOLDER/PROGRAM-PID.sock.
std::string LinkSocketPath(const std::string& folder, const std::string& program, int pid);

// One running program found in the folder.
struct TLinkedProgram {
    std::string SocketPath;
    TProgramDescription Description;
};

// Asks every socket in the folder for its program's greeting, each within
// timeoutMs. A socket whose program is gone (connection refused) is removed;
// one that does not greet in time is skipped. Sorted by kind, then process id.
std::vector<TLinkedProgram> ListPrograms(const std::string& folder, int timeoutMs = 1000);

}  // namespace brivanta::link
