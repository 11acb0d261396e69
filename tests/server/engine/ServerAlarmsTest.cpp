// The server's alarms: the engine on its own loop thread in real time, on
// virtual devices, raising and clearing them and running its alarm command.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "LoopbackListener.h"
#include "TempDir.h"
#include "audio/SystemDevices.h"
#include "audio/WavWriter.h"
#include "common/EngineHost.h"
#include "protocol/StreamTestKit.h"
#include "server/ServerEngineFixture.h"
#include "server/engine/BrivantaServer.h"
#include "server/engine/ServerAlarms.h"

namespace brivanta::server {
namespace {

// Builds the INI settings text for one device and stream port. `more` is inserted after ExtPort
// and before [Codec], so any extra keys, such as AlarmCommand, belong to the [setting] section.
std::string SettingsText(const std::string& device, uint16_t port, const std::string& more = "") {
    return "[setting]\nName=Test FM\nDevice=" + device + "\nPort=" + std::to_string(port) +
           "\nAuto=1\nDelay=0\nExtPort=0\n" + more +
           "[Codec]\nDriver=MPEG Layer-3 (LAME)\nTag=85\nFormatIndex=11\n";
}

// Adds waits on top of the shared engine fixture. Each wait polls the engine's published state or
// its log, and returns false if testkit's wait gives up before the condition holds.
struct ServerAlarmsTest : test::ServerEngineTest {
    bool WaitFor(const std::function<bool(const TServerState&)>& done) {
        return testkit::WaitUntil([&] { return done(*engine->State()); });
    }
    // The log reaches the sink at the next work tick, after the state.
    bool Logged(const std::string& line) {
        return log.WaitForMatch([&](const std::string& seen) { return seen == line; });
    }
    // at() throws std::out_of_range while the alarm list is still empty, so call it only after a
    // wait has seen the alarms published.
    bool Raised(TServerAlarm alarm) { return engine->State()->alarms.at(alarm).raised; }
    void Apply(const std::string& settings) {
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before ReadSettings reads it back.
        std::ofstream(settingsPath) << settings;
        TSetting saved;
        bool author = false;
        // In a void helper, ASSERT_TRUE returns only from Apply, not from the test, so a caller
        // carries on after a failed read.
        ASSERT_TRUE(ReadSettings(settingsPath, saved, author).ok);
        // The request is taken up later on the engine's loop thread, so callers must wait on state
        // or log afterwards.
        engine->RequestApplySettings(saved);
    }
    // An alarm command that appends its arguments, one change a line, to `out`.
    std::string RecordingCommand(const std::string& out) {
        const std::string path = dir.Path("alarm.sh");
        // Each run appends one line of the form "name|change|text". The output path is
        // single-quoted inside the script, so it must contain no quote.
        test::WriteFileText(
            path, "#!/bin/sh\nprintf '%s|%s|%s\\n' \"$1\" \"$2\" \"$3\" >> '" + out + "'\n");
        // The engine runs this path as a command, so the script needs its execute bit.
        chmod(path.c_str(), 0755);
        return path;
    }
};

// Starts on a device that does not exist, then applies the virtual device. Each change is checked
// three ways: in the state, in the log and in the command's output file.
TEST_F(ServerAlarmsTest, AMissingInputDeviceRaisesInputDeviceLostUntilItCaptures) {
    const std::string out = dir.Path("alarms.txt");
    const std::string command = "AlarmCommand=" + RecordingCommand(out) + "\n";
    StartServer(SettingsText("No such card", 0, command));
    // The alarm list stays empty until the engine publishes it, so this checks for emptiness
    // before reading index 0.
    ASSERT_TRUE(
        WaitFor([](const TServerState& s) { return !s.alarms.empty() && s.alarms[0].raised; }));
    EXPECT_EQ(engine->State()->alarms[alInputDeviceLost],
              (common::TAlarm{"input_device_lost", true,
                              "\"No such card\" is not there or does not start", 1}));
    EXPECT_TRUE(
        Logged("Alarm raised: input device lost: \"No such card\" is not there or does not start"));

    Apply(SettingsText("Virtual tone", 0, command));
    ASSERT_TRUE(WaitFor([](const TServerState& s) { return s.online; }));
    EXPECT_FALSE(Raised(alInputDeviceLost));
    EXPECT_TRUE(Logged("Alarm cleared: input device lost: \"Virtual tone\" captures"));
    // Raised once though the start-up tried the device every tick.
    EXPECT_EQ(engine->State()->alarms[alInputDeviceLost].raises, 1u);
    const std::string expected =
        "input_device_lost|raised|\"No such card\" is not there or does not start\n"
        "input_device_lost|cleared|\"Virtual tone\" captures\n";
    // The command runs outside the test, so its file is polled rather than read once. On failure,
    // the message shows what the file actually holds.
    EXPECT_TRUE(testkit::WaitUntil([&] { return test::ReadFileText(out) == expected; }))
        << test::ReadFileText(out);
}

TEST_F(ServerAlarmsTest, AStreamPortThatCannotListenRaisesStreamOutputDownUntilAStop) {
    uint16_t taken = 0;
    // Keeps a loopback listener on a free port, so the server's bind on that same number fails;
    // `taken` receives the port number.
    const int holder = test::ListenOnLoopback(1, taken);
    StartServer(SettingsText("Virtual tone", taken));
    const std::string raised = "Alarm raised: stream output down: the stream port " +
                               std::to_string(taken) + " did not start";
    ASSERT_TRUE(Logged(raised));
    ASSERT_TRUE(WaitFor([](const TServerState& s) { return s.alarms[alStreamOutputDown].raised; }));
    EXPECT_FALSE(engine->State()->online);
    EXPECT_FALSE(Raised(alInputDeviceLost));

    engine->RequestStop();  // the stream is no longer meant to run
    ASSERT_TRUE(
        WaitFor([](const TServerState& s) { return !s.alarms[alStreamOutputDown].raised; }));
    EXPECT_TRUE(Logged("Alarm cleared: stream output down: the stream was stopped"));

    // Raised again by the next failure, and cleared once the port is free.
    engine->RequestRun();
    // The holder is still open here, so this run fails the same way and raises the alarm a second
    // time.
    ASSERT_TRUE(WaitFor([](const TServerState& s) { return s.alarms[alStreamOutputDown].raised; }));
    // Closing the listener frees the port, so the next run can bind to it.
    close(holder);
    engine->RequestRun();
    ASSERT_TRUE(WaitFor([](const TServerState& s) { return s.online; }));
    EXPECT_FALSE(Raised(alStreamOutputDown));
    // Two raises: one at start-up and one after the first RequestRun. The successful run adds
    // none.
    EXPECT_EQ(engine->State()->alarms[alStreamOutputDown].raises, 2u);
    EXPECT_TRUE(
        Logged("Alarm cleared: stream output down: streaming on port " + std::to_string(taken)));
}

// The fallback file is the only cover of the server's input: one that does
// not open is a warning line and an alarm, which clears once a file opens.
TEST_F(ServerAlarmsTest, AFallbackFileThatDoesNotOpenRaisesItsAlarmUntilOneOpens) {
    const std::string missing = dir.Path("missing.wav");
    const auto withFallback = [](const std::string& file) {
        return SettingsText("Virtual tone", 0) + "[Fallback]\nFile=" + file + "\n";
    };
    StartServer(withFallback(missing));
    ASSERT_TRUE(
        WaitFor([](const TServerState& s) { return s.alarms[alFallbackFileMissing].raised; }));
    // The alarm text is the path followed by the system's message for a missing file.
    EXPECT_EQ(engine->State()->alarms[alFallbackFileMissing].text,
              missing + ": No such file or directory");
    EXPECT_TRUE(Logged("Warning: Fallback: " + missing +
                       ": No such file or directory; tried again every 10 s"));
    EXPECT_TRUE(
        Logged("Alarm raised: fallback file missing: " + missing + ": No such file or directory"));

    const std::string present = dir.Path("present.wav");
    {
        // The block ends the writer before the settings point the server at this file.
        audio::TWavWriter writer;
        std::string error;
        ASSERT_TRUE(writer.Create(present, 44100, 2, error)) << error;
        // One second of stereo silence: 44100 frames times 2 channels gives 88200 samples.
        const std::vector<int16_t> silence(44100 * 2);
        ASSERT_TRUE(writer.Append(silence.data(), silence.size()));
    }
    Apply(withFallback(present));
    ASSERT_TRUE(
        WaitFor([](const TServerState& s) { return !s.alarms[alFallbackFileMissing].raised; }));
    // Only the prefix is matched, since the text after it is not fixed by this test.
    EXPECT_TRUE(log.WaitForMatch([](const std::string& line) {
        return line.starts_with("Alarm cleared: fallback file missing: ");
    }));
    EXPECT_TRUE(Logged("Fallback ready: " + present));
    EXPECT_FALSE(Raised(alFallbackFileMissing));
}

}  // namespace
}  // namespace brivanta::server
