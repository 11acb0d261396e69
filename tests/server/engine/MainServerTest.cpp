#include "server/engine/BrivantaServer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <thread>

#include "LoopbackListener.h"
#include "TempDir.h"
#include "audio/SystemDevices.h"
#include "client/stream/StreamLogin.h"
#include "common/Scramble.h"
#include "common/Utils.h"
#include "protocol/StreamTestKit.h"
#include "server/ServerEngineFixture.h"
#include "server/settings/SettingChanges.h"

namespace brivanta::server {
namespace {

using protocol::TBlockHeader;

constexpr char kMp3Driver[] = "MPEG Layer-3 (LAME)";
constexpr int kMp3Tag = 85;
// Format indexes of the MP3 driver; the tests show index 11 announced as "128 kbit/s, 44100 Hz,
// Stereo" and index 7 as "64 kbit/s, 44100 Hz, Stereo".
constexpr int kMp3At128 = 11;
constexpr int kMp3At64 = 7;

// Builds a settings file with Auto=1 so the stream starts at once and an empty stream password.
// Extra keys in moreSettings land in the [setting] section because they come before [Codec].
// Callers append whole sections after the result.
std::string SettingsText(const std::string& device, int formatIndex, int delay = 0,
                         const std::string& moreSettings = "") {
    return "[setting]\nName=Test FM\nDevice=" + device +
           "\nPort=0\nAuto=1\nDelay=" + std::to_string(delay) + "\nPassword=\n" + moreSettings +
           "[Codec]\nDriver=" + kMp3Driver + "\nTag=" + std::to_string(kMp3Tag) +
           "\nFormatIndex=" + std::to_string(formatIndex) + "\n";
}

// A listener logged in on the server's stream port.
struct Listener {
    common::TTcpSocket socket;
    client::TServerAnnouncement announcement;

    // Logs in with an empty password. Each step is only an EXPECT, so a failed step does not stop
    // construction, and the later block reads then fail.
    explicit Listener(uint16_t port) {
        EXPECT_EQ(socket.Connect("127.0.0.1", port, 2000), 0);
        socket.SetReadTimeout(3000);
        EXPECT_TRUE(client::ReadServerAnnouncement(socket, announcement).ok);
        EXPECT_TRUE(
            client::WriteClientAnswer(socket, "", protocol::TClientStart{2000, 0xFFFF}, true).ok);
    }

