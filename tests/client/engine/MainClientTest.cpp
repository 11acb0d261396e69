// The client engine on a virtual clock: the test drives its loop, so every
// wait of the main cycle and the back-off is exact; sockets are real.

#include "client/engine/BrivantaClient.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "LoopbackListener.h"
#include "TempDir.h"
#include "audio/DeviceFake.h"
#include "audio/VirtualDevices.h"
#include "client/ClientTestKit.h"
#include "client/ScriptedServer.h"
#include "protocol/StreamTestKit.h"
#include "server/net/ListenerRegistry.h"
#include "server/outputs/NetPorts.h"
#include "server/stream/StreamQueue.h"

namespace brivanta::client {
namespace {

using testkit::Gaps;

using testkit::AwaitRealNetwork;
using testkit::ClosedPort;
using testkit::PlayerHolds;

struct EngineFixture : ::testing::Test {
    common::TVirtualClock clock{100000};
    common::TEngineHost host{clock};
    common::TEventLoop& loop = host.Loop();
    testkit::RecordingLink link;
    testkit::TimedLines lines{clock};
    TClientLog log{clock, lines.Sink()};
    TSetting settings = testkit::DefaultSettings();
    std::unique_ptr<TBrivantaClient> client;
    std::vector<common::DayCount> systemTimeSet;

    void Create(audio::IWaveBackend& devices) {
        auto environment = testkit::MakeEnvironment(clock, devices, link, log);
        environment.setSystemTime = [this](common::DayCount days) {
            systemTimeSet.push_back(days);
        };
        environment.awaitNetwork = AwaitRealNetwork();
        client = std::make_unique<TBrivantaClient>(host, environment);
        client->Start(settings);
    }
    void Advance(int64_t ms) { loop.AdvanceVirtual(clock, ms); }
    // Runs `ms` of cycles, noting when each path's attempts fail.
    void AdvanceWatching(int64_t ms) {
        for (int64_t t = 0; t < ms; t += TBrivantaClient::kCyclePauseMs) {
            Advance(TBrivantaClient::kCyclePauseMs);
            failed.Sample(client->Status(), clock.NowMs());
        }
    }
    testkit::FailureTimes failed;
    double Held() const { return PlayerHolds(client->Status()); }
    // Runs cycles until the state is reached (at most `ms`); true if it was.
    bool AdvanceUntil(TClientState state, int64_t ms = 2000) {
        for (int64_t t = 0; t < ms; t += TBrivantaClient::kCyclePauseMs) {
            if (client->Status().state == state) {
                return true;
            }
            Advance(TBrivantaClient::kCyclePauseMs);
        }
        return client->Status().state == state;
    }
    void TearDown() override {
        if (client) {
            client->Close();
        }
    }
};

// The client on the virtual null output, in autoplay mode.
struct AutoplayFixture : EngineFixture {
    audio::TVirtualBackend devices{clock, audio::TVirtualDeviceConfig{}};
    void SetUp() override {
        settings.Device = "Virtual null output";
        settings.Mode = 1;
    }
    void Create() { EngineFixture::Create(devices); }
};

using BackOffTest = AutoplayFixture;

TEST_F(BackOffTest, ConsecutiveConnectFailuresWaitOneTenthMoreEachUpToFiveSeconds) {
    settings.Port = ClosedPort();
    Create();
    const std::string refused = common::SocketErrorText(ECONNREFUSED) +
                                " (127.0.0.1:" + std::to_string(settings.Port) + ")";
    AdvanceWatching(190000);
    const auto gaps = Gaps(failed.Of(0));
    ASSERT_GE(gaps.size(), 60u);
    for (size_t i = 0; i < 60; ++i) {
        // Failure i waits min(i, 50) tenths; the cycle that sees the wait over
        // moves to Connect and the next one connects, 10 ms later.
        const int64_t wait = std::min<int64_t>(static_cast<int64_t>(i), 50) * 100;
        EXPECT_EQ(gaps[i], std::max<int64_t>(wait, 10) + 10) << "after failure " << i;
    }
    EXPECT_EQ(lines.Count(refused), 1u);         // the repeats are only counted
    EXPECT_EQ(lines.Count("Client ready"), 0u);  // autoplay connects without waiting
    EXPECT_EQ(client->Status().state, csOffline);
    EXPECT_EQ(client->Status().retrySteps, 50);
}

TEST_F(BackOffTest, AManualStopEndsTheAttemptsAndPlayStartsTheSeriesAgain) {
    settings.Port = ClosedPort();
    Create();
    const std::string refused = common::SocketErrorText(ECONNREFUSED) +
                                " (127.0.0.1:" + std::to_string(settings.Port) + ")";
    AdvanceWatching(5000);
    client->RequestStop();
    AdvanceWatching(10);
    const size_t failures = failed.Of(0).size();
    AdvanceWatching(10000);
    EXPECT_EQ(failed.Of(0).size(), failures);
    EXPECT_EQ(client->Status().state, csStop);
    EXPECT_EQ(lines.Count("Manual stop"), 1u);
    // What the log held back is counted at the stop.
    EXPECT_EQ(lines.Count(refused + " (" + std::to_string(failures - 1) +
                          " more times in the last 5 seconds)"),
              1u);

    client->RequestPlay();
    AdvanceWatching(1000);
    EXPECT_EQ(lines.Count("Start player"), 1u);
    EXPECT_EQ(lines.Count(refused), 2u);  // a new series is logged afresh
    const auto times = failed.Of(0);
    const std::vector<int64_t> restarted(times.begin() + static_cast<long>(failures), times.end());
    EXPECT_EQ(Gaps(restarted)[0], 20) << "the series starts again at 0";
    EXPECT_EQ(Gaps(restarted)[1], 110);
}

TEST_F(BackOffTest, AFailedConnectNamesTheServerItTried) {
    if (!test::HasIPv6Loopback()) {
        GTEST_SKIP() << "no IPv6 loopback";
    }
    settings.IP = "::1";
    settings.Port = ClosedPort();  // on IPv4; nothing listens on ::1 there either
    Create();
    Advance(100);
    EXPECT_GE(lines.Count(common::SocketErrorText(ECONNREFUSED) +
                          " ([::1]:" + std::to_string(settings.Port) + ")"),
              1u);
}

// A stream server with its own clock, which stands still unless moved.
struct ServerFixture : AutoplayFixture {
    common::TVirtualClock serverClock{500000};
    brivanta::testkit::LogSink serverLog;
    server::TStreamQueue queue;
    server::TListenerRegistry registry{serverClock};
    server::TNetPorts server{queue, registry, {serverLog.Writer(), {}}};

