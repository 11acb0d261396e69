/*
 * Turns brivanta-ctl's command-line words into a CtlRequest and supplies the usage text for each
 * level. ParseCtlArguments checks the first word, then hands the remaining words to a per-level
 * parser. That parser fills fields of one shared request. On failure it writes a one-line reason
 * into error and returns false, which the caller turns into nullopt. Every number goes through
 * ParseNumber, and bounded ones through ParseInRange, so a bad number yields a "bad WHAT (MIN to
 * MAX): TEXT" message. CtlUsage keeps the per-level texts in a static map and joins them for the
 * whole-program help.
 */
#include "CtlArguments.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <map>

#include "common/TlsCertificate.h"

namespace brivanta::ctl {

namespace {

// Commands of the server and the client: their Code and Value.
constexpr int32_t kServerRun = 0;
constexpr int32_t kServerStop = 1;
constexpr int32_t kClientPlay = 0;
// The fade variants of play and stop travel in Value, with Code left as play or stop, while
// fade-in and fade-out are Codes of their own, so equal numbers among these constants do not
// collide.
constexpr int32_t kClientPlayWithFade = 2;
constexpr int32_t kClientStop = 1;
constexpr int32_t kClientStopWithFade = 3;
constexpr int32_t kClientFadeIn = 2;
constexpr int32_t kClientFadeOut = 3;
constexpr int32_t kClientVolume = 16;
constexpr int32_t kMaxVolume = 100;
constexpr int32_t kMaxCertificateDays = 36500;

// Accepts only a whole decimal integer that fits int64. from_chars takes an optional leading '-'
// but no '+', spaces or trailing text, so "12a", " 12" and "" give nullopt. A number beyond int64
// also gives nullopt, because from_chars reports it as out of range.
std::optional<int64_t> ParseNumber(const std::string& text) {
    int64_t number = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return number;
}

std::optional<link::TProgramKind> ParseKind(const std::string& word) {
    if (word == "server") {
        return link::TProgramKind::Server;
    }
    if (word == "client") {
        return link::TProgramKind::Client;
    }
    return std::nullopt;
}

// Example: "2147483648" parses as int64 but exceeds the int32 maximum, so it fails with "bad ID:
// 2147483648". "-5" is accepted, since any int32 passes here.
bool ParseId(const std::string& text, CtlRequest& request, std::string& error) {
    const auto id = ParseNumber(text);
    if (!id || *id < std::numeric_limits<int32_t>::min() ||
        *id > std::numeric_limits<int32_t>::max()) {
        error = "bad ID: " + text;
        return false;
    }
    request.id = static_cast<int32_t>(*id);
    return true;
}

// A number from `min` to `max`, or nullopt with the reason in error.
std::optional<int32_t> ParseInRange(const std::string& what, const std::string& text, int32_t min,
                                    int32_t max, std::string& error) {
    // Example: ParseInRange("days", "0", 1, 36500, error) sets error to "bad days (1 to 36500):
    // 0". A word that is not a number fails with the same message shape, so the message does not
    // tell the two cases apart.
    const auto number = ParseNumber(text);
    if (!number || *number < min || *number > max) {
        error = "bad " + what + " (" + std::to_string(min) + " to " + std::to_string(max) +
                "): " + text;
        return std::nullopt;
    }
    return static_cast<int32_t>(*number);
}

// One of send's options and what follows it.
bool ParseSendOption(const std::string& option, const std::string& operand, CtlRequest& request,
                     std::string& error) {
    // The path is stored as given; nothing here opens it.
    if (option == "--file") {
        request.file = operand;
        return true;
    }
    const bool code = option == "--code";
    if (!code && option != "--value") {
        error = "unknown option: " + option;
        return false;
    }
    // Each option fills only its own field and the other keeps 0, while withCodeValue marks that
    // the pair goes in front of the bytes. A repeated option overwrites the earlier number.
    const auto number = code ? ParseInRange("code", operand, 0, link::kMaxCode, error)
                             : ParseInRange("value", operand, 0, link::kMaxValue, error);
    if (!number) {
        return false;
    }
    (code ? request.blockCode : request.blockValue) = *number;
    request.withCodeValue = true;
    return true;
}

// send TYPE [--code C] [--value V] TEXT|--file FILE
bool ParseSend(const std::vector<std::string>& rest, CtlRequest& request, std::string& error) {
    // rest[0] is "send" itself and rest[1] the type, so at least three words are needed, as in
    // "send 3 hello".
    const std::string usage = "usage: server ID send TYPE [--code C] [--value V] TEXT|--file FILE";
    if (rest.size() < 3) {
        error = usage;
        return false;
    }
    const auto type =
        ParseInRange("block type", rest[1], link::kTextBlockType, link::kLastDataBlockType, error);
    if (!type) {
        return false;
    }
    request.action = CtlRequest::Action::SendData;
    request.code = *type;
    // Example: "send 3 --code 5 hello" takes type 3, blockCode 5 and counts "hello" as the one
    // block. "send 3 hi --file f" counts two blocks and fails with the usage.
    size_t blocks = 0;  // the text or --file: exactly one
    for (size_t i = 2; i < rest.size(); ++i) {
        const std::string& arg = rest[i];
        // Any word not starting with "--" is the text, so a text beginning with "--" cannot be
        // sent this way. A second text word replaces the first but is still counted, which makes
        // the count fail.
        if (!arg.starts_with("--")) {
            request.text = arg;
            ++blocks;
        } else if (i + 1 < rest.size() && ParseSendOption(arg, rest[i + 1], request, error)) {
            blocks += arg == "--file";
            ++i;
        } else {
            // ParseSendOption's own reason is kept. When the option had no operand it was never
            // called, error is still empty, and the usage line is given instead.
            error = error.empty() ? usage : error;
            return false;
        }
    }
    if (blocks != 1) {
        error = usage;
        return false;
    }
    // A type 1 block goes whole, so a code and value in front of it are refused rather than
    // silently dropped.
    if (request.withCodeValue && request.code == link::kTextBlockType) {
        error = "--code and --value are for types 2 to 254; type 1 is text and goes whole";
        return false;
    }
    return true;
}

bool ParseServerCommand(const std::vector<std::string>& rest, CtlRequest& request,
                        std::string& error) {
    // run and stop take no further words, so "run now" falls through to the error.
    if (rest.size() == 1 && (rest[0] == "run" || rest[0] == "stop")) {
        request.action = CtlRequest::Action::Command;
        request.code = rest[0] == "run" ? kServerRun : kServerStop;
        return true;
    }
    if (!rest.empty() && rest[0] == "send") {
        return ParseSend(rest, request, error);
    }
    error = "unknown server command; expected run, stop or send";
    return false;
}

bool ParseClientCommand(const std::vector<std::string>& rest, CtlRequest& request,
                        std::string& error) {
    // action is set before the words are checked; on failure the caller discards the whole request
    // anyway.
    request.action = CtlRequest::Action::Command;
    // --fade is recognised only as the second of exactly two words, so "play --fade x" fails.
    const bool fade = rest.size() == 2 && rest[1] == "--fade";
    if (!rest.empty() && (rest[0] == "play" || rest[0] == "stop") && (rest.size() == 1 || fade)) {
        const bool play = rest[0] == "play";
        request.code = play ? kClientPlay : kClientStop;
        // Example: "stop --fade" gives code kClientStop with value kClientStopWithFade, while
        // plain "stop" sends value 0.
        request.value = fade ? (play ? kClientPlayWithFade : kClientStopWithFade) : 0;
        return true;
    }
    // fade-in and fade-out leave value at its default of 0.
    if (rest.size() == 1 && (rest[0] == "fade-in" || rest[0] == "fade-out")) {
        request.code = rest[0] == "fade-in" ? kClientFadeIn : kClientFadeOut;
        return true;
    }
    if (rest.size() == 2 && rest[0] == "volume") {
        // Example: "volume 101" fails with "bad volume (0 to 100): 101", and "volume 50" sends
        // code kClientVolume with value 50.
        const auto volume = ParseNumber(rest[1]);
        if (!volume || *volume < 0 || *volume > kMaxVolume) {
            error = "bad volume (0 to 100): " + rest[1];
            return false;
        }
        request.code = kClientVolume;
        request.value = static_cast<int32_t>(*volume);
        return true;
    }
    error = "unknown client command; expected play, stop, fade-in, fade-out or volume";
    return false;
}

// watch server|client [ID] [--pid PID]
// status [--json] [server|client [ID]] [--pid PID]
bool ParseSelection(const std::vector<std::string>& rest, CtlRequest& request, std::string& error) {
    // One parser serves both watch and status; only status accepts --json and may leave out the
    // kind.
    const bool status = request.action == CtlRequest::Action::Status;
    const std::string usage = status ? "usage: status [--json] [server|client [ID]] [--pid PID]"
                                     : "usage: watch server|client [ID] [--pid PID]";
    std::vector<std::string> words;
    // Options may come anywhere among the words. The other words are collected in order, to be
    // read as the kind and then the ID.
    for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == "--json" && status) {
            request.json = true;
        } else if (rest[i] == "--pid" && i + 1 < rest.size()) {
            const auto pid = ParseInRange("process id", rest[++i], 1,
                                          std::numeric_limits<int32_t>::max(), error);
            if (!pid) {
                return false;
            }
            request.pid = static_cast<uint32_t>(*pid);
        } else if (rest[i].starts_with("--")) {
            error = "unknown option or missing operand: " + rest[i];
            return false;
        } else {
            words.push_back(rest[i]);
        }
    }
    const auto kind = words.empty() ? std::nullopt : ParseKind(words[0]);
    // Example: "watch" alone fails because watch needs a kind, while "status" alone passes.
    // "status client 7 8" fails with three words, and "status foo" fails because foo is no kind.
    if (words.size() > 2 || (!words.empty() && !kind) || (words.empty() && !status)) {
        error = usage;
        return false;
    }
    // With no kind, kind holds Server only as a placeholder, and anyKind marks it as such.
    request.anyKind = !kind;
    request.kind = kind.value_or(link::TProgramKind::Server);
    // withId defaults to true in CtlRequest, so it is always reset here from the word count.
    request.withId = words.size() == 2;
    return !request.withId || ParseId(words[1], request, error);
}

