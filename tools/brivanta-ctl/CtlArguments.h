#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "link/LinkFrame.h"

namespace brivanta::ctl {

// Exit codes: done; the program did not answer or refused (or files could not
// be written); bad arguments, an unknown ID, a program not in interactive mode
// or an unreadable file.
inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// One invocation of brivanta-ctl, as parsed from its arguments.
struct CtlRequest {
    enum class Action {
        Help,
        Version,
        List,
        Command,
        SendData,
        Watch,
        Status,
        Scramble,
        MakeCertificate,
        Fingerprint
    };
    Action action = Action::Help;
    // "", "list", "server", "client", "watch", "status", "scramble",
    // "make-certificate" or "fingerprint": whose help
    std::string level;
    link::TProgramKind kind = link::TProgramKind::Server;
    int32_t id = 0;
    // Watch and Status name their programs by kind (Status: none, every
    // kind), by ID (an interactive program's) or by process id (--pid), or
    // leave them open: the one program of the kind (Watch), all (Status).
    bool anyKind = false;
    bool withId = true;
    uint32_t pid = 0;   // 0: any
    bool json = false;  // Status: one JSON array for scripts
    // Command: the WM_LINK; SendData: Code is the block type.
    int32_t code = 0;
    int32_t value = 0;
    std::string text;  // SendData: the block, unless a file is named
    std::string file;  // SendData: the block's file; Fingerprint: the certificate
    // SendData with --code or --value: the two u16 put in front of the bytes.
    bool withCodeValue = false;
    int32_t blockCode = 0;
    int32_t blockValue = 0;
    // MakeCertificate: the folder of server.crt and server.key, how long the
    // certificate is valid, whether existing files are replaced, the host
    // names and addresses the clients reach the server by, and the user the
    // files go to (empty: the service user when run as root and it exists,
    // else the caller).
    std::string outFolder = ".";
    int32_t days = 3650;
    bool force = false;
    std::vector<std::string> names;
    std::string owner;
};

// Parses the arguments after the program name; nullopt with a one-line
// reason when they are bad.
std::optional<CtlRequest> ParseCtlArguments(const std::vector<std::string>& args,
                                            std::string& error);

// The usage text of a level ("" for the whole program).
std::string CtlUsage(const std::string& level);

// The name of a kind of program as list and the arguments spell it.
std::string KindName(link::TProgramKind kind);

}  // namespace brivanta::ctl