    void StartServer(const protocol::TStreamParams& params) {
        registry.SetSlotCount(4);
        queue.SetStreamParams(params);
        registry.UpdateNow();
        ASSERT_EQ(server.Start("127.0.0.1", 0, 4), 0);
        settings.Port = server.LocalPort();
    }
    void TearDown() override {
        AutoplayFixture::TearDown();
        server.Stop();
    }
    std::optional<server::TClientSlot> LocalSlot() {
        for (const auto& slot : registry.Slots()) {
            if (slot.state == server::ssOnline) {
                return slot;
            }
        }
        return std::nullopt;
    }
};

const protocol::TStreamParams kPcmStream{common::MakePcmFormat(44100, 2, 16), "PCM",
                                         "1411 kbit/s, 44100 Hz, Stereo, 16 bit"};

using LoginTest = ServerFixture;

TEST_F(LoginTest, ABanValueFromTheServerDelaysTheNextAttemptByThatManyTenths) {
    StartServer(kPcmStream);
    server::TClientSlot banned;
    banned.address = server::TListenerRegistry::ParseAddress("127.0.0.1");
    registry.Refuse(banned, 199);  // the hello then carries 199 + 1
    Create();
    AdvanceWatching(45000);
    EXPECT_EQ(lines.Count("Connection reject: your IP is banned."), 1u);  // repeats counted
    const auto times = failed.Of(0);
    ASSERT_GE(times.size(), 3u);
    EXPECT_EQ(Gaps(times)[0], 20000 + 10);
    EXPECT_EQ(Gaps(times)[1], 20000 + 10);  // waited in full every time
    EXPECT_EQ(client->Status().connects, 0u);
}

// Quick retries are for lost connections while the player still plays; a
// refusal by the server keeps its wait even then.
TEST_F(LoginTest, ARefusalWhileThePlayerStillPlaysKeepsItsWait) {
    StartServer(kPcmStream);
    settings.Buffer = 5;
    Create();
    ASSERT_TRUE(AdvanceUntil(csOnline));
    const std::vector<uint8_t> audio(1764, 0);  // 10 ms
    for (int i = 0; i < 300 && client->Status().nextSeq == -1; ++i) {
        queue.Append(audio.data(), audio.size(), protocol::btMusic);
        Advance(TBrivantaClient::kCyclePauseMs);
    }
    ASSERT_NE(client->Status().nextSeq, -1);   // the stream is resumable
    ASSERT_GT(client->Status().prefill, 4.0);  // the fresh start's pre-fill

    server::TClientSlot banned;
    banned.address = server::TListenerRegistry::ParseAddress("127.0.0.1");
    registry.Refuse(banned, 14);  // the hello then carries 15: 1.5 s
    registry.ClearSlot(0);        // the connection is lost
    AdvanceWatching(3500);
    const auto bans = lines.TimesOf("Connection reject: your IP is banned.");
    ASSERT_EQ(bans.size(), 1u);  // its repeat is counted
    const auto times = failed.Of(0);
    const auto firstBan = std::find(times.begin(), times.end(), bans[0]);
    ASSERT_GE(times.end() - firstBan, 2);
    EXPECT_EQ(firstBan[1] - firstBan[0], 1500 + 10);
    EXPECT_GT(Held(), 0.5);  // still playing all along
}

TEST_F(LoginTest, AStreamWithoutADecoderFailsAndIsTriedAgainAfterThreeSeconds) {
    const protocol::TStreamParams odd{common::TWaveFormatEx{85, 2, 44100, 12345, 1, 0, 0},
                                      "Nobody's codec", "12.345 kbit/s of something"};
    StartServer(odd);
    Create();
    const std::string noDecoder = "Decoder don't found in the ACM-codecs!";
    for (int i = 0; i < 100 && lines.Count(noDecoder) == 0; ++i) {
        AdvanceWatching(10);
    }
    ASSERT_EQ(lines.Count(noDecoder), 1u);
    const int64_t failedAt = lines.TimesOf(noDecoder)[0];
    const auto status = client->Status();
    EXPECT_EQ(status.state, csOffline);
    EXPECT_EQ(status.retryAt, failedAt + 3000);
    EXPECT_EQ(status.codec, "Nobody's codec");  // what the server announced
    EXPECT_EQ(status.bitrate, "12.345 kbit/s of something");
    // The server saw a buffer length of 0 and refused the address for 2 s.
    ASSERT_TRUE(serverLog.WaitFor("Error start codec on 127.0.0.1"));
    serverClock.Advance(2500);
    registry.UpdateNow();
    registry.Sweep();

    AdvanceWatching(3100);
    const auto times = failed.Of(0);
    ASSERT_EQ(times.size(), 2u);
    EXPECT_EQ(times[0], failedAt);
    EXPECT_EQ(times[1] - times[0], 3000 + 10);
}

TEST_F(LoginTest, AWrongPasswordIsReportedByTheServersMessage) {
    StartServer(kPcmStream);
    registry.SetPassword("secret");
    settings.Password = "guess";
    Create();
    for (int i = 0; i < 200 && lines.Count("Invalid password send to server ") == 0; ++i) {
        Advance(10);
    }
    EXPECT_EQ(lines.Count("Invalid password send to server "), 1u);
    Advance(100);
    EXPECT_GE(lines.Count("Disconnect from server"), 1u);
    EXPECT_EQ(client->Status().nextSeq, -1);  // a message block is not a stream block
}

// A fresh start after the server refused the client (which had pre-filled its
// player for the refused login) fills the player to the target again.
TEST_F(LoginTest, AfterARefusalAFreshStartPreFillsToTheTarget) {
    StartServer(kPcmStream);
    registry.SetPassword("secret");
    settings.Password = "guess";
    settings.Buffer = 3;
    Create();
    for (int i = 0; i < 300 && lines.Count("Invalid password send to server ") == 0; ++i) {
        Advance(TBrivantaClient::kCyclePauseMs);
    }
    ASSERT_EQ(lines.Count("Invalid password send to server "), 1u);
    Advance(1500);  // the refused login's silence plays on meanwhile

    registry.SetPassword("");
    serverClock.Advance(2500);  // past the refusal's ban
    registry.UpdateNow();
    registry.Sweep();
    const std::vector<uint8_t> audio(1764, 0);  // 10 ms
    bool heard = false;
    for (int i = 0; i < 500 && !heard; ++i) {
        queue.Append(audio.data(), audio.size(), protocol::btMusic);
        Advance(TBrivantaClient::kCyclePauseMs);
        heard = client->Status().connects >= 2 && client->Status().nextSeq != -1;
    }
    ASSERT_TRUE(heard);
    EXPECT_GE(Held(), BufferLevelsFor(30).Target - 0.05);
}

// A connection that brought data blocks but no audio leaves only the padding
// silence in the player: the next connection has nothing to resume and starts
// afresh, padded to the target, rather than behind what is left of the silence.
TEST_F(LoginTest, AConnectionLostBeforeItsFirstAudioLeavesNothingToResume) {
    StartServer(kPcmStream);
    settings.Buffer = 3;
    Create();
    ASSERT_TRUE(AdvanceUntil(csOnline));
    const std::vector<uint8_t> data(16, 1);
    queue.Append(data.data(), data.size(), 7);
    for (int i = 0; i < 100 && client->Status().nextSeq == -1; ++i) {
        Advance(TBrivantaClient::kCyclePauseMs);
    }
    ASSERT_NE(client->Status().nextSeq, -1);
    // The connection brings nothing more and is given up while the padding plays.
    double heldWhenLost = 0;
    for (int i = 0; i < 500 && client->Status().connects < 2; ++i) {
        heldWhenLost = Held();
        Advance(TBrivantaClient::kCyclePauseMs);
    }
    ASSERT_EQ(client->Status().connects, 2u);
    ASSERT_LT(heldWhenLost, 2.0);
    EXPECT_GE(Held(), BufferLevelsFor(30).Target - 0.05);
}

// Refuses every login until the password is right, then streams in real
// time while the test's virtual time runs.
struct InteractiveTest : LoginTest {
    const std::vector<uint8_t> silence = std::vector<uint8_t>(1764, 0);  // 10 ms
    std::vector<uint8_t> tone = ToneBlock();