// make-certificate [--out FOLDER] [--days N] [--owner USER] [--force] NAME [NAME...]
bool ParseMakeCertificate(const std::vector<std::string>& rest, CtlRequest& request,
                          std::string& error) {
    request.action = CtlRequest::Action::MakeCertificate;
    // Options and names may be mixed in any order. Each name is checked with
    // common::IsCertificateName as it is met, so the first bad one stops the parse.
    for (size_t i = 0; i < rest.size(); ++i) {
        const std::string& arg = rest[i];
        const bool hasOperand = i + 1 < rest.size();
        if (arg == "--force") {
            request.force = true;
        } else if (arg == "--out" && hasOperand) {
            request.outFolder = rest[++i];
        } else if (arg == "--owner" && hasOperand && !rest[i + 1].empty()) {
            request.owner = rest[++i];
        } else if (arg == "--days" && hasOperand) {
            const auto days = ParseInRange("days", rest[++i], 1, kMaxCertificateDays, error);
            if (!days) {
                return false;
            }
            request.days = *days;
        } else if (arg.starts_with("--")) {
            error = "unknown option or missing operand: " + arg;
            return false;
        } else if (common::IsCertificateName(arg)) {
            request.names.push_back(arg);
        } else {
            error = "not a host name or address: " + arg;
            return false;
        }
    }
    // outFolder starts as ".", so it is empty only after an explicit empty --out operand. A
    // repeated --out or --days keeps the last value.
    if (request.names.empty() || request.outFolder.empty()) {
        error =
            "usage: make-certificate [--out FOLDER] [--days N] [--owner USER] [--force] NAME "
            "[NAME...]";
        return false;
    }
    return true;
}

}  // namespace

