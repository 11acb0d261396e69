/*
 * Shared steps of a program's main: parse the arguments, answer --help, --version and
 * --check-config, choose the settings file, then drive the engine host until a signal ends it. The
 * option helpers each return whether (or with which exit code) the program should stop, so a main
 * calls them in turn after a successful parse. SettingsPathFor and RunCheckConfigOption resolve
 * the same path, but only SettingsPathFor may create the file from the packaged example.
 * RunHostUntilSignal blocks, turning signals into work posted on the host's loop.
 */
#include "common/ProgramMain.h"

#include <csignal>
#include <iostream>
#include <vector>

#include "Version.h"
#include "common/ConfigCheck.h"
#include "common/ProfileSettings.h"
#include "common/ServiceNotify.h"
#include "common/SettingsHome.h"
#include "common/SignalWaiter.h"

namespace brivanta::common {

std::optional<TCommandLine> ParseProgramArguments(int argc, char** argv, const std::string& program,
                                                  bool allowPlay) {
    std::string error;
    // argv[0] is the program's own path and is left out of what the parser sees.
    auto line = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), allowPlay, error);
    if (!line) {
        // The usage follows the error so that an operator sees the accepted options; the empty
        // optional then reaches the caller through line.
        std::cerr << program << ": " << error << "\n" << UsageText(program, allowPlay);
    }
    return line;
}

bool RunHelpOption(const TCommandLine& line, const std::string& program, bool allowPlay) {
    if (line.help) {
        std::cout << UsageText(program, allowPlay) << std::flush;
    }
    // The flag itself is returned, so the caller can exit without checking the option again.
    return line.help;
}

bool RunVersionOption(const TCommandLine& line, const std::string& program) {
    if (line.version) {
        std::cout << program << ' ' << kVersionText << std::endl;
    }
    return line.version;
}

std::string SettingsPathFor(const TCommandLine& line, const char* argv0,
                            const std::string& program) {
    // An explicit --config is used as given, and nothing is created from the example.
    if (!line.configPath.empty()) {
        return line.configPath;
    }
    const auto home = TSettingsHome::OfProcess(ExecutablePath(argv0));
    const std::string path = home.PathFor(program);
    // A failure to create the file is only a warning: the path is still returned, and a missing
    // file leaves the program on its defaults.
    if (const auto error = PrepareSettingsFile(path, home.ExamplePathFor(program));
        !error.empty()) {
        std::cerr << program << ": " << error << "; the defaults apply\n";
    }
    return path;
}

std::optional<int> RunCheckConfigOption(
    const TCommandLine& line, const char* argv0, const std::string& program,
    const std::function<std::vector<TSettingsProblem>(const std::string&)>& check) {
    if (!line.checkConfig) {
        return std::nullopt;
    }
    // This is the same choice as SettingsPathFor, but without PrepareSettingsFile, so a check
    // never creates a file.
    const std::string path = !line.configPath.empty()
                                 ? line.configPath
                                 : TSettingsHome::OfProcess(ExecutablePath(argv0)).PathFor(program);
    return ReportConfigCheck(path, check(path), std::cout);
}

void RunHostUntilSignal(TEngineHost& host, const std::function<void()>& close,
                        const std::function<void()>& reload) {
    // The handler only posts work, so reload and close run on the loop's thread. The references it
    // captures stay valid because this function does not return before host.Run() does.
    TSignalWaiter signals([&](int signal) {
        // SIGHUP reloads; any other signal the waiter delivers stops the program.
        if (signal == SIGHUP) {
            TServiceNotify::Reloading();
            host.Post([&] {
                reload();
                // Ready comes once the reload has finished, closing the RELOADING state announced
                // above.
                TServiceNotify::Ready();
            });
            return;
        }
        TServiceNotify::Stopping();
        host.Post([&] {
            close();
            // Quit comes after close, so close has run on the loop before Run returns.
            host.Quit();
        });
    });
    // Under a service manager: ready once the loop turns, and alive for as
    // long as it keeps turning, so a loop that hangs is restarted.
    host.Post(TServiceNotify::Ready);
    // With no watchdog the interval is 0 and no timer is added; otherwise Alive comes from the
    // loop itself, so a stuck loop stops the pings.
    if (const int64_t aliveMs = TServiceNotify::AliveIntervalMs(); aliveMs > 0) {
        host.Loop().AddTimer(aliveMs, TServiceNotify::Alive);
    }
    // Blocks until a posted Quit ends the loop.
    host.Run();
}

}  // namespace brivanta::common