    static std::vector<uint8_t> ToneBlock() {
        std::vector<uint8_t> block(1764, 0);
        const int16_t peak = 10000;
        std::memcpy(block.data(), &peak, sizeof peak);
        return block;
    }
    void Start() {
        StartServer(kPcmStream);
        settings.Mode = 2;
        Create();
        client->RequestRunPlay(false);
    }
    void AdmitLogins() {
        registry.SetPassword("");
        serverClock.Advance(2500);  // past any refusal's ban
        registry.UpdateNow();
        registry.Sweep();
    }
    // Streams `ms` of the block, 10 ms a cycle.
    void Stream(const std::vector<uint8_t>& block, int64_t ms) {
        for (int64_t t = 0; t < ms; t += TBrivantaClient::kCyclePauseMs) {
            queue.Append(block.data(), block.size(), protocol::btMusic);
            Advance(TBrivantaClient::kCyclePauseMs);
        }
    }
    bool StreamUntilOnline() {
        for (int i = 0; i < 500 && client->Status().state != csOnline; ++i) {
            Stream(silence, TBrivantaClient::kCyclePauseMs);
        }
        return client->Status().state == csOnline;
    }
};

TEST_F(InteractiveTest, ABreakIsReportedAfterBreakSecondsAndItsEndAfterConnectSecondsOnline) {
    registry.SetPassword("secret");
    settings.Password = "guess";
    settings.Break = 2;
    settings.Connect = 1;
    Start();
    Advance(1000);
    EXPECT_EQ(client->Status().showBar.target, stBreak);  // the break draws near
    EXPECT_NEAR(client->Status().showBar.fill, 0.5, 0.05);
    EXPECT_TRUE(link.Codes().empty());
    Advance(1100);
    EXPECT_EQ(link.Codes(), std::vector<int32_t>{kNotifySilence});
    EXPECT_EQ(client->Status().breakState, brBreak);
    EXPECT_EQ(client->Status().showBar, (TShowBar{stBreak, 1.0}));

    settings.Password = "";
    AdmitLogins();
    ASSERT_TRUE(StreamUntilOnline());
    EXPECT_EQ(client->Status().showBar.target, stReturn);  // the end draws near
    EXPECT_LT(client->Status().showBar.fill, 0.5);
    Stream(silence, 1100);
    EXPECT_EQ(link.Codes(), (std::vector<int32_t>{kNotifySilence, kNotifySound}));
    EXPECT_EQ(client->Status().breakState, brNormal);
}

TEST_F(InteractiveTest, SilenceOfTimeSecondsIsReportedOnceAndSoundOfRestoreSecondsEndsIt) {
    settings.Time = 1;
    settings.Restore = 1;
    settings.Silence = -32;
    Start();
    ASSERT_TRUE(StreamUntilOnline());
    Stream(silence, 900);
    EXPECT_TRUE(link.Codes().empty());
    EXPECT_EQ(client->Status().showBar.target, stSilence);
    Stream(silence, 1500);
    EXPECT_EQ(link.Codes(), std::vector<int32_t>{kNotifySilence});  // once
    EXPECT_EQ(client->Status().stateText, "Silence");
    EXPECT_EQ(client->Status().breakState, brSilence);
    EXPECT_EQ(client->Status().showBar.target, stReturn);
    Stream(tone, 1200);
    EXPECT_EQ(link.Codes(), (std::vector<int32_t>{kNotifySilence, kNotifySound}));
    EXPECT_EQ(client->Status().stateText, "Online");
}

TEST_F(InteractiveTest, AFadeOutStopEndsTheConnectionWhenTheVolumeReachesZero) {
    settings.FadeIn = 1;
    settings.FadeOut = 0.5;
    Start();
    ASSERT_TRUE(StreamUntilOnline());
    EXPECT_EQ(client->Status().volume, 0);  // an interactive client starts silent
    client->RequestFade(true);
    Stream(silence, 500);
    EXPECT_NEAR(client->Status().volume, 50, 2);
    Stream(silence, 600);
    EXPECT_EQ(client->Status().volume, 100);
    client->RequestStopPlay(true);
    Stream(silence, 300);
    EXPECT_EQ(client->Status().state, csOnline);  // still fading
    Stream(silence, 300);
    EXPECT_EQ(client->Status().volume, 0);
    EXPECT_EQ(client->Status().state, csStop);
    // The connection is closed at once, not when the player runs dry (its
    // clock stands still here): the server's next writes fail.
    for (int i = 0; i < 300 && LocalSlot().has_value(); ++i) {
        queue.Append(silence.data(), silence.size(), protocol::btMusic);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(LocalSlot().has_value());
}

TEST_F(LoginTest, TheBufferSettingIsClampedAtLogin) {
    struct Case {
        double setting;
        double stored;
        uint16_t announced;
        double highLevel;
    };
    for (const Case c :
         {Case{100.0, 65.5, 65500, 65.51}, Case{0.05, 0.1, 100, 0.11}, Case{2.3, 2.3, 2300, 2.31},
          Case{1e10, 65.5, 65500, 65.51}, Case{std::nan(""), 0.1, 100, 0.11}}) {
        SCOPED_TRACE(c.setting);
        StartServer(kPcmStream);
        settings.Buffer = c.setting;
        Create();
        ASSERT_TRUE(AdvanceUntil(csOnline));
        EXPECT_DOUBLE_EQ(client->Settings().Buffer, c.stored);
        EXPECT_NEAR(client->Status().highLevel, c.highLevel, 1e-9);
        std::optional<server::TClientSlot> slot;
        ASSERT_TRUE(brivanta::testkit::WaitUntil([&] { return (slot = LocalSlot()).has_value(); }));
        EXPECT_EQ(slot->bufferLength, c.announced);
        EXPECT_EQ(slot->nextSeq, protocol::kSeqNewest);  // a fresh start
        // Silence pre-filled up to the target, 0.05 s below the high level.
        EXPECT_GE(Held(), c.highLevel - 0.05 - 1e-9);
        client->Close();
        client.reset();
        server.Stop();
        ASSERT_TRUE(brivanta::testkit::WaitUntil([&] { return !LocalSlot(); }));
    }
}

TEST_F(LoginTest, TheClockSettingSetsTheComputersClockToTheServersTime) {
    StartServer(kPcmStream);
    settings.SyncClock = true;
    Create();
    ASSERT_TRUE(AdvanceUntil(csOnline));
    ASSERT_EQ(systemTimeSet.size(), 1u);
    EXPECT_NEAR(systemTimeSet[0], serverClock.NowUtcDays(), 1.0 / 86400000);

    client->Close();
    settings.SyncClock = false;
    systemTimeSet.clear();
    client.reset();
    Create();
    ASSERT_TRUE(AdvanceUntil(csOnline));
    EXPECT_TRUE(systemTimeSet.empty());
}

TEST_F(LoginTest, AServerTimeThatCannotBeRightLeavesTheComputersClockAlone) {
    settings.SyncClock = true;
    for (const double days : {std::nan(""), 20000.0, 1e300, -1.0}) {
        SCOPED_TRACE(days);
        testkit::ScriptedServer scripted([days](const testkit::ScriptedServer::Connection& c) {
            c.Send(protocol::EncodeServerAnnouncement(days, kPcmStream));
            c.Hold();
        });
        settings.Port = scripted.Port();
        Create();
        ASSERT_TRUE(AdvanceUntil(csOnline));
        EXPECT_TRUE(systemTimeSet.empty());
        client->Close();
        client.reset();
    }
}

// A stream whose format changes between two connections, with a bad Opus
// packet still waiting in the decoder: the new login completes, and when that
// connection ends too, the client tries again.
TEST_F(LoginTest, AFormatChangeBetweenConnectionsNeverLeavesTheClientOnlineWithoutAConnection) {
    const protocol::TStreamParams opus{common::TWaveFormatEx{0x704F, 2, 48000, 16100, 1, 0, 0},
                                       "Opus", "128 kbit/s, 48000 Hz, Stereo"};
    std::atomic<int> connections{0};
    testkit::ScriptedServer scripted([&](const testkit::ScriptedServer::Connection& c) {
        if (connections++ == 0) {
            c.Send(protocol::EncodeServerAnnouncement(46000.5, opus));
            protocol::Bytes block;
            protocol::EncodeBlockHeader(protocol::TBlockHeader{5, 1, protocol::btMusic}, block);
            block.insert(block.end(), {0x03, 0x00, 0xFF, 0xFF, 0xFF});  // not Opus
            c.Send(block);
        } else {
            c.Send(protocol::EncodeServerAnnouncement(46000.5, kPcmStream));
            c.Hold();
        }
    });
    settings.Port = scripted.Port();
    Create();
    for (int cycle = 0; cycle < 3000 && scripted.Accepted() < 3; ++cycle) {
        Advance(TBrivantaClient::kCyclePauseMs);
    }
    EXPECT_GE(scripted.Accepted(), 3);
    EXPECT_GE(client->Status().connects, 2u);
}

// Blocks are taken as they arrive, all of them, not one per main cycle: a
// thousand that come at once are taken in one pass of the loop, before any
// cycle runs again.
TEST_F(LoginTest, AThousandBlocksThatArriveAtOnceAreAllTakenInOnePassOfTheLoop) {
    constexpr uint16_t kBlocks = 1000;
    std::atomic<bool> go{false};
    std::atomic<bool> sent{false};
    testkit::ScriptedServer scripted([&](const testkit::ScriptedServer::Connection& c) {
        c.Send(protocol::EncodeServerAnnouncement(46000.5, kPcmStream));
        protocol::Bytes blocks;
        const protocol::Bytes frame(4, 0);  // one stereo 16-bit frame of silence
        for (uint16_t seq = 1; seq <= kBlocks; ++seq) {
            protocol::EncodeBlockHeader(protocol::TBlockHeader{4, seq, protocol::btMusic}, blocks);
            blocks.insert(blocks.end(), frame.begin(), frame.end());
        }
        while (!go && !c.Cut()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        sent = c.Send(blocks);  // in one write, queued whole in the client's socket
        c.Hold();
    });
    settings.Port = scripted.Port();
    Create();
    ASSERT_TRUE(AdvanceUntil(csOnline));
    ASSERT_EQ(client->Status().nextSeq, -1);
    go = true;
    ASSERT_TRUE(testkit::WaitFor(5, [&] { return sent.load(); }));
    const int64_t before = clock.NowMs();
    loop.RunDue();  // one pass, the clock standing still: no main cycle is due
    EXPECT_EQ(clock.NowMs(), before);
    EXPECT_EQ(client->Status().nextSeq, protocol::NextSeq(kBlocks));
    EXPECT_EQ(client->Status().state, csOnline);
}

TEST_F(LoginTest, ExternalDataBeyondItsBoundIsDroppedWithOneLogLine) {
    testkit::ScriptedServer scripted([](const testkit::ScriptedServer::Connection& c) {
        c.Send(protocol::EncodeServerAnnouncement(46000.5, kPcmStream));
        protocol::Bytes block;
        const protocol::Bytes payload(65535, 'x');
        for (uint16_t seq = 1; seq <= 300; ++seq) {
            block.clear();
            protocol::EncodeBlockHeader(protocol::TBlockHeader{65535, seq, 7}, block);
            block.insert(block.end(), payload.begin(), payload.end());
            c.Send(block);
        }
        c.Hold();
    });
    settings.Port = scripted.Port();
    settings.Buffer = 10;  // nothing falls due while the blocks arrive
    Create();
    ASSERT_TRUE(AdvanceUntil(csOnline));
    Advance(300 * TBrivantaClient::kCyclePauseMs);
    EXPECT_EQ(client->ExternalQueue().size(), TBrivantaClient::kMaxExternalBytes / 65535);
    EXPECT_EQ(lines.Count("External data queue full: blocks dropped"), 1u);
}

TEST_F(LoginTest, ExternalBlocksAreQueuedUntilTheirAudioIsHeardAndAStopDropsThem) {
    StartServer(kPcmStream);
    Create();
    ASSERT_TRUE(AdvanceUntil(csOnline));
    const double buffered = Held();  // the pre-filled silence
    ASSERT_GT(buffered, 0.9);
    const uint8_t text[5] = {'h', 'e', 'l', 'l', 'o'};
    queue.Append(text, sizeof text, 7);
    const int64_t arrival = clock.NowMs() + TBrivantaClient::kCyclePauseMs;
    Advance(TBrivantaClient::kCyclePauseMs);  // one cycle reads one block
    ASSERT_EQ(client->ExternalQueue().size(), 1u);
    const TExternalBlock& block = client->ExternalQueue().front();
    EXPECT_EQ(block.Type, 7);
    EXPECT_EQ(block.Size, 5);
    EXPECT_EQ(block.Data, std::vector<uint8_t>(text, text + 5));
    EXPECT_EQ(block.Due, arrival + static_cast<int64_t>(buffered * 1000) - 50);
    EXPECT_EQ(client->Status().nextSeq, protocol::NextSeq(queue.LastSeq()));

    client->RequestStop();
    Advance(TBrivantaClient::kCyclePauseMs);
    EXPECT_TRUE(client->ExternalQueue().empty());
    EXPECT_EQ(client->Status().state, csStop);
    EXPECT_GT(Held(), 0.0);  // the player plays on what it holds
}

TEST_F(LoginTest, DueExternalBlocksGoToTheControlProgramsWithTheirFirstFourBytesAsCodeAndValue) {
    StartServer(kPcmStream);
    settings.ExternalMode = 1;
    Create();
    ASSERT_TRUE(AdvanceUntil(csOnline));
    const uint8_t block[10] = {0x34, 0x12, 0x02, 0x00, 'p', 'a', 'y', 'l', 'o', 'd'};
    const uint8_t tooShort[3] = {1, 2, 3};
    // One at a time: a fresh listener starts with the newest block.
    queue.Append(block, sizeof block, 9);
    Advance(TBrivantaClient::kCyclePauseMs);
    queue.Append(tooShort, sizeof tooShort, 9);
    // Audio behind them, so that no cycle waits for a block.
    const uint8_t silence[4] = {0, 0, 0, 0};
    for (int i = 0; i < 200; ++i) {
        queue.Append(silence, sizeof silence, protocol::btMusic);
    }
    Advance(TBrivantaClient::kCyclePauseMs);
    ASSERT_EQ(client->ExternalQueue().size(), 2u);
    const int64_t due = client->ExternalQueue().front().Due;
    Advance(due - clock.NowMs() - 20);
    EXPECT_TRUE(link.Sent().empty());  // not yet heard
    Advance(100);
    EXPECT_TRUE(client->ExternalQueue().empty());
    const auto sent = link.Sent();
    ASSERT_EQ(sent.size(), 1u);  // the 3-byte block is dropped
    EXPECT_EQ(sent[0].code, 0x1234);
    EXPECT_EQ(sent[0].value, 2);
    EXPECT_EQ(sent[0].bytes, (std::vector<uint8_t>{'p', 'a', 'y', 'l', 'o', 'd'}));
}

TEST_F(LoginTest, TextBlocksGoToTheControlProgramsWholeAsCodeOneAndValueZero) {
    StartServer(kPcmStream);
    settings.ExternalMode = 1;
    Create();
    ASSERT_TRUE(AdvanceUntil(csOnline));
    const std::string title = "Now playing: the news";
    const std::string shortTitle = "xy";  // shorter than a code and a value
    // One at a time: a fresh listener starts with the newest block.
    queue.Append(title.data(), title.size(), 1);
    Advance(TBrivantaClient::kCyclePauseMs);
    queue.Append(shortTitle.data(), shortTitle.size(), 1);
    const uint8_t silence[4] = {0, 0, 0, 0};
    for (int i = 0; i < 200; ++i) {
        queue.Append(silence, sizeof silence, protocol::btMusic);
    }
    Advance(TBrivantaClient::kCyclePauseMs);
    ASSERT_EQ(client->ExternalQueue().size(), 2u);
    Advance(client->ExternalQueue().back().Due - clock.NowMs() + 100);
    const auto sent = link.Sent();
    ASSERT_EQ(sent.size(), 2u);
    for (size_t i = 0; i < sent.size(); ++i) {
        const std::string& text = i == 0 ? title : shortTitle;
        EXPECT_EQ(sent[i].code, 1);
        EXPECT_EQ(sent[i].value, 0);
        EXPECT_EQ(std::string(sent[i].bytes.begin(), sent[i].bytes.end()), text);
    }
}

TEST_F(LoginTest, ANewServerInTheSettingsIsReachedAtOnceAnUnchangedOneKeepsTheConnection) {
    StartServer(kPcmStream);
    Create();
    ASSERT_TRUE(AdvanceUntil(csOnline));
    client->ApplySettings(settings);
    EXPECT_EQ(client->Status().state, csOnline);
    EXPECT_EQ(lines.Count("Disconnect from server"), 0u);

    server::TStreamQueue otherQueue;
    server::TListenerRegistry otherRegistry{serverClock};
    server::TNetPorts other{otherQueue, otherRegistry, {}};
    otherRegistry.SetSlotCount(4);
    otherQueue.SetStreamParams(kPcmStream);
    ASSERT_EQ(other.Start("127.0.0.1", 0, 4), 0);
    TSetting moved = settings;
    moved.Port = other.LocalPort();
    client->ApplySettings(moved);
    EXPECT_EQ(client->Status().state, csConnect);
    EXPECT_EQ(client->Status().server, "127.0.0.1:" + std::to_string(moved.Port));
    Advance(10);
    EXPECT_EQ(client->Status().state, csOnline);
    EXPECT_EQ(client->Status().connects, 2u);
    EXPECT_TRUE(brivanta::testkit::WaitUntil([&] {
        const auto slots = otherRegistry.Slots();
        return std::any_of(slots.begin(), slots.end(),
                           [](const auto& slot) { return slot.state == server::ssOnline; });
    }));
    client->Close();
    other.Stop();
}

TEST_F(LoginTest, AnotherDeviceInTheSettingsTakesOverPlaybackPreFilled) {
    test::TempDir dir;
    audio::TVirtualBackend twoOutputs{clock, audio::TVirtualDeviceConfig{"", dir.Path("out.wav")}};
    StartServer(kPcmStream);
    EngineFixture::Create(twoOutputs);
    ASSERT_TRUE(AdvanceUntil(csOnline));
    TSetting moved = settings;
    moved.Device = "Virtual WAV output";
    client->ApplySettings(moved);
    EXPECT_TRUE(std::filesystem::exists(dir.Path("out.wav")));  // opened on the new device
    EXPECT_GE(client->Status().prefill, 0.96);                  // pre-filled again
    client->Close();
}

TEST_F(LoginTest, AnOutputThatStopsPlayingIsGivenUpReportedAndOpenedAgainOnceBack) {
    audio::testing::FakeWaveBackend speakers;  // finishes no block unless told
    speakers.outputs = {audio::testing::UsableDevice(0, "Speakers")};
    settings.Device = "Speakers";
    StartServer(kPcmStream);
    // A block of audio for every cycle, so that no read waits.
    const auto advanceStreaming = [&](int64_t ms) {
        const uint8_t frame[4] = {0, 0, 0, 0};
        for (int64_t t = 0; t < ms; t += TBrivantaClient::kCyclePauseMs) {
            queue.Append(frame, sizeof frame, protocol::btMusic);
            Advance(TBrivantaClient::kCyclePauseMs);
        }
    };
    EngineFixture::Create(speakers);
    ASSERT_TRUE(AdvanceUntil(csOnline));  // the pre-fill is queued and never plays
    speakers.outputs.clear();             // unplugged
    advanceStreaming(TBrivantaClient::kDeviceStallMs - 100);
    EXPECT_EQ(lines.Count("Error! Output device stopped playing"), 0u);
    advanceStreaming(200);
    EXPECT_EQ(lines.Count("Error! Output device stopped playing"), 1u);
    EXPECT_EQ(link.Codes(), (std::vector<int32_t>{kNotifyDeviceMissing}));
    EXPECT_FALSE(speakers.open);
    EXPECT_EQ(client->Status().deviceState, dsMissing);
    Advance(1000);
    EXPECT_EQ(lines.Count("Error! Output device stopped playing"), 1u);

    speakers.outputs = {audio::testing::UsableDevice(0, "Speakers")};
    advanceStreaming(100);
    EXPECT_EQ(client->Status().state, csOnline);
    EXPECT_EQ(link.Codes(), (std::vector<int32_t>{kNotifyDeviceMissing, kNotifyDeviceFound}));
    EXPECT_TRUE(speakers.open);
    EXPECT_EQ(client->Status().connects, 2u);
    client->Close();
}

struct DeviceTest : EngineFixture {
    audio::testing::FakeWaveBackend devices;
};

// A link whose first notification fails.
struct FailingOnceLink final : IClientLink {
    bool failed = false;
    void Broadcast(int32_t, int32_t, bool) override {
        if (!std::exchange(failed, true)) {
            throw std::runtime_error("link broken");
        }
    }
    void BroadcastData(int32_t, int32_t, const uint8_t*, size_t) override {}
    bool HasPeers() const override { return false; }
};

TEST_F(DeviceTest, AFailureInsideACycleIsLoggedAndTheNextCycleRuns) {
    FailingOnceLink failing;
    settings.Device = "Speakers";
    settings.Wait = 1;
    client = std::make_unique<TBrivantaClient>(
        host, testkit::MakeEnvironment(clock, devices, failing, log));
    client->Start(settings);
    Advance(1100);  // the missing-device report throws
    EXPECT_EQ(lines.Count("Error in the main cycle: link broken"), 1u);
    devices.outputs = {audio::testing::UsableDevice(0, "Speakers")};
    Advance(20);
    EXPECT_EQ(lines.Count("Client ready"), 1u);
}

TEST_F(DeviceTest, AnInteractiveClientSaysItWaitsForAControlProgram) {
    settings.Mode = 2;
    Create(devices);
    EXPECT_EQ(lines.Count("Interactive mode: waiting for the commands of a control program"), 1u);
}

TEST_F(DeviceTest, AServerAddressThatIsNoAddressIsNamedInTheLog) {
    devices.outputs = {audio::testing::UsableDevice(0, "Speakers")};
    settings.Device = "Speakers";
    settings.Mode = 1;
    settings.IP = "no such server.invalid";
    Create(devices);
    // The name is looked up in real time, off the loop.
    const std::string unknown = "Unknown server address: no such server.invalid";
    for (int i = 0; i < 400 && lines.Count(unknown) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        Advance(10);
    }
    EXPECT_GE(lines.Count(unknown), 1u);
}

TEST_F(DeviceTest, AReloadOfAFileThatIsNotTheClientsKeepsTheRunningSettings) {
    test::TempDir dir;
    const std::string path = dir.Path("BrivantaClient.ini");
    std::ofstream(path) << "this is not a settings file\n";
    settings.Device = "Speakers";
    auto environment = testkit::MakeEnvironment(clock, devices, link, log);
    environment.settingsPath = path;
    client = std::make_unique<TBrivantaClient>(host, environment);
    client->Start(settings);
    client->ReloadSettings();
    EXPECT_EQ(client->Settings().Device, "Speakers");
    EXPECT_EQ(lines.Count("Read settings"), 1u);  // the start's only
}

TEST_F(DeviceTest, AMissingDeviceIsReportedOnceAfterTheWaitAndItsArrivalToo) {
    devices.outputs = {audio::testing::UsableDevice(0, "Speakers")};
    settings.Device = "USB Headset";
    settings.Wait = 2;
    Create(devices);
    Advance(1980);
    EXPECT_EQ(lines.Count("Error! Output devices don't found"), 0u);
    Advance(100);
    EXPECT_EQ(lines.Count("Error! Output devices don't found"), 1u);
    EXPECT_EQ(link.Codes(), (std::vector<int32_t>{kNotifyDeviceMissing}));
    Advance(5000);
    EXPECT_EQ(lines.Count("Error! Output devices don't found"), 1u);
    EXPECT_EQ(lines.Count("The output device \"USB Headset\" is not there; devices: \"Speakers\""),
              1u);
    EXPECT_EQ(client->Status().state, csStop);
    EXPECT_EQ(lines.Count("Prepare output devices"), 1u);

    devices.outputs.push_back(audio::testing::UsableDevice(1, "USB Headset"));
    Advance(20);
    EXPECT_EQ(link.Codes(), (std::vector<int32_t>{kNotifyDeviceMissing, kNotifyDeviceFound}));
    EXPECT_EQ(lines.Count("Client ready"), 1u);  // "Do nothing": waits for Play
    EXPECT_EQ(client->Status().state, csStop);
    EXPECT_EQ(client->Status().deviceState, dsOpen);
}

TEST_F(DeviceTest, PlayPressedBeforeTheDeviceIsFoundStartsOnceItIs) {
    settings.Device = "Speakers";
    settings.Port = ClosedPort();
    Create(devices);
    client->RequestPlay();
    Advance(100);
    EXPECT_EQ(client->Status().state, csStop);
    devices.outputs = {audio::testing::UsableDevice(0, "Speakers")};
    Advance(20);
    EXPECT_EQ(lines.Count("Start player"), 1u);
    EXPECT_NE(client->Status().state, csStop);
    EXPECT_TRUE(link.Codes().empty());  // found before the deadline: nothing to report
}

}  // namespace
}  // namespace brivanta::client