// Other, and any value outside the listed cases, is named "other".
std::string KindName(link::TProgramKind kind) {
    switch (kind) {
        case link::TProgramKind::Server:
            return "server";
        case link::TProgramKind::Client:
            return "client";
        case link::TProgramKind::Other:
            break;
    }
    return "other";
}

std::optional<CtlRequest> ParseCtlArguments(const std::vector<std::string>& args,
                                            std::string& error) {
    CtlRequest request;
    if (args.empty()) {
        error = "no command given";
        return std::nullopt;
    }
    const std::string& level = args[0];
    // --version counts only as the first word, and it wins over any words after it, --help
    // included.
    if (level == "--version") {
        request.action = CtlRequest::Action::Version;
        return request;
    }
    const bool known = level == "list" || level == "server" || level == "client" ||
                       level == "watch" || level == "status" || level == "scramble" ||
                       level == "make-certificate" || level == "fingerprint" || level == "--help" ||
                       level == "-h";
    if (!known) {
        error = "unknown command: " + level;
        return std::nullopt;
    }
    // Help is checked over every word before the level's own parsing, so "server abc --help"
    // prints the server help instead of failing on the ID. A level written as -h or --help leaves
    // level empty, which selects the whole program's usage. The request keeps its default action,
    // Help.
    if (std::any_of(args.begin(), args.end(),
                    [](const std::string& a) { return a == "--help" || a == "-h"; })) {
        request.level = level.starts_with("-") ? "" : level;
        return request;
    }
    request.level = level;
    if (level == "list" || level == "scramble") {
        if (args.size() != 1) {
            error = level + " takes no arguments";
            return std::nullopt;
        }
        request.action = level == "list" ? CtlRequest::Action::List : CtlRequest::Action::Scramble;
        return request;
    }
    if (level == "make-certificate") {
        if (!ParseMakeCertificate({args.begin() + 1, args.end()}, request, error)) {
            return std::nullopt;
        }
        return request;
    }
    if (level == "fingerprint") {
        if (args.size() != 2) {
            error = "usage: fingerprint FILE";
            return std::nullopt;
        }
        request.action = CtlRequest::Action::Fingerprint;
        request.file = args[1];
        return request;
    }
    if (level == "watch" || level == "status") {
        request.action = level == "watch" ? CtlRequest::Action::Watch : CtlRequest::Action::Status;
        if (!ParseSelection({args.begin() + 1, args.end()}, request, error)) {
            return std::nullopt;
        }
        return request;
    }
    // Every other known word has already returned above, so only "server" and "client" reach this
    // line and ParseKind always yields a value.
    request.kind = *ParseKind(level);
    // Needs at least the ID and one command word.
    if (args.size() < 3) {
        error = "usage: " + level + " ID COMMAND ...";
        return std::nullopt;
    }
    if (!ParseId(args[1], request, error)) {
        return std::nullopt;
    }
    const std::vector<std::string> rest(args.begin() + 2, args.end());
    const bool parsed = request.kind == link::TProgramKind::Server
                            ? ParseServerCommand(rest, request, error)
                            : ParseClientCommand(rest, request, error);
    if (!parsed) {
        return std::nullopt;
    }
    return request;
}

