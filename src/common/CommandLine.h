#pragma once

#include <optional>
#include <string>
#include <vector>

namespace brivanta::common {

// The command line both programs share:
//   [--headless] [--config FILE] [--status-interval MS] [--play]
//   [--instance NAME] (the server only)
//   --check-config [--config FILE]
//   --list-devices [--json]
//   --list-codecs [--rate HZ] [--channels N] [--json]
//   --version
//   --help | -h
struct TCommandLine {
    bool help = false;     // print the usage and exit; the other arguments are ignored
    bool version = false;  // print the version and exit; the other arguments are ignored
    bool headless = false;
    bool play = false;  // the client only
    bool listDevices = false;
    bool listCodecs = false;
    bool checkConfig = false;  // check the settings file, print its problems and exit
    bool json = false;         // a listing as one JSON array instead of a header and lines
    std::string configPath;    // empty: beside the executable
    // The server only: the name of one of several servers on a machine
    // (--instance), which its daily log files carry; empty: none.
    std::string instance;
    int statusIntervalMs = 0;
    int rate = 44100;
    int channels = 2;
};

// Parses argv; on a bad argument returns nullopt and sets error to a message
// naming it. allowPlay: whether --play is an option of this program.
std::optional<TCommandLine> ParseCommandLine(const std::vector<std::string>& args, bool allowPlay,
                                             std::string& error);

// Whether a text may name an instance: 1 to 64 letters, digits, '.', '_'
// and '-', not beginning with '.' or '-' (it becomes part of file names).
bool IsInstanceName(const std::string& name);

// The usage text for a program.
std::string UsageText(const std::string& program, bool allowPlay);

// The path of the running executable (/proc/self/exe), or fallback.
std::string ExecutablePath(const std::string& fallback);

}  // namespace brivanta::common
