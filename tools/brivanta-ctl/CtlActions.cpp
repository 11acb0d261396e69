/*
 * Carries out the brivanta-ctl actions that talk over the local link: listing running programs,
 * sending a command or a data block, and watching a program's traffic. FindPrograms gathers the
 * programs from every folder LookForPrograms searched. OpenTarget, which needs an interactive
 * program with a matching ID, or OpenWatched, which picks one program in any mode, then connects a
 * TLinkClient and announces it as brivanta-ctl. The Run functions send or read through that client
 * and map each outcome to kExitDone, kExitUsage or kExitFailed. DescribeArrival turns each frame a
 * watch receives into one text line.
 */
#include "CtlActions.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

#include "CtlSelection.h"
#include "common/Scramble.h"

namespace brivanta::ctl {

namespace {

constexpr const char* kClassName = "brivanta-ctl";
// Audio tap blocks come from a client as data with Code 0 and Value 0.
constexpr int32_t kAudioTapCode = 0;

// Kind name then ID, used in every message about the requested target.
std::string Name(const CtlRequest& request) {
    return KindName(request.kind) + " " + std::to_string(request.id);
}

// Every running program of every folder looked in; when there is none, says
// on err where brivanta-ctl looked. nullopt, with the reason on err, when the
// user's own folder could be someone else's (one it cannot read, as under
// runuser with root's XDG_RUNTIME_DIR, is only said).
std::optional<std::vector<link::TLinkedProgram>> FindPrograms(std::ostream& err) {
    const std::vector<FolderLook> looks = LookForPrograms();
    // Only the first look is checked for EPERM, and it is read without a size check, so
    // LookForPrograms must return at least one look. An EPERM there aborts the search even when
    // other folders held programs.
    if (looks[0].result == EPERM) {
        err << "brivanta-ctl: " << looks[0].folder << ": " << looks[0].problem << "\n";
        return std::nullopt;
    }
    std::vector<link::TLinkedProgram> programs;
    for (const FolderLook& look : looks) {
        programs.insert(programs.end(), look.programs.begin(), look.programs.end());
    }
    // An empty result is still returned as an empty vector, not nullopt. RunList then prints
    // nothing and exits kExitDone, while the explanation goes to err.
    if (programs.empty()) {
        SayNothingFound(looks, err);
    }
    return programs;
}

// Connects to the interactive program of the request's kind and ID and checks
// with a probe that it answers to that ID.
int OpenTarget(const CtlRequest& request, link::TLinkClient& client, std::ostream& err) {
    const auto programs = FindPrograms(err);
    if (!programs) {
        return kExitFailed;
    }
    const link::TLinkedProgram* match = nullptr;
    // Among programs with a matching kind and number, the first one found is kept unless a later
    // interactive one replaces a non-interactive pick. A non-interactive program is therefore
    // chosen only when no interactive match exists, and it is then refused below.
    for (const auto& program : *programs) {
        const auto& d = program.Description;
        if (d.Kind == request.kind && d.Number == request.id &&
            (match == nullptr || (d.Interactive && !match->Description.Interactive))) {
            match = &program;
        }
    }
    if (match == nullptr) {
        err << "brivanta-ctl: no running " << Name(request) << "\n";
        return kExitUsage;
    }
    if (!match->Description.Interactive) {
        err << "brivanta-ctl: " << Name(request) << " is not in interactive mode\n";
        return kExitUsage;
    }
    if (const int rc = client.Connect(match->SocketPath); rc != 0) {
        err << "brivanta-ctl: cannot reach " << Name(request) << ": " << std::strerror(rc) << "\n";
        return kExitFailed;
    }
    client.Announce(kClassName);
    // The probe's answer must equal the requested ID. Any other answer is reported like a
    // non-interactive program, with a usage exit.
    const auto answer = client.SendCommand(link::LINK_CONTROL, link::LINK_PROBE, true);
    if (!answer) {
        err << "brivanta-ctl: " << Name(request) << " did not answer\n";
        return kExitFailed;
    }
    if (*answer != request.id) {
        err << "brivanta-ctl: " << Name(request) << " is not in interactive mode\n";
        return kExitUsage;
    }
    return kExitDone;
}

// Only bytes from space to tilde count, so a tab or newline forces the hex form. An empty vector
// is printable.
bool Printable(const std::vector<uint8_t>& bytes) {
    for (const uint8_t byte : bytes) {
        if (byte < 0x20 || byte > 0x7E) {
            return false;
        }
    }
    return true;
}

// Low byte first, and bits above 16 are dropped. For example, 0x1234 appends 0x34 and then 0x12.
void AppendU16(std::string& bytes, int32_t number) {
    bytes += static_cast<char>(number & 0xFF);
    bytes += static_cast<char>((number >> 8) & 0xFF);
}

// Appends at most `limit` bytes of the file; false when it cannot be read.
bool AppendFileHead(const std::string& path, size_t limit, std::string& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    // Reads up to `limit` bytes and trims to what gcount reports. Reaching end of file early is
    // not an error, because only `bad()` fails.
    std::string head(limit, '\0');
    in.read(head.data(), static_cast<std::streamsize>(limit));
    head.resize(static_cast<size_t>(in.gcount()));
    bytes += head;
    return !in.bad();
}

// Milliseconds are split into seconds and a three-digit fraction. For example, 12345 ms gives
// "12.345".
std::string WallClockSeconds() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(ms / 1000),
                  static_cast<long long>(ms % 1000));
    return text;
}

}  // namespace

