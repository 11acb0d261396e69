// The client's alarms: the watch's rules as a table, and the engine on a
// virtual clock raising and clearing them, with its alarm command run.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"
#include "audio/VirtualDevices.h"
#include "audio/WavWriter.h"
#include "client/ClientTestKit.h"
#include "client/engine/AlarmWatch.h"
#include "client/engine/BrivantaClient.h"
#include "protocol/StreamTestKit.h"
#include "server/net/ListenerRegistry.h"
#include "server/outputs/NetPorts.h"
#include "server/stream/StreamQueue.h"

namespace brivanta::client {
namespace {

using testkit::ClosedPort;

// Each row is one cycle of the watch; `lines` are the log lines it writes.
TEST(AlarmWatchTest, EachAlarmIsRaisedAndClearedByItsRule) {
    struct Row {
        int64_t now;
        TClientState state;
        double buffered;
        bool fallback;
        TDeviceState device;
        std::vector<std::string> lines;
    };
    const Row rows[] = {
        {0, csStop, 0, false, dsNone, {}},
        {100, csConnect, 0, false, dsOpen, {}},
        {2099, csLogin, 0, false, dsOpen, {}},  // under the grace
        {2100,
         csOffline,
         0,
         false,
         dsOpen,
         {"Alarm raised: link down: not online for 2 s (a:2102)"}},
        {2500,
         csOffline,
         0,
         true,
         dsOpen,
         {"Alarm raised: playing fallback: the stream is down, the fallback file plays"}},
        {3000, csOnline, 0.9, true, dsOpen, {"Alarm cleared: link down: online at a:2102"}},
        {3100,
         csOnline,
         0.9,
         false,
         dsOpen,
         {"Alarm cleared: playing fallback: the stream plays again"}},
        {4000, csOnline, 0.2, false, dsOpen, {}},  // below a quarter of 1 s from here
        {4999, csOnline, 0.2, false, dsOpen, {}},
        {5000, csOnline, 0.24, false, dsOpen, {"Alarm raised: buffer low: 0.24 s held of 1.00 s"}},
        {5100, csOnline, 0.4, false, dsOpen, {}},  // above a quarter, below half: stays
        {5200, csOnline, 0.5, false, dsOpen, {"Alarm cleared: buffer low: 0.50 s held of 1.00 s"}},
        {5300, csOnline, 0.1, false, dsOpen, {}},
        {5900, csOffline, 0.1, false, dsOpen, {}},  // offline the time below starts again
        {6000, csOnline, 0.1, false, dsOpen, {}},
        {7000, csOnline, 0.1, false, dsOpen, {"Alarm raised: buffer low: 0.10 s held of 1.00 s"}},
        {7100,
         csStop,
         0.1,
         false,
         dsMissing,
         {"Alarm cleared: buffer low: client stopped",
          "Alarm raised: output device lost: \"Speakers\" is missing or stopped playing"}},
        {9000, csStop, 0, false, dsMissing, {}},  // stopped: no link down
        {9100,
         csConnect,
         0,
         false,
         dsOpen,
         {"Alarm cleared: output device lost: \"Speakers\" plays"}},
        {11100,
         csConnect,
         0,
         false,
         dsOpen,
         {"Alarm raised: link down: not online for 2 s (a:2102)"}},
        {11200, csStop, 0, false, dsOpen, {"Alarm cleared: link down: client stopped"}},
    };
    std::vector<std::string> lines;
    common::TAlarms alarms(kClientAlarms, [&](const std::string& line) { lines.push_back(line); });
    TAlarmWatch watch(alarms, [](audio::TSilenceWatch, double, double) {});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.now);
        lines.clear();
        watch.Cycle({row.now, row.state, "a:2102", row.buffered, 1.0, row.fallback, row.device,
                     "Speakers", "", "", false});
        EXPECT_EQ(lines, row.lines);
    }
}

