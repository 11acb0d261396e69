#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "link/LinkFrame.h"

namespace brivanta::ctl {

// Exit codes: done; the program did not answer or refused; bad arguments, an
// unknown ID or a program not in interactive mode.
inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// One invocation of brivanta-ctl, as parsed from its arguments.
struct CtlRequest {
    enum class Action { Help, Version, List, Command, SendData, Watch, Scramble };
    Action action = Action::Help;
    std::string level;  // "", "list", "server", "client", "watch" or "scramble": whose help
    link::ProgramKind kind = link::ProgramKind::Server;
    int32_t id = 0;
    // Command: the WM_LINK; SendData: Code is the block type.
    int32_t code = 0;
    int32_t value = 0;
    std::string text;  // SendData: the block, unless a file is named
    std::string file;
    // SendData with --code or --value: the two u16 put in front of the bytes.
    bool withCodeValue = false;
    int32_t blockCode = 0;
    int32_t blockValue = 0;
};

// Parses the arguments after the program name; nullopt with a one-line
// reason when they are bad.
std::optional<CtlRequest> ParseCtlArguments(const std::vector<std::string>& args,
                                            std::string& error);

// The usage text of a level ("" for the whole program).
std::string CtlUsage(const std::string& level);

// The name of a kind of program as list and the arguments spell it.
std::string KindName(link::ProgramKind kind);

}  // namespace brivanta::ctl