std::string DescribeArrival(const link::TLinkArrival& arrival, link::TProgramKind from) {
    const std::string codeValue =
        std::to_string(arrival.Code()) + " " + std::to_string(arrival.Value());
    if (arrival.Kind == link::TFrameKind::Command) {
        // Any control command other than join or probe is shown as the exact word "leave", which
        // RunWatch looks for.
        const bool control = arrival.Code() == link::LINK_CONTROL &&
                             arrival.Value() != link::LINK_JOIN &&
                             arrival.Value() != link::LINK_PROBE;
        return control ? "leave" : "command " + codeValue;
    }
    // The audio shorthand applies only when watching a client, and it reports the byte count
    // instead of the contents.
    if (from == link::TProgramKind::Client && arrival.Code() == kAudioTapCode &&
        arrival.Value() == 0) {
        return "audio " + std::to_string(arrival.Bytes.size());
    }
    if (Printable(arrival.Bytes)) {
        return "data " + codeValue + " " + std::string(arrival.Bytes.begin(), arrival.Bytes.end());
    }
    // Non-printable payloads are written as two lowercase hex digits per byte, so bytes 0x01 0xff
    // become "hex:01ff".
    std::string hex = "data " + codeValue + " hex:";
    for (const uint8_t byte : arrival.Bytes) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", byte);
        hex += digits;
    }
    return hex;
}

int RunList(std::ostream& out, std::ostream& err) {
    const auto programs = FindPrograms(err);
    if (!programs) {
        return kExitFailed;
    }
    for (const auto& program : *programs) {
        const auto& d = program.Description;
        // A non-interactive program shows "-" in place of its number. The fields are separated by
        // tabs.
        out << KindName(d.Kind) << '\t' << (d.Interactive ? std::to_string(d.Number) : "-") << '\t'
            << d.ProcessId << '\t' << d.SettingsFile << '\n';
    }
    return kExitDone;
}

int RunCommand(const CtlRequest& request, std::ostream& err) {
    link::TLinkClient client;
    if (const int rc = OpenTarget(request, client, err); rc != kExitDone) {
        return rc;
    }
    if (!client.SendCommand(request.code, request.value, true)) {
        err << "brivanta-ctl: " << Name(request) << " did not answer\n";
        return kExitFailed;
    }
    return kExitDone;
}