// The fallback file's alarm: raised while the file does not open and
// nothing else covers an outage, cleared by each way out of that.
TEST(AlarmWatchTest, AFallbackFileThatDoesNotOpenIsAnAlarmOnlyAsTheOnlyCover) {
    const std::string failure = "/srv/f.wav: No such file or directory";
    const std::string raised = "Alarm raised: fallback file missing: " + failure +
                               "; no backup server or second path covers an outage";
    struct Step {
        bool covered;
        std::string file;
        std::string failure;
        bool ready;
        std::vector<std::string> lines;
    };
    const Step steps[] = {
        {true, "/srv/f.wav", failure, false, {}},  // a backup server covers
        {false, "/srv/f.wav", failure, false, {raised}},
        {false, "/srv/f.wav", failure, false, {}},  // raised once
        {true,
         "/srv/f.wav",
         failure,
         false,
         {"Alarm cleared: fallback file missing: a backup server or second path covers an "
          "outage"}},
        {false, "/srv/f.wav", failure, false, {raised}},
        {false,
         "/srv/f.wav",
         "",
         true,
         {"Alarm cleared: fallback file missing: /srv/f.wav is ready"}},
        {false, "/srv/f.wav", failure, false, {raised}},
        {false,
         "/srv/g.wav",
         "",
         false,
         {"Alarm cleared: fallback file missing: /srv/g.wav is being opened"}},
        {false, "/srv/f.wav", failure, false, {raised}},
        {false, "", "", false, {"Alarm cleared: fallback file missing: no fallback file is set"}},
    };
    std::vector<std::string> lines;
    common::TAlarms alarms(kClientAlarms, [&](const std::string& line) { lines.push_back(line); });
    TAlarmWatch watch(alarms, [](audio::TSilenceWatch, double, double) {});
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        const Step& step = steps[i];
        lines.clear();
        watch.FollowCover(step.covered);
        watch.Cycle({0, csOnline, "a:2102", 1, 1, false, dsOpen, "Speakers", step.file,
                     step.failure, step.ready});
        EXPECT_EQ(lines, step.lines);
    }
}

// What the silence detector is armed with after each step, and the log
// lines of the step.
TEST(AlarmWatchTest, TheSilenceAlarmArmsItsDetectorForSilenceThenForSound) {
    struct Armed {
        audio::TSilenceWatch mode;
        double seconds;
        double levelDb;
        bool operator==(const Armed&) const = default;
    };
    std::vector<std::string> lines;
    std::vector<Armed> armed;
    common::TAlarms alarms(kClientAlarms, [&](const std::string& line) { lines.push_back(line); });
    TAlarmWatch watch(alarms, [&](audio::TSilenceWatch mode, double seconds, double levelDb) {
        armed.push_back({mode, seconds, levelDb});
    });
    const auto cycle = [&](TClientState state) {
        watch.Cycle({0, state, "a:2102", 1, 1, false, dsOpen, "Speakers", "", "", false});
    };
    struct Step {
        std::function<void()> act;
        std::vector<std::string> lines;
        std::vector<Armed> armed;
    };
    const Step steps[] = {
        {[&] { watch.FollowSilence(30, -60); }, {}, {{audio::swSilence, 30, -60}}},
        {[&] { watch.SilenceDetected(audio::swSilence); },
         {"Alarm raised: output silent: below -60 dB for 30 s"},
         {{audio::swSound, 2, -60}}},
        {[&] { cycle(csOnline); }, {}, {}},
        {[&] { watch.SilenceDetected(audio::swSound); },
         {"Alarm cleared: output silent: above -60 dB for 2 s"},
         {{audio::swSilence, 30, -60}}},
        {[&] { watch.SilenceDetected(audio::swSilence); },
         {"Alarm raised: output silent: below -60 dB for 30 s"},
         {{audio::swSound, 2, -60}}},
        {[&] { cycle(csStop); },
         {"Alarm cleared: output silent: client stopped"},
         {{audio::swSilence, 30, -60}}},
        {[&] { watch.SilenceDetected(audio::swSilence); },
         {"Alarm raised: output silent: below -60 dB for 30 s"},
         {{audio::swSound, 2, -60}}},
        {[&] { watch.FollowSilence(0, -60); },
         {"Alarm cleared: output silent: the alarm is switched off"},
         {{audio::swSilence, 0, -60}}},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        lines.clear();
        armed.clear();
        steps[i].act();
        EXPECT_EQ(lines, steps[i].lines);
        EXPECT_EQ(armed, steps[i].armed);
    }
}

