// The client program: with its window, or headless.

#include <ctime>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/ListOptions.h"
#include "audio/SystemDevices.h"
#include "client/engine/BrivantaClient.h"
#include "client/engine/SingleInstance.h"
#include "client/report/ClientLink.h"
#include "client/report/ClientLog.h"
#include "client/settings/ClientSettingsCheck.h"
#include "common/EngineHost.h"
#include "common/JournalLine.h"
#include "common/Priority.h"
#include "common/ProfileSettings.h"
#include "common/ProgramMain.h"
#include "common/SignalWaiter.h"
#include "common/Utils.h"
#include "link/LinkFolder.h"

#ifdef BRIVANTA_WITH_GUI
#include "gui/ClientProgram.h"
#endif

namespace {

using namespace brivanta;

#ifdef BRIVANTA_WITH_GUI
// A status line with the window's status label as a JSON string and the
// number of lit segments of its meter.
std::string WindowStatusLine(const client::TClientStatus& status, const std::string& shown,
                             int meterLit) {
    // StatusJson yields a JSON object, so dropping its last character reopens it: the window and
    // meter keys are appended inside the same object and the final "}" closes it again, giving for
    // instance {...,"window":"Playing","meter":3}.
    std::string json = client::StatusJson(status);
    json.pop_back();  // the closing brace
    return "status " + json + ",\"window\":" + common::JsonText(shown) +
           ",\"meter\":" + std::to_string(meterLit) + "}";
}
#endif

// Sets the computer's UTC clock to a day count; needs a privilege the client
// may lack, and then does nothing.
void SetSystemUtc(common::DayCount days) {
    // The day count becomes Unix milliseconds and is then split for timespec: 1234 ms, for
    // example, gives tv_sec 1 and tv_nsec 234 * 1000000 = 234000000.
    const int64_t unixMs = common::UnixMsFromDayCount(days);
    timespec time{};
    time.tv_sec = static_cast<time_t>(unixMs / 1000);
    time.tv_nsec = static_cast<long>(unixMs % 1000) * 1000000L;
    clock_settime(CLOCK_REALTIME, &time);
}

// What both ways of running need before the engine starts: the settings as
// read, the local link's folder and the lock that keeps one client per
// settings file. Gives an exit code when the program must end here.
struct StartUp {
    // Filled by PrepareStart and then read by the headless run or by the window's engine factory.
    client::TSetting settings;
    std::vector<common::TSettingsProblem> unknownKeys;  // logged by the engine at its start
    std::string linkFolder;
    // Lives inside StartUp, which main keeps until it returns, so whatever Acquire took spans the
    // whole run.
    client::TSingleInstance instance;
};

// Returns nullopt to carry on, or the exit code to end with: kUsageError when the settings cannot
// be read, or 1 when another client holds the same settings file.
std::optional<int> PrepareStart(const std::string& settingsPath, StartUp& start) {
    const auto status = client::ReadSettings(settingsPath, start.settings);
    if (!status.ok) {
        std::cerr << "BrivantaClient: " << status.error << "\n";
        return common::kUsageError;
    }
    // The unknown keys are kept rather than reported here, so that the engine logs them with its
    // own start.
    start.unknownKeys = status.unknownKeys;
    start.linkFolder = link::DefaultLinkFolder();
    std::string folderError;
    // folderError is not read afterwards, so a folder that cannot be prepared does not stop the
    // start.
    link::PrepareLinkFolder(start.linkFolder, folderError);  // a failure is the link's to report
    client::TSingleInstance& instance = start.instance;
    // The lock is taken before any engine, device or window exists, so a refused second start
    // touches none of them.
    switch (instance.Acquire(start.linkFolder, settingsPath)) {
        case client::TSingleInstance::Result::HeldByOther: {
            // The running client is asked through the link folder to show its window, and the
            // message below tells whether that request was delivered.
            const bool asked = client::AskClientToShowWindow(start.linkFolder, instance.OtherPid());
            std::cerr << "BrivantaClient: a client with the settings file "
                      << common::AbsoluteSettingsPath(settingsPath) << " already runs (process "
                      << instance.OtherPid() << ")"
                      << (asked ? "; it was asked to show its window" : "") << "\n";
            return 1;
        }
        // A lock that could not be taken only warns; the program still starts.
        case client::TSingleInstance::Result::Failed:
            std::cerr << "BrivantaClient: " << instance.Error()
                      << "; a second client with these settings is not prevented\n";
            break;
        case client::TSingleInstance::Result::Acquired:
            break;
    }
    return std::nullopt;
}

// What both ways of running give the engine; everything outlives it.
client::TClientEnvironment ProgramEnvironment(common::IClock& clock, audio::IWaveBackend& devices,
                                              client::IClientLink& link, client::TClientLog& log,
                                              const std::string& settingsPath,
                                              const std::string& linkFolder) {
    // The members are filled in order: the settings path, then SetSystemUtc as the clock-setting
    // callback, then a value-initialised member, then the link folder.
    return {clock,        devices,      link, log,       audio::msacm::CreateCodecLayer(),
            settingsPath, SetSystemUtc, {},   linkFolder};
}

// Every object built here lives on this stack frame until RunHostUntilSignal returns, so the timer
// and signal lambdas may capture them by reference.
int RunHeadless(const common::TCommandLine& line, const std::string& settingsPath,
                const StartUp& start) {
    common::TSystemClock clock;
    common::TEngineHost host(clock);
    const auto devices = audio::MakeSystemBackend(
        clock, [](const std::string& text) { std::cout << text << std::endl; });
    client::TNullClientLink link;
    client::TClientLog log(clock,
                           [format = common::TStdoutLogFormat()](const client::TLogEntry& entry) {
                               std::cout << format(entry) << std::endl;
                           });
    client::TBrivantaClient engine(
        host, ProgramEnvironment(clock, *devices, link, log, settingsPath, start.linkFolder));
    // Start comes before RequestPlay, so the --play request reaches an engine that already holds
    // its settings.
    engine.Start(start.settings, start.unknownKeys);
    if (line.play) {
        engine.RequestPlay();
    }
    // An interval of zero or less adds no timer and prints no status lines.
    if (line.statusIntervalMs > 0) {
        host.Loop().AddTimer(line.statusIntervalMs, [&] {
            std::cout << "status " << client::StatusJson(engine.Status()) << std::endl;
        });
    }
    // Blocks here: the first lambda closes the engine and the second reloads its settings.
    common::RunHostUntilSignal(
        host, [&] { engine.Close(); }, [&] { engine.ReloadSettings(); });
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Blocked first, before any thread exists, so threads created later inherit the blocked mask
    // and the signals stay pending for the signal waiter.
    common::TSignalWaiter::BlockSignals();
    const auto line = common::ParseProgramArguments(argc, argv, "BrivantaClient", true);
    if (!line) {
        return common::kUsageError;
    }
    // Help, version, config check and device listing each end the program before the settings are
    // read or the lock is taken, so they also work while another client runs.
    if (common::RunHelpOption(*line, "BrivantaClient", true)) {
        return 0;
    }
    if (common::RunVersionOption(*line, "BrivantaClient")) {
        return 0;
    }
    // checked holds an exit code only when the config-check option was given.
    if (const auto checked = common::RunCheckConfigOption(*line, argv[0], "BrivantaClient",
                                                          client::CheckSettingsFile)) {
        return *checked;
    }
    // Output direction: the client lists playback devices.
    if (audio::RunListOption(*line, audio::TWaveDirection::Output, std::cout)) {
        return 0;
    }
    const std::string settingsPath = common::SettingsPathFor(*line, argv[0], "BrivantaClient");
    common::RaiseProcessPriority();  // before any thread starts, so that all inherit it
    StartUp start;
    // Any value here is an exit code, and the program ends with it.
    if (const auto exitCode = PrepareStart(settingsPath, start)) {
        return *exitCode;
    }
    // The headless path needs nothing from the window, so it also runs in builds without it.
    if (line->headless) {
        return RunHeadless(*line, settingsPath, start);
    }
#ifdef BRIVANTA_WITH_GUI
    gui::TClientProgramOptions options;
    options.settingsPath = settingsPath;
    options.executablePath = common::ExecutablePath(argv[0]);
    options.settings = start.settings;
    client::TNullClientLink noLink;
    // noLink, settingsPath and start are captured by reference and live in main's frame until
    // RunClientWindow returns.
    options.makeEngine = [&](common::IClock& clock, common::TEngineHost& host,
                             audio::IWaveBackend& devices, client::TClientLog& log) {
        auto engine = std::make_unique<client::TBrivantaClient>(
            host, ProgramEnvironment(clock, devices, noLink, log, settingsPath, start.linkFolder));
        // The raw pointer is taken before the unique_ptr moves into TWindowEngine; it stays valid
        // as long as that owner keeps the engine.
        client::TBrivantaClient* started = engine.get();
        return gui::TWindowEngine<client::IClientControl>{
            std::move(engine),
            [started, settings = start.settings, unknownKeys = start.unknownKeys] {
                started->Start(settings, unknownKeys);
            },
            [started] { started->Close(); }};
    };
    options.printStatus = [](const client::TClientStatus& status, const std::string& shown,
                             int meterLit) {
        std::cout << WindowStatusLine(status, shown, meterLit) << std::endl;
    };
    return gui::RunClientWindow(*line, options, argc, argv);
#else
    // Without the window only --headless can run, so anything else ends as a usage error.
    std::cerr << "BrivantaClient: built without its window; run with --headless\n";
    return common::kUsageError;
#endif
}