int RunSendData(const CtlRequest& request, std::ostream& err) {
    std::string block;
    // The code and value go in front of the payload as two little-endian 16-bit numbers.
    if (request.withCodeValue) {
        AppendU16(block, request.blockCode);
        AppendU16(block, request.blockValue);
    }
    if (request.file.empty()) {
        block += request.text;
    } else if (!AppendFileHead(request.file, link::kMaxStreamBlock + 1, block)) {
        err << "brivanta-ctl: cannot read " << request.file << "\n";
        return kExitUsage;
    }
    // The request's code is cut to 8 bits to give the block type. The block is checked before any
    // connection, so a bad block never reaches a program.
    const auto type = static_cast<uint8_t>(request.code);
    if (const std::string problem = link::StreamBlockProblem(type, block.size());
        !problem.empty()) {
        // The hint is added only for non-text blocks shorter than the code/value header.
        const bool hint = type != link::kTextBlockType && block.size() < link::kCodeValueSize;
        err << "brivanta-ctl: cannot send " << (request.file.empty() ? "the text" : request.file)
            << ": " << problem << (hint ? "; give them with --code and --value" : "") << "\n";
        return kExitUsage;
    }
    link::TLinkClient client;
    if (const int rc = OpenTarget(request, client, err); rc != kExitDone) {
        return rc;
    }
    const auto bytes = std::span(reinterpret_cast<const uint8_t*>(block.data()), block.size());
    const auto result = client.SendData(request.code, 0, bytes);
    if (!result) {
        err << "brivanta-ctl: " << Name(request) << " did not answer\n";
        return kExitFailed;
    }
    // An answer of 0 means the program accepted the frame but queued nothing.
    if (*result == 0) {
        err << "brivanta-ctl: " << Name(request) << " did not queue the block (not streaming?)\n";
        return kExitFailed;
    }
    return kExitDone;
}

int RunScramble(std::istream& in, std::ostream& out) {
    std::string password;
    std::getline(in, password);
    // Only the first input line is used. Trailing carriage returns from CRLF input are stripped,
    // and empty input scrambles an empty password.
    while (!password.empty() && password.back() == '\r') {
        password.pop_back();
    }
    out << common::ScramblePassword(password) << "\n";
    return kExitDone;
}

// Connects to the one program a watch names without an ID: by kind alone or
// by process id, in any mode.
int OpenWatched(const CtlRequest& request, link::TLinkClient& client, std::ostream& err) {
    const Selection selection = SelectPrograms(request);
    if (selection.programs.empty()) {
        SayNothingSelected(request, selection, err);
        // Programs that run but do not match give a usage exit. No programs at all give a failure.
        return selection.anyRunning ? kExitUsage : kExitFailed;
    }
    // With more than one candidate the watch refuses rather than picking one, and it lists each
    // candidate.
    if (selection.programs.size() > 1) {
        err << "brivanta-ctl: several run:";
        for (const link::TLinkedProgram& program : selection.programs) {
            err << " " << ProgramName(program.Description) << ";";
        }
        err << " name one by its ID or --pid\n";
        return kExitUsage;
    }
    const link::TLinkedProgram& program = selection.programs[0];
    if (const int rc = client.Connect(program.SocketPath); rc != 0) {
        err << "brivanta-ctl: cannot reach " << ProgramName(program.Description) << ": "
            << std::strerror(rc) << "\n";
        return kExitFailed;
    }
    // Unlike OpenTarget, no probe is sent, so a non-interactive program can be watched.
    client.Announce(kClassName);
    return kExitDone;
}

int RunWatch(const CtlRequest& request, std::ostream& out, std::ostream& err,
             const std::atomic<bool>& stop) {
    link::TLinkClient client;
    // An ID given without --pid goes through OpenTarget, which demands interactive mode. A watch
    // by kind alone or by --pid uses OpenWatched.
    const int opened = request.withId && request.pid == 0 ? OpenTarget(request, client, err)
                                                          : OpenWatched(request, client, err);
    if (opened != kExitDone) {
        return opened;
    }
    client.Join();
    bool left = false;
    while (!stop) {
        // Waits at most 100 per call, so the stop flag is checked again between arrivals.
        const auto arrival = client.NextArrival(100);
        if (arrival) {
            const std::string line = DescribeArrival(*arrival, request.kind);
            left = left || line == "leave";
            // std::endl flushes each line, so a reader on a pipe sees it at once.
            out << WallClockSeconds() << ' ' << line << std::endl;
        } else if (!client.IsOpen()) {
            if (left) {
                return kExitDone;
            }
            err << "brivanta-ctl: " << ProgramName(client.Description()) << " closed the link\n";
            return kExitFailed;
        }
    }
    // Reached only when stopped by a signal. The watch leaves the link before exiting.
    client.Leave();
    return kExitDone;
}

}  // namespace brivanta::ctl