// The engine on a virtual clock against a stream port on loopback that the
// test starts, fills and stops.
struct ClientAlarmsTest : ::testing::Test {
    test::TempDir dir;
    common::TVirtualClock clock{100000};
    common::TEngineHost host{clock};
    testkit::RecordingLink link;
    testkit::TimedLines lines{clock};
    TClientLog log{clock, lines.Sink()};
    TSetting settings = testkit::DefaultSettings();
    audio::TVirtualBackend devices{clock, audio::TVirtualDeviceConfig{}};
    std::unique_ptr<TBrivantaClient> client;

    common::TSystemClock serverClock;
    brivanta::testkit::LogSink serverLog;
    server::TStreamQueue queue;
    server::TListenerRegistry registry{serverClock};
    server::TNetPorts server{queue, registry, {serverLog.Writer(), {}}};
    const std::vector<uint8_t> silence = std::vector<uint8_t>(1764, 0);  // 10 ms of PCM

    void SetUp() override {
        settings.Device = "Virtual null output";
        settings.Mode = 1;
        settings.Port = ClosedPort();
    }
    void Create() {
        auto environment = testkit::MakeEnvironment(clock, devices, link, log);
        environment.awaitNetwork = testkit::AwaitRealNetwork();
        client = std::make_unique<TBrivantaClient>(host, environment);
        client->Start(settings);
    }
    void TearDown() override {
        if (client) {
            client->Close();
        }
        server.Stop();
    }
    void Advance(int64_t ms) { host.Loop().AdvanceVirtual(clock, ms); }
    // The server comes up on the port the client tries.
    void StartServer() {
        registry.SetSlotCount(4);
        queue.SetStreamParams(
            {common::MakePcmFormat(44100, 2, 16), "PCM", "1411 kbit/s, 44100 Hz, Stereo, 16 bit"});
        registry.UpdateNow();
        ASSERT_EQ(server.Start("127.0.0.1", settings.Port, 4), 0);
    }
    // Streams 10 ms blocks until the client is online (at most 5 s).
    bool StreamUntilOnline() {
        for (int i = 0; i < 500 && client->Status().state != csOnline; ++i) {
            queue.Append(silence.data(), silence.size(), protocol::btMusic);
            Advance(TBrivantaClient::kCyclePauseMs);
        }
        return client->Status().state == csOnline;
    }
    std::string Server() const { return "127.0.0.1:" + std::to_string(settings.Port); }
    // An alarm command that appends its arguments, one a line, to `out`.
    std::string RecordingCommand(const std::string& out) {
        const std::string path = dir.Path("alarm command.sh");
        test::WriteFileText(
            path, "#!/bin/sh\nprintf '%s|%s|%s\\n' \"$1\" \"$2\" \"$3\" >> '" + out + "'\n");
        chmod(path.c_str(), 0755);
        return path;
    }
};

