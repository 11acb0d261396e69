// The client program: headless, or (later) with its window.

#include <ctime>
#include <iostream>
#include <string>

#include "audio/ListOptions.h"
#include "audio/SystemDevices.h"
#include "client/ClientLink.h"
#include "client/ClientLog.h"
#include "client/MainClient.h"
#include "client/SingleInstance.h"
#include "common/EngineHost.h"
#include "common/Priority.h"
#include "common/ProfileSettings.h"
#include "common/ProgramMain.h"
#include "common/SignalWaiter.h"
#include "link/LinkFolder.h"

namespace {

using namespace brivanta;

// Sets the computer's UTC clock to a day count; needs a privilege the client
// may lack, and then does nothing.
void SetSystemUtc(common::DayCount days) {
    const int64_t unixMs = common::UnixMsFromDayCount(days);
    timespec time{};
    // Splits milliseconds into seconds and nanoseconds: 1500 ms gives 1 s and 500000000 ns.
    time.tv_sec = static_cast<time_t>(unixMs / 1000);
    time.tv_nsec = static_cast<long>(unixMs % 1000) * 1000000L;
    // The result is not checked; without the privilege the clock simply stays as it was.
    clock_settime(CLOCK_REALTIME, &time);
}

int RunHeadless(const common::CommandLine& line, const std::string& settingsPath) {
    common::RaiseProcessPriority();  // before any thread starts, so that all inherit it
    client::TSetting settings;
    // Settings are read before anything else opens; an unreadable file exits with the usage error
    // code.
    const auto status = client::ReadSettings(settingsPath, settings);
    if (!status.ok) {
        std::cerr << "BrivantaClient: " << status.error << "\n";
        return common::kUsageError;
    }
    const std::string linkFolder = link::DefaultLinkFolder();
    std::string folderError;
    link::PrepareLinkFolder(linkFolder, folderError);  // a failure is the link's to report
    client::TSingleInstance instance;
    // Keyed by link folder and settings path. HeldByOther asks the running client to show its
    // window and exits with 1; Failed goes on without the guard.
    switch (instance.Acquire(linkFolder, settingsPath)) {
        case client::TSingleInstance::Result::HeldByOther: {
            const bool asked = client::AskClientToShowWindow(linkFolder, instance.OtherPid());
            std::cerr << "BrivantaClient: a client with the settings file "
                      << common::AbsoluteSettingsPath(settingsPath) << " already runs (process "
                      << instance.OtherPid() << ")"
                      << (asked ? "; it was asked to show its window" : "") << "\n";
            return 1;
        }
        case client::TSingleInstance::Result::Failed:
            std::cerr << "BrivantaClient: " << instance.Error()
                      << "; a second client with these settings is not prevented\n";
            break;
        case client::TSingleInstance::Result::Acquired:
            break;
    }
    // These locals are declared before the engine, so the engine is destroyed first and never
    // outlives what it was built with.
    common::SystemClock clock;
    common::EngineHost host(clock);
    const auto devices = audio::MakeSystemBackend(
        clock, [](const std::string& text) { std::cout << text << std::endl; });
    client::NullClientLink link;
    client::TClientLog log(clock, [](const client::TLogEntry& entry) {
        std::cout << common::FormatLogLine(entry) << std::endl;
    });
    client::ClientEnvironment environment{
        clock,        *devices,     link, log,       audio::msacm::CreateCodecLayer(),
        settingsPath, SetSystemUtc, {},   linkFolder};
    client::TBrivantaClient engine(host.Loop(), environment);
    engine.FormCreate(settings);
    if (line.play) {
        engine.RequestPlay();
    }
    if (line.statusIntervalMs > 0) {
        // Prints status every statusIntervalMs. The lambda captures engine by reference, which
        // holds because the loop runs only inside RunHeadless.
        host.Loop().AddTimer(line.statusIntervalMs, [&] {
            std::cout << "status " << client::StatusJson(engine.Status()) << std::endl;
        });
    }
    // Blocks until a signal arrives. The first callback closes the engine, and the second rereads
    // the settings file.
    common::RunHostUntilSignal(
        host, [&] { engine.FormClose(); }, [&] { engine.ReloadSettings(); });
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Called before arguments are parsed and before any thread starts.
    common::SignalWaiter::BlockSignals();
    const auto line = common::ParseProgramArguments(argc, argv, "BrivantaClient", true);
    if (!line) {
        return common::kUsageError;
    }
    if (common::RunHelpOption(*line, "BrivantaClient", true)) {
        return 0;
    }
    // Help and device listing return 0 without starting the client.
    if (audio::RunListOption(*line, audio::WaveDirection::Output, std::cout)) {
        return 0;
    }
    // Only headless mode runs; anything else exits with the usage error code.
    if (!line->headless) {
        std::cerr << "BrivantaClient: the window is not built yet; run with --headless\n";
        return common::kUsageError;
    }
    return RunHeadless(*line, common::SettingsPathFor(*line, argv[0]));
}
