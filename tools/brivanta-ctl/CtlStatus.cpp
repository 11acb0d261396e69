/*
 * Fetches each selected program's status over its link socket and prints it, either as aligned
 * label rows or as one JSON array. RunStatus gets the programs from SelectPrograms and asks each
 * one through AskStatus, which connects, announces itself and checks that the reply parses as
 * JSON. It then either wraps the raw reply with the program's description or turns the parsed
 * object into rows through StatusRows. A program that cannot be reached or gives no usable answer
 * is reported on err and skipped, and the others are still shown.
 */
#include "CtlStatus.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "CtlSelection.h"
#include "link/LinkClient.h"

namespace brivanta::ctl {

namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kClassName = "brivanta-ctl";
constexpr size_t kLabelWidth = 11;

// A number the program wrote with three decimals, shown with two.
std::string Seconds(const JsonValue& value) {
    // For example "1.2345" becomes "1.23 s"; text with fewer than two decimals, or with no point
    // at all, is kept whole, because substr stops at the end.
    const std::string text = value.Text();
    const size_t point = text.find('.');
    return (point == std::string::npos ? text : text.substr(0, point + 3)) + " s";
}

void AddAlarms(const JsonValue& status, Rows& rows) {
    const auto& alarms = status["alarms"].items;
    // An absent alarms member reads as Null with no items, so it also shows "none".
    if (alarms.empty()) {
        rows.emplace_back("alarms", "none");
    }
    for (size_t i = 0; i < alarms.size(); ++i) {
        // Only the first alarm carries the label; later alarms get an empty label, so they read as
        // a continuation of the first.
        rows.emplace_back(i == 0 ? "alarms" : "",
                          alarms[i]["name"].Text() + ": " + alarms[i]["text"].Text());
    }
}

void AddServerRows(const JsonValue& status, Rows& rows) {
    rows.emplace_back("state", status["state"].Text());
    rows.emplace_back("listeners", status["listeners"].Text());
    rows.emplace_back("queue",
                      status["queue"].Text() + " blocks, last number " + status["seq"].Text());
}

void AddClientRows(const JsonValue& status, Rows& rows) {
    rows.emplace_back("state", status["state"].Text());
    rows.emplace_back("server", status["server"].Text());
    if (!status["codec"].Text().empty()) {
        rows.emplace_back("codec", status["codec"].Text() + ", " + status["bitrate"].Text());
    }
    rows.emplace_back("buffer", Seconds(status["buffered"]) + " of " +
                                    Seconds(status["buffer_target"]) + ", correction " +
                                    status["correction"].Text());
    const auto& paths = status["paths"].items;
    // Paths are listed only when there are at least two, numbered from 1.
    for (size_t i = 0; paths.size() > 1 && i < paths.size(); ++i) {
        rows.emplace_back(i == 0 ? "paths" : "", std::to_string(i + 1) + ": " +
                                                     paths[i]["server"].Text() + ", " +
                                                     paths[i]["state"].Text());
    }
    rows.emplace_back("device", status["device"].Text() +
                                    (status["device_open"].boolean ? " (open)" : " (closed)"));
    if (status["fallback"].boolean) {
        rows.emplace_back("fallback", "the fallback file plays");
    }
}

std::string JsonString(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string JsonEntry(const link::TProgramDescription& d, const std::string& status) {
    return "{\"program\":\"" + KindName(d.Kind) +
           "\",\"id\":" + (d.Interactive ? std::to_string(d.Number) : "null") +
           ",\"pid\":" + std::to_string(d.ProcessId) +
           ",\"settings\":" + JsonString(d.SettingsFile) + ",\"status\":" + status + "}";
}

void PrintRows(const Rows& rows, std::ostream& out) {
    for (const auto& [label, text] : rows) {
        // Pads labels so the text starts at column 11: "state" gets 6 spaces, an empty
        // continuation label gets 11, and a label of 10 or more characters still gets one space.
        out << label << std::string(kLabelWidth - std::min(label.size(), kLabelWidth - 1), ' ')
            << text << "\n";
    }
}

// The program's status object; nullopt (with the reason on err) when it
// cannot be had.
std::optional<std::string> AskStatus(const link::TLinkedProgram& program, std::ostream& err) {
    link::TLinkClient client;
    const std::string name = ProgramName(program.Description);
    if (const int rc = client.Connect(program.SocketPath); rc != 0) {
        err << "brivanta-ctl: cannot reach " << name << ": " << std::strerror(rc) << "\n";
        return std::nullopt;
    }
    // The program is sent brivanta-ctl's class name before the status request.
    client.Announce(kClassName);
    auto status = client.RequestStatus();
    if (!status) {
        err << "brivanta-ctl: " << name << " did not answer (a program older than brivanta-ctl?)\n";
    } else if (!ParseJson(*status)) {
        err << "brivanta-ctl: " << name << " sent a status that is no JSON\n";
        status.reset();
    }
    return status;
}

}  // namespace

Rows StatusRows(const link::TProgramDescription& program, const JsonValue& status) {
    Rows rows;
    rows.emplace_back(KindName(program.Kind),
                      (program.Interactive ? "ID " + std::to_string(program.Number) + ", "
                                           : std::string("not interactive, ")) +
                          "process " + std::to_string(program.ProcessId));
    rows.emplace_back("settings", program.SettingsFile);
    if (program.Kind == link::TProgramKind::Client) {
        AddClientRows(status, rows);
    } else {
        AddServerRows(status, rows);
    }
    AddAlarms(status, rows);
    return rows;
}

int RunStatus(const CtlRequest& request, std::ostream& out, std::ostream& err) {
    const Selection selection = SelectPrograms(request);
    if (selection.programs.empty()) {
        SayNothingSelected(request, selection, err);
        // When something runs but nothing matches, this counts as a usage error; when nothing runs
        // at all, it counts as a failure.
        return selection.anyRunning ? kExitUsage : kExitFailed;
    }
    int exitCode = kExitDone;
    std::vector<std::string> entries;
    for (const link::TLinkedProgram& program : selection.programs) {
        const auto status = AskStatus(program, err);
        if (!status) {
            // A failed program sets the failed exit code, but the loop goes on with the rest.
            exitCode = kExitFailed;
        } else if (request.json) {
            entries.push_back(JsonEntry(program.Description, *status));
        } else {
            // In text mode, entries only records whether a program has been printed yet, which
            // puts one blank line between programs.
            out << (entries.empty() ? "" : "\n");
            entries.push_back(*status);
            // Dereferencing is sound because AskStatus returns only text that parsed.
            PrintRows(StatusRows(program.Description, *ParseJson(*status)), out);
        }
    }
    if (request.json) {
        // The array is printed even when some or all programs failed, and can be "[]".
        out << "[";
        for (size_t i = 0; i < entries.size(); ++i) {
            out << (i > 0 ? "," : "") << entries[i];
        }
        out << "]\n";
    }
    return exitCode;
}

}  // namespace brivanta::ctl
