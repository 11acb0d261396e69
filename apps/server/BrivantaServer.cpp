// The server program: with its window, or headless.

#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include "audio/ListOptions.h"
#include "audio/SystemDevices.h"
#include "common/EngineHost.h"
#include "common/JournalLine.h"
#include "common/ProgramMain.h"
#include "common/ResourceLimits.h"
#include "common/SignalWaiter.h"
#include "common/Utils.h"
#include "link/LinkFolder.h"
#include "server/engine/BrivantaServer.h"
#include "server/engine/StateJson.h"
#include "server/settings/ServerSettingsCheck.h"

#ifdef BRIVANTA_WITH_GUI
#include "gui/ServerProgram.h"
#endif

namespace {

using namespace brivanta;

// "status {...}" without its closing brace, so that the window's key can follow.
std::string StatusLine(const server::TServerState& state) {
    // The brace is dropped so that callers close the object themselves: the headless timer appends
    // "}" and WindowStatusLine appends the window key and then "}".
    std::string json = server::StateJson(state);
    json.pop_back();
    return "status " + json;
}

#ifdef BRIVANTA_WITH_GUI
// With the window: the status label as the window shows it, as a JSON string.
std::string WindowStatusLine(const server::TServerState& state, const std::string& shown) {
    return StatusLine(state) + ",\"window\":" + common::JsonText(shown) + "}";
}
#endif

// What both ways of running give the engine.
server::TBrivantaServer::Options EngineOptions(const common::TCommandLine& line,
                                               const std::string& settingsPath) {
    // Both ways of running share these options; each then adds its own callbacks for log or error
    // output.
    server::TBrivantaServer::Options options;
    options.settingsPath = settingsPath;
    options.instance = line.instance;
    options.linkFolder = link::DefaultLinkFolder();
    return options;
}

int RunHeadless(const common::TCommandLine& line, const std::string& settingsPath) {
    server::TSetting check;
    bool author = false;
    // Reading the settings here turns an unreadable file into a usage error before the clock, host
    // or devices exist.
    const auto status = server::ReadSettings(settingsPath, check, author);
    if (!status.ok) {
        std::cerr << "BrivantaServer: " << status.error << "\n";
        return common::kUsageError;
    }
    common::TSystemClock clock;
    common::TEngineHost host(clock);
    // The empty callback means device messages are not printed, unlike the client's headless run.
    const auto backend = audio::MakeSystemBackend(clock, {});
    server::TBrivantaServer::Options options = EngineOptions(line, settingsPath);
    // Each log entry is printed to stdout as one line in the shared stdout format.
    options.onLogShown = [format = common::TStdoutLogFormat()](const server::TLogEntry& entry) {
        std::cout << format(entry) << std::endl;
    };
    server::TBrivantaServer engine(host, *backend, options);
    // Start is posted to the host, so it runs as a task of the host's loop rather than on this
    // thread right away.
    host.Post([&] { engine.Start(); });
    if (line.statusIntervalMs > 0) {
        host.Loop().AddTimer(line.statusIntervalMs,
                             [&] { std::cout << StatusLine(*engine.State()) << "}" << std::endl; });
    }
    common::RunHostUntilSignal(
        host, [&] { engine.Close(); }, [&] { engine.RequestReload(); });
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Blocked before any thread starts, so later threads inherit the mask.
    common::TSignalWaiter::BlockSignals();
    // Every listener is a socket: the full table needs more than the usual 1,024.
    common::RaiseDescriptorLimit(2 * server::kMaxConnectionsLimit + 1024);
    const auto line = common::ParseProgramArguments(argc, argv, "BrivantaServer", false);
    if (!line) {
        return common::kUsageError;
    }
    if (common::RunHelpOption(*line, "BrivantaServer", false)) {
        return 0;
    }
    if (common::RunVersionOption(*line, "BrivantaServer")) {
        return 0;
    }
    if (const auto checked = common::RunCheckConfigOption(*line, argv[0], "BrivantaServer",
                                                          server::CheckSettingsFile)) {
        return *checked;
    }
    // Input direction: the server lists capture devices.
    if (audio::RunListOption(*line, audio::TWaveDirection::Input, std::cout)) {
        return 0;
    }
    const std::string settingsPath = common::SettingsPathFor(*line, argv[0], "BrivantaServer");
    if (line->headless) {
        return RunHeadless(*line, settingsPath);
    }
#ifdef BRIVANTA_WITH_GUI
    gui::TServerProgramOptions options;
    options.settingsPath = settingsPath;
    options.executablePath = common::ExecutablePath(argv[0]);
    // line and settingsPath are captured by reference; both belong to main and outlive
    // RunServerWindow.
    options.makeEngine = [&line, &settingsPath](
                             common::TEngineHost& host, audio::IWaveBackend& backend,
                             std::function<void(const std::string&)> onErrorMessage) {
        server::TBrivantaServer::Options engineOptions = EngineOptions(*line, settingsPath);
        // The window's error sink is moved into the engine options, so the engine's error messages
        // reach the window.
        engineOptions.onErrorMessage = std::move(onErrorMessage);
        auto engine = std::make_unique<server::TBrivantaServer>(host, backend, engineOptions);
        // The raw pointer is taken before ownership moves, and the start and stop callbacks use it
        // while TWindowEngine owns the engine.
        server::TBrivantaServer* started = engine.get();
        return gui::TWindowEngine<server::IServerControl>{
            std::move(engine), [started] { started->Start(); }, [started] { started->Close(); }};
    };
    options.printStatus = [](const server::TServerState& state, const std::string& shown) {
        std::cout << WindowStatusLine(state, shown) << std::endl;
    };
    return gui::RunServerWindow(*line, options, argc, argv);
#else
    std::cerr << "BrivantaServer: built without its window; run with --headless\n";
    return common::kUsageError;
#endif
}