TEST_F(ClientAlarmsTest, WithoutAServerLinkDownIsRaisedAndAStreamClearsIt) {
    const std::string out = dir.Path("alarms.txt");
    settings.AlarmCommand = RecordingCommand(out);
    Create();
    const std::string raised = "Alarm raised: link down: not online for 2 s (" + Server() + ")";
    Advance(1900);
    EXPECT_EQ(lines.Count(raised), 0u);
    EXPECT_NE(StatusJson(client->Status()).find("\"alarms\":[]"), std::string::npos);
    Advance(200);
    EXPECT_EQ(lines.Count(raised), 1u);
    const TClientStatus down = client->Status();
    ASSERT_EQ(down.alarms.size(), kClientAlarms.size());
    EXPECT_TRUE(down.alarms[alLinkDown].raised);
    EXPECT_NE(StatusJson(down).find("\"alarms\":[{\"name\":\"link_down\",\"text\":\"not online "
                                    "for 2 s (" +
                                    Server() + ")\"}]"),
              std::string::npos)
        << StatusJson(down);

    // The raise's command runs before the clear comes: a change still waiting
    // would give way to the alarm's latest one.
    const std::string raisedLine = "link_down|raised|not online for 2 s (" + Server() + ")\n";
    ASSERT_TRUE(brivanta::testkit::WaitUntil([&] { return test::ReadFileText(out) == raisedLine; }))
        << test::ReadFileText(out);

    StartServer();
    ASSERT_TRUE(StreamUntilOnline());
    EXPECT_EQ(lines.Count("Alarm cleared: link down: online at " + Server()), 1u);
    EXPECT_FALSE(client->Status().alarms[alLinkDown].raised);
    EXPECT_EQ(client->Status().alarms[alLinkDown].raises, 1u);
    EXPECT_EQ(lines.Count(raised), 1u);  // raised once in all

    // The command ran on its own thread, once for each change, in order.
    const std::string expected = raisedLine + "link_down|cleared|online at " + Server() + "\n";
    EXPECT_TRUE(brivanta::testkit::WaitUntil([&] { return test::ReadFileText(out) == expected; }))
        << test::ReadFileText(out);
}

// A fallback file that does not open is a warning line, and an alarm only
// where it is the only cover: here once the backup server is unset; it
// clears once the file, written meanwhile, is read again with the settings.
TEST_F(ClientAlarmsTest, AFallbackFileThatDoesNotOpenIsAnAlarmWhereNothingElseCovers) {
    const std::string file = dir.Path("fallback.wav");
    const std::string failure = file + ": No such file or directory";
    const std::string raised = "Alarm raised: fallback file missing: " + failure +
                               "; no backup server or second path covers an outage";
    settings.FallbackFile = file;
    settings.Backup1 = "127.0.0.1:" + std::to_string(ClosedPort());
    Create();
    const auto advanceUntil = [&](const std::function<bool()>& done) {
        return brivanta::testkit::WaitUntil([&] {
            Advance(TBrivantaClient::kCyclePauseMs);
            return done();
        });
    };
    ASSERT_TRUE(advanceUntil(
        [&] { return lines.Count("Warning: Fallback file failed: " + failure) == 1; }));
    Advance(100);
    EXPECT_FALSE(client->Status().alarms[alFallbackFileMissing].raised);
    EXPECT_EQ(lines.Count(raised), 0u);

    TSetting alone = settings;
    alone.Backup1.clear();
    client->RequestApplySettings(alone);
    ASSERT_TRUE(advanceUntil([&] { return lines.Count(raised) == 1; }));
    EXPECT_TRUE(client->Status().alarms[alFallbackFileMissing].raised);

    {
        const std::vector<int16_t> silence(44100 * 2);
        audio::TWavWriter writer;
        std::string error;
        ASSERT_TRUE(writer.Create(file, 44100, 2, error)) << error;
        ASSERT_TRUE(writer.Append(silence.data(), silence.size()));
    }
    client->RequestApplySettings(alone);
    ASSERT_TRUE(advanceUntil([&] {
        return lines.Count("Alarm cleared: fallback file missing: " + file + " is ready") == 1;
    }));
    EXPECT_FALSE(client->Status().alarms[alFallbackFileMissing].raised);
}

