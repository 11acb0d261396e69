#pragma once

#include <string>
#include <vector>

#include "link/LinkFolder.h"

namespace brivanta::ctl {

// The packaged services' link folder (their units set XDG_RUNTIME_DIR=/run).
inline constexpr const char* kServiceLinkFolder = "/run/brivanta";

// One folder brivanta-ctl looked in, and what it found there.
struct FolderLook {
    std::string folder;
    int result = 0;       // 0 read, else an errno value (ENOENT: it does not exist)
    std::string problem;  // why it was not read, without the folder; empty when it was
    std::vector<link::TLinkedProgram> programs;
};

// Looks for running programs in the user's own link folder
// (link::DefaultLinkFolder) and in the services' folder, in that order. Run
// as root, a folder another user owns and keeps closed to others (not
// link::FallbackLinkFolder) is read as that user: brivanta-ctl takes on the folder
// owner's user and group for the rest of its run, since a program accepts
// control programs of its own user only, and root so never speaks to
// another user's sockets with its own rights.
std::vector<FolderLook> LookForPrograms();

// Where brivanta-ctl looked and why it found nothing there, with the way to
// reach the services; one line each.
std::vector<std::string> NothingFoundLines(const std::vector<FolderLook>& looks);

}  // namespace brivanta::ctl
