#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/CommandLine.h"
#include "common/EngineHost.h"
#include "common/SettingsCheck.h"

namespace brivanta::common {

// The exit code of a bad command line or unreadable settings.
inline constexpr int kUsageError = 2;

// Parses a program's arguments; on a bad one prints the message and the usage
// on stderr and returns nothing.
std::optional<TCommandLine> ParseProgramArguments(int argc, char** argv, const std::string& program,
                                                  bool allowPlay);

// With --help prints the usage on stdout and returns true: the program then
// exits with code 0.
bool RunHelpOption(const TCommandLine& line, const std::string& program, bool allowPlay);

// With --version prints "PROGRAM a.b.c.d" on stdout and returns true: the
// program then exits with code 0.
bool RunVersionOption(const TCommandLine& line, const std::string& program);

// The settings file: --config, else the program's home (TSettingsHome), made
// from the packaged example on a user's first start.
std::string SettingsPathFor(const TCommandLine& line, const char* argv0,
                            const std::string& program);

// With --check-config: runs check on the settings file a start would read
// (--config, else the program's home, where nothing is made), prints every
// problem on stdout and returns the exit code, 0 without a problem and
// kUsageError with any. nullopt without the option.
std::optional<int> RunCheckConfigOption(
    const TCommandLine& line, const char* argv0, const std::string& program,
    const std::function<std::vector<TSettingsProblem>(const std::string&)>& check);

// Drives the engine's loop on the calling thread until SIGINT or SIGTERM,
// which run close on the loop and end it; SIGHUP runs reload on the loop.
// Under systemd it tells the service manager when the loop is ready, reloads
// and stops, and pets the unit's watchdog from the loop.
// Needs TSignalWaiter::BlockSignals at the start of main.
void RunHostUntilSignal(TEngineHost& host, const std::function<void()>& close,
                        const std::function<void()>& reload);

}  // namespace brivanta::common