std::string CtlUsage(const std::string& level) {
    // The map is built once, on the first call.
    static const std::map<std::string, std::string> usage = {
        {"list",
         "usage: brivanta-ctl list\n"
         "One line per running program: server or client, its ID (ExtPID or PID; '-'\n"
         "when not in interactive mode), its process id and its settings file, tab-separated.\n"
         "Looks in $XDG_RUNTIME_DIR/brivanta (or /tmp/brivanta-UID) and in /run/brivanta,\n"
         "the packaged services' folder, which root reads as the folder's owner; when it\n"
         "finds nothing it says on stderr where it looked and why.\n"},
        {"server",
         "usage: brivanta-ctl server ID run|stop\n"
         "       brivanta-ctl server ID send TYPE [--code C] [--value V] TEXT\n"
         "       brivanta-ctl server ID send TYPE [--code C] [--value V] --file FILE\n"
         "Starts or stops streaming, or queues a block of type TYPE (1 to 254) into the\n"
         "stream; send exits 0 only when the server queued it. A block holds at most\n"
         "65535 bytes. Type 1 is text (the stream title): clients hand it on whole, as\n"
         "data 1 0 TEXT. A block of type 2 to 254 begins with a code and a value (u16\n"
         "each, little-endian), which clients hand on as data CODE VALUE and the rest:\n"
         "--code C (0 to 32767) and --value V (0 to 65535) put them in front of the text\n"
         "or the file's bytes (a missing one is 0); without them the block needs at\n"
         "least 4 bytes.\n"},
        {"client",
         "usage: brivanta-ctl client ID play|stop [--fade]\n"
         "       brivanta-ctl client ID fade-in|fade-out\n"
         "       brivanta-ctl client ID volume N          (N from 0 to 100)\n"},
        {"watch",
         "usage: brivanta-ctl watch server|client [ID] [--pid PID]\n"
         "Joins the program and prints one line per arrival until interrupted. The\n"
         "program is named by its ID (interactive mode), by its process id, or by its\n"
         "kind alone when it is the only one of its kind; it need not be interactive:\n"
         "  SECONDS.MMM command CODE VALUE\n"
         "  SECONDS.MMM data CODE VALUE TEXT|hex:DIGITS\n"
         "  SECONDS.MMM audio BYTES\n"
         "  SECONDS.MMM leave\n"
         "A client's commands: 1024 silence or break, 1025 sound back, 1026 fallback file\n"
         "playing, 1027 fallback file ended, 4096 device missing, 4097 device found.\n"},
        {"status",
         "usage: brivanta-ctl status [--json] [server|client [ID]] [--pid PID]\n"
         "Prints the status of every running program (or those named), in any mode: a\n"
         "few aligned lines each (program, settings file, state, listeners or the\n"
         "client's server, buffer and paths, the raised alarms). --json prints one JSON\n"
         "array instead, an object per program: \"program\" (server or client), \"id\"\n"
         "(null when not interactive), \"pid\", \"settings\" and \"status\", the object\n"
         "of the program's --status-interval line. Exit code 1 when no program runs or\n"
         "one did not answer.\n"},
        {"scramble",
         "usage: brivanta-ctl scramble\n"
         "Reads one password line from stdin and prints it as the settings files store\n"
         "it (Password, ExtPass, ExtPassword, [Icecast] Password). The stored form only\n"
         "hides the password from a glance: it is not encryption, and the file's\n"
         "permissions are what protect it.\n"},
        {"make-certificate",
         "usage: brivanta-ctl make-certificate [--out FOLDER] [--days N] [--owner USER]\n"
         "                                     [--force] NAME...\n"
         "Makes a self-signed certificate (ECDSA P-256) for the server's TLS: server.crt\n"
         "and server.key (readable by its owner only) in FOLDER (default: here), valid\n"
         "for N days (default 3650). NAME: the host names and addresses the clients use\n"
         "(the first is the common name). Existing files are kept unless --force.\n"
         "Both files belong to USER and its group; without --owner, run as root where\n"
         "the user brivanta exists (the packaged service's), to brivanta, else to the\n"
         "caller. Prints the ServerFingerprint= line for the clients' settings.\n"},
        {"fingerprint",
         "usage: brivanta-ctl fingerprint FILE\n"
         "Prints the SHA-256 fingerprint of the first certificate of a PEM file as the\n"
         "ServerFingerprint= line of a client's settings.\n"},
    };
    if (const auto found = usage.find(level); found != usage.end()) {
        return found->second;
    }
    // Any level not in the map, "" included, gets the full text. The loop fixes the order of the
    // sections, and at() finds each name because all eight are keys of the map.
    std::string all =
        "brivanta-ctl: drives running Brivanta servers and clients on this machine, and\n"
        "makes the server's TLS certificate. Programs are named by their ID: a server's\n"
        "ExtPID, a client's PID.\n\n";
    for (const char* name : {"list", "server", "client", "watch", "status", "scramble",
                             "make-certificate", "fingerprint"}) {
        all += usage.at(name);
    }
    all +=
        "\nbrivanta-ctl --version prints the version. Every level takes --help. Exit codes: 0 "
        "done, 1 no answer or refused\n"
        "(make-certificate: files exist or cannot be written), 2 bad arguments, unknown ID,\n"
        "a program not in interactive mode or an unreadable file.\n";
    return all;
}

}  // namespace brivanta::ctl