// A command that hangs holds up neither the cycles nor the next change: the
// engine goes on while it waits.
TEST_F(ClientAlarmsTest, AHangingAlarmCommandNeverHoldsUpTheEngine) {
    const std::string go = dir.Path("go");
    const std::string path = dir.Path("hang.sh");
    test::WriteFileText(path, "#!/bin/sh\nwhile [ ! -e '" + go + "' ]; do sleep 0.02; done\n");
    chmod(path.c_str(), 0755);
    settings.AlarmCommand = path;
    Create();
    Advance(2100);
    ASSERT_TRUE(client->Status().alarms[alLinkDown].raised);
    StartServer();
    ASSERT_TRUE(StreamUntilOnline());  // cycles ran on while the command waited
    EXPECT_FALSE(client->Status().alarms[alLinkDown].raised);
    test::WriteFileText(go, "");
}

TEST_F(ClientAlarmsTest, AMissingAlarmCommandIsLoggedAndTheClientGoesOn) {
    settings.AlarmCommand = dir.Path("no such command");
    Create();
    const std::string failed = "Alarm command cannot start: " + settings.AlarmCommand +
                               ": No such file or directory (link_down raised)";
    // The runner's report reaches the log through the loop.
    for (int i = 0; i < 500 && lines.Count(failed) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        Advance(TBrivantaClient::kCyclePauseMs);
    }
    EXPECT_EQ(lines.Count(failed), 1u);
}

// The stream's own silence, in autoplay mode: raised after SilenceAlarmTime
// of decoded audio below the level, cleared after 2 s of sound.
TEST_F(ClientAlarmsTest, TheStreamsSilenceRaisesOutputSilentAndSoundClearsIt) {
    settings.SilenceAlarmTime = 1;
    settings.SilenceAlarmLevel = -40;
    StartServer();
    Create();
    ASSERT_TRUE(StreamUntilOnline());
    std::vector<uint8_t> tone(1764, 0);
    const int16_t peak = 3000;  // about -21 dB
    std::memcpy(tone.data(), &peak, sizeof peak);
    const auto stream = [&](const std::vector<uint8_t>& block, int64_t ms) {
        for (int64_t t = 0; t < ms; t += TBrivantaClient::kCyclePauseMs) {
            queue.Append(block.data(), block.size(), protocol::btMusic);
            Advance(TBrivantaClient::kCyclePauseMs);
        }
    };
    const std::string raised = "Alarm raised: output silent: below -40 dB for 1 s";
    stream(silence, 1500);
    EXPECT_EQ(lines.Count(raised), 1u);
    EXPECT_TRUE(client->Status().alarms[alOutputSilent].raised);
    stream(tone, 1000);
    EXPECT_TRUE(client->Status().alarms[alOutputSilent].raised);  // not 2 s of sound yet
    stream(tone, 1500);
    EXPECT_EQ(lines.Count("Alarm cleared: output silent: above -40 dB for 2 s"), 1u);
    EXPECT_FALSE(client->Status().alarms[alOutputSilent].raised);
    EXPECT_TRUE(link.Codes().empty());  // not interactive: no control program is told
}

// In interactive mode the control program hears of the break exactly as
// without alarms, and the alarm comes beside it.
TEST_F(ClientAlarmsTest, AnInteractiveClientStillReportsItsBreakToTheControlProgram) {
    settings.Mode = 2;
    settings.Break = 3;
    settings.Connect = 1;
    Create();
    client->RequestRunPlay(false);
    Advance(2100);
    EXPECT_TRUE(client->Status().alarms[alLinkDown].raised);
    EXPECT_TRUE(link.Codes().empty());
    Advance(1000);
    EXPECT_EQ(link.Codes(), std::vector<int32_t>{kNotifySilence});
    StartServer();
    ASSERT_TRUE(StreamUntilOnline());
    EXPECT_FALSE(client->Status().alarms[alLinkDown].raised);
    for (int i = 0; i < 110; ++i) {
        queue.Append(silence.data(), silence.size(), protocol::btMusic);
        Advance(TBrivantaClient::kCyclePauseMs);
    }
    EXPECT_EQ(link.Codes(), (std::vector<int32_t>{kNotifySilence, kNotifySound}));
}

}  // namespace
}  // namespace brivanta::client