    // The payloads of the next music blocks, checking that their numbers follow on.
    std::vector<protocol::Bytes> MusicBlocks(size_t count) {
        std::vector<protocol::Bytes> blocks;
        // -1 means no music block has been seen yet; int holds it beside any 16-bit sequence
        // number.
        int lastSeq = -1;
        while (blocks.size() < count) {
            TBlockHeader header;
            protocol::Bytes payload;
            if (client::ReadStreamBlock(socket, header, payload) != 0) {
                ADD_FAILURE() << "stream ended after " << blocks.size() << " blocks";
                break;
            }
            // Other block types are skipped and do not move lastSeq, so the check runs between
            // consecutive music blocks only.
            if (header.type != protocol::btMusic) {
                continue;
            }
            if (lastSeq >= 0) {
                EXPECT_EQ(header.seq, protocol::NextSeq(static_cast<uint16_t>(lastSeq)));
            }
            lastSeq = header.seq;
            blocks.push_back(std::move(payload));
        }
        return blocks;
    }
};

// Decodes codec blocks the way a client does, from the announced header alone.
std::vector<int16_t> Decode(const protocol::TStreamParams& params,
                            const std::vector<protocol::Bytes>& blocks) {
    // The decoder is set up only from the rate, channels and format in the announcement, as a
    // client would be; the first matching format is opened.
    audio::TACM decoder(audio::TACM::kDecode, static_cast<int>(params.format.nSamplesPerSec),
                        params.format.nChannels, 0, true);
    const auto formats = decoder.FindFormats(params.format);
    EXPECT_FALSE(formats.empty());
    if (formats.empty()) {
        return {};
    }
    std::vector<int16_t> pcm;
    // The decoder delivers bytes of 16-bit PCM; size / 2 is the sample count, and interleaved
    // stereo is kept as it comes.
    decoder.OnHaveData = [&](audio::TACM&, const uint8_t* data, uint32_t size) {
        const auto* samples = reinterpret_cast<const int16_t*>(data);
        pcm.insert(pcm.end(), samples, samples + size / 2);
    };
    EXPECT_EQ(decoder.Open(*formats.front()), 0);
    for (const auto& block : blocks) {
        decoder.Convert(block.data(), block.size());
    }
    // Close runs only after every block has been fed, so the returned PCM covers the whole run.
    decoder.Close();
    return pcm;
}

// The frequency of the left channel of interleaved stereo, over the whole
// cycles between the first and the last (so the codec's lead-in does not
// count); a hysteresis keeps codec noise near zero from adding crossings.
double LeftFrequency(const std::vector<int16_t>& pcm, int rate) {
    constexpr int kHysteresis = 1000;
    int cycles = 0;
    size_t first = 0;
    size_t last = 0;
    bool below = false;
    // Frames are counted in pairs: pcm[2 * i] is the left sample of frame i.
    for (size_t i = 0; i < pcm.size() / 2; ++i) {
        const int sample = pcm[2 * i];
        if (sample < -kHysteresis) {
            below = true;
        } else if (below && sample > kHysteresis) {
            below = false;
            // first keeps the frame of the first counted crossing; last moves to each later one.
            first = cycles++ == 0 ? i : first;
            last = i;
        }
    }
    // Fewer than two crossings give 0. Otherwise the span between the first and last crossing
    // holds cycles - 1 whole cycles. For a 1000 Hz tone at 44100 Hz, 41 crossings are 1764 frames
    // apart, and 40 * 44100 / 1764 = 1000 Hz.
    return cycles < 2
               ? 0.0
               : (cycles - 1) * static_cast<double>(rate) / static_cast<double>(last - first);
}

struct MainServerTest : test::ServerEngineTest {
    bool WaitOnline(bool online) {
        return testkit::WaitUntil([&] { return engine->State()->online == online; });
    }
    // Waits until the published state says the command has been carried out.
    bool WaitFor(const std::function<bool(const TServerState&)>& done) {
        return testkit::WaitUntil([&] { return done(*engine->State()); });
    }
};

TEST_F(MainServerTest, StreamsTheToneInConsecutiveBlocks) {
    StartServer(SettingsText("Virtual tone", kMp3At128));
    ASSERT_TRUE(WaitOnline(true));
    const TServerState state = *engine->State();
    EXPECT_EQ(state.statusText, "Server online");
    EXPECT_EQ(state.labDevice, "Virtual tone");
    EXPECT_EQ(state.labCodec, "128 kbit/s, 44100 Hz, Stereo");
    EXPECT_EQ(state.caption.rfind("Test FM : Brivanta (ver.", 0), 0u);
    EXPECT_TRUE(log.WaitFor("Server online"));
    EXPECT_TRUE(log.WaitFor("Streaming on port " + std::to_string(state.streamPort) +
                            ": MPEG Layer-3 (LAME), 128 kbit/s, 44100 Hz, Stereo"));

    Listener listener(engine->State()->streamPort);
    EXPECT_EQ(listener.announcement.params.driverName, kMp3Driver);
    // The tone is checked after the codec round trip, to within 10 Hz of 1000 Hz.
    const auto blocks = listener.MusicBlocks(40);  // about a second
    const auto pcm = Decode(listener.announcement.params, blocks);
    ASSERT_GT(pcm.size(), 44100u);
    EXPECT_NEAR(LeftFrequency(pcm, 44100), 1000.0, 10.0);
}

TEST_F(MainServerTest, StopsAndRunsAgain) {
    StartServer(SettingsText("Virtual tone", kMp3At128));
    ASSERT_TRUE(WaitOnline(true));
    engine->RequestStop();
    // "Server down" is published once the stop has finished; the queue must then be empty, so no
    // old blocks reach the next run.
    ASSERT_TRUE(WaitFor([](const TServerState& s) { return s.statusText == "Server down"; }));
    EXPECT_FALSE(engine->State()->online);
    EXPECT_EQ(engine->State()->queue, 0u);
    engine->RequestRun();
    ASSERT_TRUE(WaitOnline(true));
    Listener listener(engine->State()->streamPort);
    EXPECT_EQ(listener.MusicBlocks(5).size(), 5u);
}

// With "Minimize to tray" every start of the stream asks the window to
// minimise, not only the first.
TEST_F(MainServerTest, EveryStartAsksToMinimiseWithToTray) {
    StartServer(SettingsText("Virtual tone", kMp3At128, 0, "ToTray=1\n"));
    ASSERT_TRUE(WaitOnline(true));
    // The count grows once for each start of the stream: 1 after the first, 2 after the restart.
    EXPECT_EQ(engine->State()->minimiseRequests, 1u);
    engine->RequestStop();
    ASSERT_TRUE(WaitOnline(false));
    engine->RequestRun();
    ASSERT_TRUE(WaitOnline(true));
    EXPECT_EQ(engine->State()->minimiseRequests, 2u);
}

TEST_F(MainServerTest, ACodecChangeRestartsTheStream) {
    StartServer(SettingsText("Virtual tone", kMp3At128));
    ASSERT_TRUE(WaitOnline(true));
    // The file is rewritten on disk, then RequestReload makes the engine read it again; the codec
    // change shows in labCodec only after the stream restarted with it.
    std::ofstream(settingsPath) << SettingsText("Virtual tone", kMp3At64);
    engine->RequestReload();
    ASSERT_TRUE(WaitFor([](const TServerState& s) {
        return s.online && s.labCodec == "64 kbit/s, 44100 Hz, Stereo";
    }));
    Listener listener(engine->State()->streamPort);
    // A listener that logs in after the restart is announced the new format, and its blocks still
    // decode to the 1000 Hz tone.
    EXPECT_EQ(listener.announcement.params.formatName, "64 kbit/s, 44100 Hz, Stereo");
    const auto pcm = Decode(listener.announcement.params, listener.MusicBlocks(40));
    EXPECT_NEAR(LeftFrequency(pcm, 44100), 1000.0, 10.0);
}

TEST_F(MainServerTest, AReloadOfABrokenFileKeepsTheServerOnAir) {
    StartServer(SettingsText("Virtual tone", kMp3At128));
    ASSERT_TRUE(WaitOnline(true));
    Listener listener(engine->State()->streamPort);
    ASSERT_EQ(listener.MusicBlocks(2).size(), 2u);
    // The file is overwritten with unparsable bytes, so the reload must fail without touching the
    // running settings.
    test::WriteFileText(settingsPath, std::string(4096, '\x17') + "\nnot=settings\n");
    engine->RequestReload();
    EXPECT_TRUE(WaitFor([](const TServerState& s) {
        return std::any_of(s.logRows.begin(), s.logRows.end(), [](const TLogEntry& row) {
            return row.Text.starts_with("Settings not reloaded, the running ones stay: ");
        });
    }));
    EXPECT_TRUE(engine->State()->online);
    EXPECT_EQ(engine->State()->settings.Device, "Virtual tone");
    // The listener connected before the reload keeps getting blocks, so the failed reload did not
    // restart the stream.
    EXPECT_EQ(listener.MusicBlocks(5).size(), 5u);  // not dropped
}

TEST_F(MainServerTest, WaitsForAMissingDevice) {
    StartServer(SettingsText("No such card", kMp3At128));
    ASSERT_TRUE(
        WaitFor([](const TServerState& s) { return s.labDevice == "Wait for No such card"; }));
    EXPECT_FALSE(engine->State()->deviceOk);
    EXPECT_FALSE(engine->State()->online);
    const auto missing = [](const std::string& line) {
        return line.rfind("The input device \"No such card\" is not there; devices: ", 0) == 0 &&
               line.find("\"Virtual tone\"") != std::string::npos;
    };
    // The message must also list the available devices, "Virtual tone" among them.
    EXPECT_TRUE(log.WaitForMatch(missing));
    // The caption names the station while the server waits.
    EXPECT_EQ(engine->State()->caption.rfind("Test FM : Brivanta (ver.", 0), 0u);
    // The device appears (here: the setting now names one that exists).
    std::ofstream(settingsPath) << SettingsText("Virtual tone", kMp3At128);
    TSetting fixed;
    bool author = false;
    ASSERT_TRUE(ReadSettings(settingsPath, fixed, author).ok);
    // Passes the corrected settings straight to the engine instead of a reload; the engine retries
    // the device with them.
    engine->RequestApplySettings(fixed);
    ASSERT_TRUE(WaitOnline(true));
    // Said once; the tries every tick meanwhile were quiet.
    const std::vector<std::string> lines = log.Lines();
    // The start-up retried every tick while it waited, yet the missing-device message was logged
    // only once.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), missing), 1);
}

// Without Auto the server says how to start it, and waits.
TEST_F(MainServerTest, WithoutAutoItSaysHowToStart) {
    std::string settings = SettingsText("Virtual tone", kMp3At128);
    // "Auto=1" is six characters, replaced in place by "Auto=0".
    settings.replace(settings.find("Auto=1"), 6, "Auto=0");
    StartServer(settings);
    EXPECT_TRUE(
        log.WaitFor("Ready, not streaming until started (Auto=0): the Run button, "
                    "\"brivanta-ctl server ID run\", or Auto=1 in [setting]"));
    // runEnabled means the Run button can start the stream that Auto=0 held back.
    EXPECT_TRUE(WaitFor([](const TServerState& s) { return s.runEnabled; }));
    EXPECT_FALSE(engine->State()->online);
}

// The next connection on a listening socket within 10 s, with the head of
// its request; -1 when none comes.
int AcceptRequest(int listenFd, std::string& head) {
    pollfd entry{listenFd, POLLIN, 0};
    // Returns -1 when no connection arrives within 10 s. A failed accept also returns a negative
    // fd and skips the read.
    if (poll(&entry, 1, 10000) != 1) {
        return -1;
    }
    const int fd = accept(listenFd, nullptr, nullptr);
    char c = 0;
    // Reads one byte at a time and stops at the blank line, so nothing after the request head is
    // consumed. A stall of 10 s or a closed connection ends the read early with a partial head.
    while (fd >= 0 && head.find("\r\n\r\n") == std::string::npos) {
        pollfd in{fd, POLLIN, 0};
        if (poll(&in, 1, 10000) != 1 || recv(fd, &c, 1, 0) != 1) {
            break;
        }
        head.push_back(c);
    }
    // The caller owns the returned descriptor and must close it.
    return fd;
}

// True when the peer closes the connection within 10 s.
bool ClosedByPeer(int fd) {
    pollfd entry{fd, POLLIN, 0};
    char c = 0;
    // recv returning 0 is an orderly close. A byte of data, an error or 10 s without activity all
    // give false.
    return poll(&entry, 1, 10000) == 1 && recv(fd, &c, 1, 0) == 0;
}

// The Icecast output follows its section: it starts with the stream, moves
// when the section changes and ends when the server stops.
TEST_F(MainServerTest, TheIcecastOutputFollowsItsSection) {
    uint16_t portA = 0;
    uint16_t portB = 0;
    // Two loopback listening sockets stand in for Icecast servers; the ports they got are written
    // into the [Icecast] section.
    const int listenA = test::ListenOnLoopback(4, portA);
    const int listenB = test::ListenOnLoopback(4, portB);
    const auto settings = [&](uint16_t port) {
        return SettingsText("Virtual tone", kMp3At128) +
               "[Icecast]\nHost=127.0.0.1\nPort=" + std::to_string(port) + "\nMount=/live\n";
    };
    StartServer(settings(portA));
    std::string head;
    const int first = AcceptRequest(listenA, head);
    ASSERT_GE(first, 0);
    // The output starts with the stream and sends its source request as a PUT to the configured
    // mount.
    EXPECT_EQ(head.rfind("PUT /live HTTP/1.1\r\n", 0), 0u) << head;

    std::ofstream(settingsPath) << settings(portB);
    engine->RequestReload();
    head.clear();
    // After the section moves to port B, the server must connect there and close its connection to
    // A.
    const int second = AcceptRequest(listenB, head);
    ASSERT_GE(second, 0);
    EXPECT_EQ(head.rfind("PUT /live HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_TRUE(ClosedByPeer(first));

    engine->RequestStop();
    EXPECT_TRUE(ClosedByPeer(second));
    // The test owns all four descriptors: the two accepted connections and the two listening
    // sockets.
    for (const int fd : {first, second, listenA, listenB}) {
        close(fd);
    }
}

// Once the listener has its first block (a fresh listener starts at the
// newest, so LAN data sent later comes after it), connects a LAN sender and
// reads its greeting.
void ConnectLanSender(Listener& listener, common::TTcpSocket& sender, uint16_t lanPort) {
    TBlockHeader first;
    protocol::Bytes firstPayload;
    // Reading one block first fixes the listener's place in the stream, so everything the LAN
    // sender adds later reaches it.
    ASSERT_EQ(client::ReadStreamBlock(listener.socket, first, firstPayload), 0);
    ASSERT_EQ(sender.Connect("127.0.0.1", lanPort, 2000), 0);
    sender.SetReadTimeout(3000);
    char greeting[10];
    // The 10-byte greeting of the LAN port is read and discarded; only its arrival matters.
    ASSERT_EQ(sender.ReadExactly(greeting, sizeof greeting), 0);
}

TEST_F(MainServerTest, LanDataRidesInTheStreamWithItsType) {
    StartServer(
        SettingsText("Virtual tone", kMp3At128, 0,
                     "ExtMode=1\nExtPort=0\nExtPass=" + common::ScramblePassword("pw") + "\n"));
    ASSERT_TRUE(WaitOnline(true));
    Listener listener(engine->State()->streamPort);
    common::TTcpSocket sender;
    ASSERT_NO_FATAL_FAILURE(ConnectLanSender(listener, sender, engine->State()->externalPort));
    // The password line "pw", then one packet: a two-byte length, low byte first, of 4 (the type
    // byte plus three payload bytes), type 5, then "abc".
    const uint8_t login[] = {'p', 'w', '\n', 0x04, 0x00, 0x05, 'a', 'b', 'c'};
    ASSERT_EQ(sender.WriteAll(login, sizeof login), 0);
    // Up to 200 blocks are read; the LAN packet must come out as one block of the same type
    // carrying the same payload.
    for (int block = 0; block < 200; ++block) {
        TBlockHeader header;
        protocol::Bytes payload;
        ASSERT_EQ(client::ReadStreamBlock(listener.socket, header, payload), 0);
        if (header.type == 5) {
            EXPECT_EQ(payload, (protocol::Bytes{'a', 'b', 'c'}));
            return;
        }
    }
    ADD_FAILURE() << "no block of type 5 arrived";
}

// Reads an ICY stream's metadata blocks (skipping the audio between them)
// until one carries a title; "" when none comes within `blocks`.
std::string NextIcyTitle(common::TTcpSocket& socket, int blocks) {
    // With icy-metaint 16000, each metadata block follows exactly 16000 audio bytes.
    std::string audio(16000, '\0');
    for (int i = 0; i < blocks; ++i) {
        uint8_t length = 0;
        if (socket.ReadExactly(audio.data(), audio.size()) != 0 ||
            socket.ReadExactly(&length, 1) != 0) {
            return "";
        }
        // The length byte counts 16-byte units. "StreamTitle='Artist - Song';" is 28 bytes, sent
        // as length 2, so 32 bytes with 4 NULs of padding that substr removes.
        std::string text(length * 16u, '\0');
        if (socket.ReadExactly(text.data(), text.size()) != 0) {
            return "";
        }
        // A zero length means the title did not change, so the next interval is read.
        if (length > 0) {
            return text.substr(0, text.find('\0'));
        }
    }
    return "";
}

TEST_F(MainServerTest, TitleFromTheLanPortReachesIcyListeners) {
    const uint16_t httpPort = test::FreePort();
    StartServer(
        SettingsText("Virtual tone", kMp3At128, 0,
                     "ExtMode=1\nExtPort=0\nExtPass=" + common::ScramblePassword("pw") + "\n") +
        "[Http]\nPort=" + std::to_string(httpPort) + "\n");
    // The player must not connect before the HTTP port is on the configured number and the stream
    // is online.
    ASSERT_TRUE(WaitFor([&](const TServerState& s) { return s.online && s.httpPort == httpPort; }));
    common::TTcpSocket player;
    ASSERT_EQ(player.Connect("127.0.0.1", httpPort, 2000), 0);
    player.SetReadTimeout(5000);
    const std::string request = "GET /stream HTTP/1.1\r\nIcy-MetaData: 1\r\n\r\n";
    ASSERT_EQ(player.WriteAll(request.data(), request.size()), 0);
    std::string head;
    // The response head is read byte by byte up to the blank line, so the audio starts exactly at
    // the next read in NextIcyTitle.
    for (char c = 0;
         head.find("\r\n\r\n") == std::string::npos && player.ReadExactly(&c, 1) == 0;) {
        head += c;
    }
    ASSERT_NE(head.find("icy-metaint: 16000\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("icy-name: Test FM\r\n"), std::string::npos) << head;

    common::TTcpSocket lan;
    ASSERT_EQ(lan.Connect("127.0.0.1", engine->State()->externalPort, 2000), 0);
    lan.SetReadTimeout(3000);
    char greeting[10];
    ASSERT_EQ(lan.ReadExactly(greeting, sizeof greeting), 0);
    const std::string title = "Artist - Song";
    std::string packet = "pw\n";
    // A LAN packet: length 14 (the type byte plus 13 title bytes) low byte first, a zero high
    // byte, type 1, then the title text.
    packet += static_cast<char>(title.size() + 1);
    packet += '\0';
    packet += '\1';
    packet += title;
    ASSERT_EQ(lan.WriteAll(packet.data(), packet.size()), 0);
    // The title must appear in the player's metadata within 10 metadata intervals.
    EXPECT_EQ(NextIcyTitle(player, 10), "StreamTitle='Artist - Song';");
}

// A change of the Http section moves the port; the stream stays on air.
TEST_F(MainServerTest, AnHttpChangeRestartsTheHttpPort) {
    const uint16_t firstPort = test::FreePort();
    StartServer(SettingsText("Virtual tone", kMp3At128) +
                "[Http]\nPort=" + std::to_string(firstPort) + "\n");
    ASSERT_TRUE(WaitFor([&](const TServerState& s) { return s.httpPort == firstPort; }));
    TSetting changed = engine->State()->settings;
    // FreePort gives a second port, different from the one in use, so the change really moves the
    // HTTP port.
    changed.Http.Port = test::FreePort();
    changed.Http.Mount = "/live";
    engine->RequestApplySettings(changed);
    ASSERT_TRUE(WaitFor([&](const TServerState& s) { return s.httpPort == changed.Http.Port; }));
    EXPECT_TRUE(engine->State()->online);
    common::TTcpSocket old;
    // The first port must be closed after the change.
    EXPECT_NE(old.Connect("127.0.0.1", firstPort, 2000), 0);
    common::TTcpSocket player;
    ASSERT_EQ(player.Connect("127.0.0.1", changed.Http.Port, 2000), 0);
    player.SetReadTimeout(5000);
    const std::string request = "GET /live HTTP/1.0\r\n\r\n";
    ASSERT_EQ(player.WriteAll(request.data(), request.size()), 0);
    char status[16] = {};
    // "HTTP/1.0 200 OK" is exactly 15 bytes; the zeroed 16th byte ends the string for
    // EXPECT_STREQ.
    ASSERT_EQ(player.ReadExactly(status, 15), 0);
    EXPECT_STREQ(status, "HTTP/1.0 200 OK");
}

// On a 16-bit stereo PCM stream every audio block must be whole 4-byte frames,
// LAN audio included.
TEST_F(MainServerTest, LanAudioThatBreaksThePcmFramesIsNotQueued) {
    StartServer(
        "[setting]\nDevice=Virtual tone\nPort=0\nAuto=1\nPassword=\nExtMode=1\n"
        "ExtPort=0\nExtPass=\n[Codec]\nDriver=PCM\nTag=1\nFormatIndex=0\n");
    ASSERT_TRUE(WaitOnline(true));
    Listener listener(engine->State()->streamPort);
    // nBlockAlign 4 is one frame of 16-bit stereo; every audio block must be a whole number of
    // frames.
    ASSERT_EQ(listener.announcement.params.format.nBlockAlign, 4);
    common::TTcpSocket sender;
    ASSERT_NO_FATAL_FAILURE(ConnectLanSender(listener, sender, engine->State()->externalPort));
    // The empty password line, then 3 bytes of audio, then a marker of type 5.
    const uint8_t packets[] = {'\n', 0x04, 0x00, 0x00, 1, 2, 3, 0x02, 0x00, 0x05, 'm'};
    // The 3 audio bytes cannot form a frame, so they must not reach the queue. The type 5 marker
    // after them shows the LAN data was processed.
    ASSERT_EQ(sender.WriteAll(packets, sizeof packets), 0);
    for (int block = 0; block < 2000; ++block) {
        TBlockHeader header;
        protocol::Bytes payload;
        ASSERT_EQ(client::ReadStreamBlock(listener.socket, header, payload), 0);
        if (header.type == 5) {
            return;
        }
        // Every block before the marker must be a multiple of 4 bytes; a queued 3-byte block would
        // fail here.
        ASSERT_EQ(payload.size() % 4, 0u) << "audio block " << header.seq;
    }
    ADD_FAILURE() << "no block of type 5 arrived";
}

// Snapshots read on another thread while the engine streams, listeners log
// in and the log scrolls: each one agrees with itself, and every publish is
// announced on the loop thread.
TEST_F(MainServerTest, SnapshotsTakenOnOtherThreadsAreConsistent) {
    StartServer(SettingsText("Virtual tone", kMp3At128));
    ASSERT_TRUE(WaitOnline(true));
    std::atomic<int> notified{0};
    std::atomic<int> offLoop{0};
    const auto subscription = engine->Subscribe([&](const TBrivantaServer::Snapshot& snapshot) {
        ++notified;
        // A call counts as off the loop if it did not run on the loop thread, or if its snapshot
        // is not the one State() returns at that moment.
        offLoop += host.OnLoopThread() && engine->State() == snapshot ? 0 : 1;
    });
    std::atomic<bool> churned{false};
    // Only the churn thread touches this vector until join; keeping the listeners alive keeps them
    // counted as online.
    std::vector<std::unique_ptr<Listener>> listeners;  // stay logged in until the end
    std::thread churn([&] {
        for (int i = 0; i < 3; ++i) {
            // Three listeners log in, each followed by 25 log lines, so 75 lines come from the
            // churn in total.
            listeners.push_back(std::make_unique<Listener>(engine->State()->streamPort));
            for (int line = 0; line < 25; ++line) {
                engine->OutLog("churn " + std::to_string(i) + "." + std::to_string(line));
            }
        }
        churned = true;
    });
    int snapshots = 0;
    int mostListeners = 0;
    // The view scrolls one entry per tick: filling it takes seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls every millisecond until the predicate holds or the shared 60 s deadline passes.
    const auto settledOrLate = [&](const std::function<bool()>& settled) {
        while (!settled()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    };
    const bool settled = settledOrLate([&] {
        // One snapshot is taken per check, and every field compared comes from it, so a snapshot
        // torn by the other thread would fail.
        const TBrivantaServer::Snapshot state = engine->State();
        ++snapshots;
        const auto online =
            std::count_if(state->connections->begin(), state->connections->end(),
                          [](const TConnectionRow& row) { return row.Status == "Online"; });
        EXPECT_EQ(online, state->listeners);
        // The visible log keeps at most 64 rows, so its size must equal the smaller of 64 and the
        // number of rows ever added.
        EXPECT_EQ(state->logRows.size(), std::min<uint64_t>(64, state->logRowsAdded));
        EXPECT_NE(state->helloLines, nullptr);
        mostListeners = std::max(mostListeners, state->listeners);
        // Ends only after all churn finished, a listener is online and more than 80 log rows were
        // added: the 75 churn lines plus the engine's own.
        return churned && state->listeners > 0 && state->logRowsAdded > 80;
    });
    churn.join();
    engine->Unsubscribe(subscription);
    // The counters are printed only when the deadline passed.
    ASSERT_TRUE(settled) << "listeners " << engine->State()->listeners << ", log rows added "
                         << engine->State()->logRowsAdded;
    EXPECT_GT(mostListeners, 0);
    EXPECT_GT(snapshots, 1);
    EXPECT_GT(notified, 0);
    EXPECT_EQ(offLoop, 0);
    EXPECT_GE(engine->State()->helloLines->size(), 6u);  // "Connect..." and "Start" for each
}

// Commands reach an engine that is busy with its start-up (a delay, or steps
// retried every tick): each is carried out within 50 ms of loop time.
TEST(MainServerCommands, ACommandDuringTheStartUpIsCarriedOutWithin50Ms) {
    // Each case has a starting file that keeps the start-up busy, a command given mid start-up,
    // and the state that shows the command was carried out.
    struct Case {
        std::string name;
        std::string settings;  // the file at start
        std::function<void(TBrivantaServer&, const std::string& path)> command;
        std::function<bool(const TServerState&)> done;
    } cases[] = {
        {"new settings while waiting for the device", SettingsText("No such card", kMp3At128),
         [](TBrivantaServer& engine, const std::string&) {
             TSetting fixed = engine.State()->settings;
             fixed.Device = "Virtual tone";
             engine.RequestApplySettings(fixed);
         },
         [](const TServerState& s) { return s.deviceOk && s.labDevice == "Virtual tone"; }},
        {"a reload while the codec cannot be applied", SettingsText("Virtual tone", 99999),
         [](TBrivantaServer& engine, const std::string& path) {
             std::ofstream(path) << SettingsText("Virtual tone", kMp3At128);
             engine.RequestReload();
         },
         [](const TServerState& s) {
             return s.codecOk && s.labCodec == "128 kbit/s, 44100 Hz, Stereo";
         }},
        {"a click during the start-up delay", SettingsText("No such card", kMp3At128, 10),
         [](TBrivantaServer& engine, const std::string&) { engine.RequestStatusClick(); },
         [](const TServerState& s) { return !s.statusClickable && s.runVisible; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const std::string path = dir.Path("BrivantaServer.ini");
        std::ofstream(path) << c.settings;
        common::TVirtualClock clock;
        common::TEngineHost host(clock);
        auto backend = audio::MakeSystemBackend(clock, {});
        // The engine runs on a virtual clock, so the loop only moves when AdvanceVirtual is
        // called.
        TBrivantaServer engine(host, *backend, {path, "127.0.0.1", {}, {}, {}});
        engine.Start();
        host.Loop().AdvanceVirtual(clock, 1000);  // 25 ticks of the start-up
        // The done state must not hold before the command, or the check after it would prove
        // nothing.
        ASSERT_FALSE(c.done(*engine.State()));
        c.command(engine, path);
        // 50 ms of loop time covers at least one 40 ms tick, within which the command must take
        // effect.
        host.Loop().AdvanceVirtual(clock, 50);
        EXPECT_TRUE(c.done(*engine.State()));
        engine.Close();
    }
}

// The start-up delay on a virtual clock: no waiting in real time.
TEST(MainServerDelay, CountsDownAndEndsEarlyOnAClick) {
    test::TempDir dir;
    const std::string path = dir.Path("BrivantaServer.ini");
    // A 10 s delay in front of a device that does not exist, so nothing after the delay can go
    // online.
    std::ofstream(path) << SettingsText("No such card", kMp3At128, 10);
    common::TVirtualClock clock;
    common::TEngineHost host(clock);
    common::TEventLoop& loop = host.Loop();
    auto backend = audio::MakeSystemBackend(clock, {});
    TBrivantaServer engine(host, *backend, {path, "127.0.0.1", {}, {}, {}});
    engine.Start();
    // The first 40 ms tick only reads the settings; the delay shows from the next tick.
    loop.AdvanceVirtual(clock, 40);  // the first tick reads the settings
    EXPECT_FALSE(engine.State()->runVisible);
    EXPECT_TRUE(engine.State()->statusClickable);
    loop.AdvanceVirtual(clock, 40);
    EXPECT_EQ(engine.State()->statusText, "Delay 10.0 s");
    loop.AdvanceVirtual(clock, 2500);
    // 2500 ms of the 10 s delay have passed: 10.0 - 2.5 leaves 7.5 s.
    EXPECT_EQ(engine.State()->statusText, "Delay 7.5 s");
    engine.RequestStatusClick();
    loop.AdvanceVirtual(clock, 40);
    // The click ends the delay at the next tick: the status text clears and Run becomes visible.
    EXPECT_EQ(engine.State()->statusText, "");
    EXPECT_TRUE(engine.State()->runVisible);
    EXPECT_FALSE(engine.State()->statusClickable);
    loop.AdvanceVirtual(clock, 40);  // now waiting for the device
    EXPECT_EQ(engine.State()->labDevice, "Wait for No such card");
    engine.Close();
}

// A start-up that cannot go on retries every 40 ms; its log says so once and
// then once a minute, on a virtual clock.
TEST(MainServerRetries, ARepeatedFailureIsLoggedOnceThenOnceAMinute) {
    // Two start-ups that fail at every tick: a format index the codec lacks, and a driver name
    // swapped in by the regex (".*" stops at the end of the line).
    struct Case {
        std::string settings;
        std::string failure;
    } cases[] = {
        {SettingsText("Virtual tone", 99999), "Error: Error apply codec"},
        {std::regex_replace(SettingsText("Virtual tone", kMp3At128), std::regex("Driver=.*"),
                            "Driver=No such driver"),
         "Error: Error apply driver"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure);
        test::TempDir dir;
        const std::string path = dir.Path("BrivantaServer.ini");
        std::ofstream(path) << c.settings;
        common::TVirtualClock clock;
        common::TEngineHost host(clock);
        common::TEventLoop& loop = host.Loop();
        auto backend = audio::MakeSystemBackend(clock, {});
        std::vector<std::string> logged;
        TBrivantaServer engine(host, *backend,
                               {path,
                                "127.0.0.1",
                                [&](const TLogEntry& entry) { logged.push_back(entry.Text); },
                                {},
                                {}});
        const auto failures = [&] {
            std::vector<std::string> lines;
            std::copy_if(logged.begin(), logged.end(), std::back_inserter(lines),
                         [&](const std::string& line) { return line.starts_with(c.failure); });
            return lines;
        };
        engine.Start();
        // After 5 s of failures every 40 ms, exactly one failure line has been logged.
        loop.AdvanceVirtual(clock, 5000);
        EXPECT_EQ(failures(), std::vector<std::string>{c.failure});
        loop.AdvanceVirtual(clock, 60000);
        ASSERT_EQ(failures().size(), 2u);
        // The next minute at one try per 40 ms tick is 60 000 / 40 = 1500 tries, which the second
        // line reports instead of logging each one.
        EXPECT_EQ(failures().back(), c.failure + " (repeated 1500 times)");
        engine.Close();
    }
}

// The plug-in page of the settings dialog changes the chain at once.
TEST(MainServerPlugins, LoadUnloadByFileName) {
    test::TempDir dir;
    const std::string path = dir.Path("BrivantaServer.ini");
    // The missing device keeps the engine in its start-up; the plug-in requests do not depend on
    // the stream.
    std::ofstream(path) << SettingsText("No such card", kMp3At128);
    common::TVirtualClock clock;
    common::TEngineHost host(clock);
    auto backend = audio::MakeSystemBackend(clock, {});
    std::vector<std::string> logged;
    TBrivantaServer engine(
        host, *backend,
        {path, "127.0.0.1", [&](const TLogEntry& entry) { logged.push_back(entry.Text); }, {}, {}});
    engine.Start();
    const std::string folder = BRIVANTA_PLUGIN_DIR;
    engine.RequestLoadPlugin(folder, "dsp_gain.so");
    // The second load of a file name already in the chain adds nothing and logs no error.
    engine.RequestLoadPlugin(folder, "dsp_gain.so");  // already in the chain: nothing
    host.Loop().AdvanceVirtual(clock, 40);
    EXPECT_EQ(engine.State()->pluginsLoaded, std::vector<std::string>{"dsp_gain.so"});
    engine.RequestLoadPlugin(folder, "dsp_missing.so");
    // A failed load and an unload in the same tick: the chain ends up empty and exactly one "Error
    // load" line is logged.
    engine.RequestUnloadPlugin("dsp_gain.so");
    host.Loop().AdvanceVirtual(clock, 40);
    EXPECT_TRUE(engine.State()->pluginsLoaded.empty());
    EXPECT_EQ(
        std::count_if(logged.begin(), logged.end(),
                      [](const std::string& text) { return text.rfind("Error load", 0) == 0; }),
        1)
        << testing::PrintToString(logged);
    // The error line names the folder as AddBackslash returns it, followed by the file name.
    EXPECT_NE(std::find(logged.begin(), logged.end(),
                        "Error load " + common::AddBackslash(folder) + "dsp_missing.so"),
              logged.end());
    engine.Close();
}

}  // namespace
}  // namespace brivanta::server
