#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace brivanta::common {

// The user the packaged services run as (the packages create it).
inline constexpr const char* kServiceUserName = "brivanta";

// A user as file permissions see it: its ids, its groups, and the name of
// its own group.
struct TUserAccount {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // the supplementary groups, with gid among them
    std::string groupName;
};

// The account of that name; nullopt when there is none.
std::optional<TUserAccount> FindUserAccount(const std::string& name);
// The account this process acts as (its effective user).
TUserAccount EffectiveUserAccount();

// Why a user cannot read a file, and the command that lets it.
struct TReadDenial {
    std::string reason;  // "permission denied", "it does not exist", ...
    std::string fix;     // a shell command; empty when none fits
};

// Whether user may read path: search permission on every folder on its way
// and read permission on the file, judged from their owners and modes (no
// access control lists), so it answers for another user without becoming
// it. nullopt when the user may read it.
std::optional<TReadDenial> ReadDenialFor(const TUserAccount& user, const std::string& path);

// What to add to a line about a file this process failed to use: who cannot
// read it, why, and the fix ("user brivanta cannot read it (permission
// denied); fix: chgrp ..."). Empty when the process can open it, so the fault
// lies in what the file holds.
std::string UnreadableFileText(const std::string& path);

}  // namespace brivanta::common
