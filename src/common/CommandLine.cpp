/*
 * Parses a program's command-line arguments into a TCommandLine, checking value ranges and which
 * options may be combined. It also builds the usage text and finds the running executable's path.
 * The allowPlay flag picks the program: with it --play is accepted and --instance is not, without
 * it the reverse. An option that is not accepted falls through to the unknown-argument error. A
 * failure returns nullopt with the reason in error.
 */
#include "common/CommandLine.h"

#include <algorithm>
#include <filesystem>

#include "common/ProfileFile.h"

namespace brivanta::common {

namespace {

// The integer value of an option, within [min, max].
bool IntegerValue(const std::string& option, const std::string& text, int min, int max, int& value,
                  std::string& error) {
    const auto number = ParseInteger(text);
    // Example: --rate 7000 fails with "--rate needs a number from 8000 to 192000, not "7000"".
    // Text that does not parse as an integer fails the same way.
    if (!number || *number < min || *number > max) {
        error = option + " needs a number from " + std::to_string(min) + " to " +
                std::to_string(max) + ", not \"" + text + "\"";
        return false;
    }
    value = static_cast<int>(*number);
    return true;
}

}  // namespace

bool IsInstanceName(const std::string& name) {
    const auto allowed = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-';
    };
    // Example: node-1.a passes; .hidden, -x, an empty name and a name of 65 characters fail.
    return !name.empty() && name.size() <= 64 && name[0] != '.' && name[0] != '-' &&
           std::all_of(name.begin(), name.end(), allowed);
}

std::optional<TCommandLine> ParseCommandLine(const std::vector<std::string>& args, bool allowPlay,
                                             std::string& error) {
    TCommandLine line;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool hasValue = i + 1 < args.size();
        // This checks only that a value follows. Each option that takes a value then consumes it
        // with args[++i], so the loop skips over it.
        const auto needValue = [&]() -> bool {
            if (!hasValue) {
                error = arg + " needs a value";
            }
            return hasValue;
        };
        // --help and --version return at once with only that flag set. Options already read are
        // dropped and the rest is not looked at, even an unknown argument.
        if (arg == "--help" || arg == "-h") {
            TCommandLine help;
            help.help = true;
            return help;
        }
        if (arg == "--version") {
            TCommandLine version;
            version.version = true;
            return version;
        }
        if (arg == "--headless") {
            line.headless = true;
        } else if (arg == "--play" && allowPlay) {
            line.play = true;
        } else if (arg == "--list-devices") {
            line.listDevices = true;
        } else if (arg == "--list-codecs") {
            line.listCodecs = true;
        } else if (arg == "--check-config") {
            line.checkConfig = true;
        } else if (arg == "--json") {
            line.json = true;
        } else if (arg == "--config") {
            if (!needValue()) {
                return std::nullopt;
            }
            line.configPath = args[++i];
        } else if (arg == "--instance" && !allowPlay) {
            if (!needValue()) {
                return std::nullopt;
            }
            line.instance = args[++i];
            if (!IsInstanceName(line.instance)) {
                error =
                    "--instance needs a name of letters, digits, '.', '_' and '-' (at most "
                    "64, not beginning with '.' or '-'), not \"" +
                    line.instance + "\"";
                return std::nullopt;
            }
        } else if (arg == "--status-interval") {
            if (!needValue() ||
                !IntegerValue(arg, args[++i], 1, 86400000, line.statusIntervalMs, error)) {
                return std::nullopt;
            }
        } else if (arg == "--rate") {
            if (!needValue() || !IntegerValue(arg, args[++i], 8000, 192000, line.rate, error)) {
                return std::nullopt;
            }
        } else if (arg == "--channels") {
            if (!needValue() || !IntegerValue(arg, args[++i], 1, 2, line.channels, error)) {
                return std::nullopt;
            }
        } else {
            error = "unknown argument \"" + arg + "\"";
            return std::nullopt;
        }
    }
    // The combination rules run after all arguments are read, so the order of options on the line
    // does not matter.
    if (line.listDevices && line.listCodecs) {
        error = "--list-devices and --list-codecs cannot be combined";
        return std::nullopt;
    }
    if (line.checkConfig && (line.listDevices || line.listCodecs)) {
        error = "--check-config cannot be combined with a listing";
        return std::nullopt;
    }
    // --json alone, or with only --check-config, is refused; it needs one of the two listings.
    if (line.json && !line.listDevices && !line.listCodecs) {
        error = "--json goes with --list-devices or --list-codecs";
        return std::nullopt;
    }
    return line;
}

std::string UsageText(const std::string& program, bool allowPlay) {
    // Each program's usage lists only the option it accepts, --play or --instance.
    const std::string play = allowPlay ? " [--play]" : " [--instance NAME]";
    return "usage: " + program + " [--headless] [--config FILE]" + play +
           " [--status-interval MS]\n"
           "       " +
           program +
           " --check-config [--config FILE]\n"
           "       " +
           program +
           " --list-devices [--json]\n"
           "       " +
           program +
           " --list-codecs [--rate HZ] [--channels N] [--json]\n"
           "       " +
           program + " --version\n       " + program + " --help\n";
}

std::string ExecutablePath(const std::string& fallback) {
    std::error_code ec;
    // Reads the /proc/self/exe link; where it cannot be read, as on a system without procfs,
    // fallback is returned.
    const auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? fallback : path.string();
}

}  // namespace brivanta::common
