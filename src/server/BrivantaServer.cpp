// The server program: headless, or (later) with its window.

#include <cstdio>
#include <iostream>
#include <string>

#include "audio/ListOptions.h"
#include "audio/SystemDevices.h"
#include "common/EngineHost.h"
#include "common/ProgramMain.h"
#include "common/SignalWaiter.h"
#include "link/LinkFolder.h"
#include "server/MainServer.h"

namespace {

using namespace brivanta;

// Formats the engine state as one line of JSON after the word status; snprintf cuts anything
// longer than the 160-byte buffer.
std::string StatusLine(const server::TServerState& state) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "status {\"state\":\"%s\",\"listeners\":%d,\"queue\":%zu,\"seq\":%u}",
                  state.Online ? "online" : "down", state.Listeners, state.Queue,
                  static_cast<unsigned>(state.Seq));
    return text;
}

// The settings are read here only to check them before any engine object is built; a failed read
// ends with the usage error code.
int RunHeadless(const common::CommandLine& line, const std::string& settingsPath) {
    server::TSetting check;
    bool author = false;
    const auto status = server::ReadSettings(settingsPath, check, author);
    if (!status.ok) {
        std::cerr << "BrivantaServer: " << status.error << "\n";
        return common::kUsageError;
    }
    common::SystemClock clock;
    common::EngineHost host(clock);
    const auto backend = audio::MakeSystemBackend(clock, {});
    server::TBrivantaServer::Options options;
    options.settingsPath = settingsPath;
    options.linkFolder = link::DefaultLinkFolder();
    options.onLogShown = [](const server::TLogEntry& entry) {
        std::cout << common::FormatLogLine(entry) << std::endl;
    };
    server::TBrivantaServer engine(host, *backend, options);
    // Start is posted rather than called, so that it runs on the host's loop thread, where the
    // server's public members must run.
    host.Post([&] { engine.Start(); });
    if (line.statusIntervalMs > 0) {
        // The status timer is only added for a positive interval; State() may be called from any
        // thread.
        host.Loop().AddTimer(line.statusIntervalMs,
                             [&] { std::cout << StatusLine(*engine.State()) << std::endl; });
    }
    common::RunHostUntilSignal(
        host, [&] { engine.Close(); }, [&] { engine.RequestReload(); });
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    common::SignalWaiter::BlockSignals();
    const auto line = common::ParseProgramArguments(argc, argv, "BrivantaServer", false);
    if (!line) {
        return common::kUsageError;
    }
    // The help and device-list options each end the program with 0 when they have handled the
    // command line.
    if (common::RunHelpOption(*line, "BrivantaServer", false)) {
        return 0;
    }
    if (audio::RunListOption(*line, audio::WaveDirection::Input, std::cout)) {
        return 0;
    }
    // Only headless running is built, so without --headless the program ends with the usage error
    // code.
    if (!line->headless) {
        std::cerr << "BrivantaServer: the window is not built yet; run with --headless\n";
        return common::kUsageError;
    }
    return RunHeadless(*line, common::SettingsPathFor(*line, argv[0]));
}
