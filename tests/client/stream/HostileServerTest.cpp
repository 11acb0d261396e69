// The client program against scripted hostile servers: whatever a server
// sends, the client keeps its status lines, keeps retrying, closes at once on
// SIGTERM and plays normally once the server behaves.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include "ChildProgram.h"
#include "TempDir.h"
#include "audio/VirtualDevices.h"
#include "client/EnginesOnThreads.h"
#include "client/ScriptedServer.h"
#include "protocol/AudioProtocol.h"
#include "protocol/StreamTestKit.h"

namespace brivanta::client {
namespace {

using testkit::ScriptedServer;
using Connection = ScriptedServer::Connection;

// Well-formed CD-quality PCM; the description matches the format, since 44100 Hz × 2 channels × 16
// bit = 1,411,200 bit/s.
const protocol::TStreamParams kPcm{common::MakePcmFormat(44100, 2, 16), "PCM",
                                   "1411 kbit/s, 44100 Hz, Stereo, 16 bit"};
// Format values that no real stream has, such as 200 channels, announced so that the client has to
// survive them.
const protocol::TStreamParams kAbsurd{common::TWaveFormatEx{1, 200, 4000000000u, 0, 0, 0, 0}, "PCM",
                                      "nonsense"};
// An Opus announcement, so that the garbage packets below reach the client's Opus path rather than
// its PCM path.
const protocol::TStreamParams kOpus{common::TWaveFormatEx{0x704F, 2, 48000, 16100, 1, 0, 0}, "Opus",
                                    "128 kbit/s, 48000 Hz, Stereo"};

protocol::Bytes Greeting(const protocol::TStreamParams& params) {
    return protocol::EncodeServerAnnouncement(46000.5, params);
}

// The header stores the payload length as a uint16_t, so every payload sent here stays at or below
// 65535 bytes.
protocol::Bytes Block(uint8_t type, uint16_t seq, const protocol::Bytes& payload) {
    protocol::Bytes block;
    protocol::EncodeBlockHeader(
        protocol::TBlockHeader{static_cast<uint16_t>(payload.size()), seq, type}, block);
    block.insert(block.end(), payload.begin(), payload.end());
    return block;
}

// Seeded, so each case sends the same bytes on every run and a failure can be repeated; each byte
// is the low byte of one 32-bit draw.
protocol::Bytes RandomBytes(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    protocol::Bytes bytes(size);
    for (auto& byte : bytes) {
        byte = static_cast<uint8_t>(random());
    }
    return bytes;
}

// Sleeps in 5 ms steps and returns as soon as the connection is cut, so a script stops promptly
// after CutAll; the wait rounds up to a multiple of 5 ms.
void Pause(const Connection& connection, int ms) {
    for (int waited = 0; waited < ms && !connection.Cut(); waited += 5) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Sends music blocks from `makePayload` every `everyMs` until cut.
void StreamBlocks(const Connection& connection, int everyMs,
                  const std::function<protocol::Bytes(uint16_t)>& makePayload) {
    // Sequence numbers start at 1 and advance through NextSeq; the loop ends on a cut or on the
    // first failed send.
    for (uint16_t seq = 1; !connection.Cut(); seq = protocol::NextSeq(seq)) {
        if (!connection.Send(Block(protocol::btMusic, seq, makePayload(seq)))) {
            return;
        }
        Pause(connection, everyMs);
    }
}

struct HostileCase {
    const char* name;
    ScriptedServer::Script script;
    bool retries = true;  // the client's attempts follow one another while it lasts
};

// Used by googletest to print the case's name in place of its bytes when a parameter is shown.
void PrintTo(const HostileCase& hostile, std::ostream* out) {
    *out << hostile.name;
}

std::vector<HostileCase> Cases() {
    return {
        {"AcceptsAndNeverSpeaks", [](const Connection& c) { c.Hold(); }},
        {"StopsInTheMiddleOfItsGreeting",
         [](const Connection& c) {
             const auto greeting = Greeting(kPcm);
             // Only the first 7 bytes of the greeting go out, so the client is left waiting on a
             // partial greeting.
             c.Send(greeting.data(), 7);
             c.Hold();
         }},
        {"AnnouncesAbsurdParameters",
         [](const Connection& c) {
             c.Send(Greeting(kAbsurd));
             StreamBlocks(c, 20, [](uint16_t seq) { return RandomBytes(1000, seq); });
         }},
        {"SendsAMessageBlockOf65535Bytes",
         [](const Connection& c) {
             c.Send(Greeting(kPcm));
             // A message block of the largest length a header can hold, with mcLoginResult in its
             // sequence field. The script then keeps streaming silence, so the client may stay on
             // one connection, which is why this case does not require retries.
             c.Send(
                 Block(protocol::btMessage, protocol::mcLoginResult, protocol::Bytes(65535, 0xFF)));
             // 4410 zero bytes is 25 ms of 44100 Hz stereo 16-bit audio (176400 bytes/s × 0.025),
             // so silence arrives at real-time pace.
             StreamBlocks(c, 25, [](uint16_t) { return protocol::Bytes(4410, 0); });
         },
         false},
        {"SendsMusicBlocksOfOddLengths",
         [](const Connection& c) {
             c.Send(Greeting(kPcm));
             // `seq % 4096 | 1` gives odd lengths from 1 to 4095: seq 1 gives 1, seq 10 gives 11,
             // seq 4096 gives 1.
             StreamBlocks(c, 10, [](uint16_t seq) { return RandomBytes(seq % 4096 | 1, seq); });
         }},
        {"FloodsDefineBlocks",
         [](const Connection& c) {
             c.Send(Greeting(kPcm));
             const auto payload = RandomBytes(65535, 7);
             // Sends as fast as the socket accepts until a send fails. The connection may last
             // through the whole first phase, so retries are not required; seq is a uint16_t and
             // wraps to 0 after 65535.
             for (uint16_t seq = 1; c.Send(Block(7, seq, payload)); ++seq) {
             }
         },
         false},
        {"SendsRandomBytes",
         [](const Connection& c) {
             // 64 KiB of noise where the greeting should be.
             c.Send(RandomBytes(65536, 3));
             c.Hold();
         }},
        {"DripsItsGreetingSlowly",
         [](const Connection& c) {
             // The greeting arrives one byte every 50 ms, and the loop stops early if the client
             // drops the connection.
             for (const uint8_t byte : Greeting(kPcm)) {
                 if (!c.Send(&byte, 1)) {
                     return;
                 }
                 Pause(c, 50);
             }
             c.Hold();
         }},
        {"RefusesThePassword",
         [](const Connection& c) {
             c.Send(Greeting(kPcm));
             Pause(c, 50);
             // The refusal comes 50 ms after the greeting, once the client has had time to send
             // its login.
             c.Send(protocol::EncodeLoginResultMessage(protocol::lrInvalidPassword));
         }},
        {"AnnouncesOpusAndSendsGarbage",
         [](const Connection& c) {
             c.Send(Greeting(kOpus));
             StreamBlocks(c, 20, [](uint16_t seq) {
                 auto packet = RandomBytes(322, seq);
                 // Read low byte first, 64 + 1 × 256 = 320, so the prefix claims exactly the 320
                 // random bytes that follow it.
                 packet[0] = 64;  // a length prefix of 320 bytes
                 packet[1] = 1;
                 return packet;
             });
         }},
    };
}

// The state and buffer of a status line.
struct StatusLine {
    std::string state;
    double buffered = 0;
};

// The pattern needs the line to start with the state and then the buffer, in that order, followed
// by a comma. For example, `status {"state":"online","buffered":0.96,` gives {"online", 0.96}, and
// any other line gives nullopt. It is static so it is compiled once.
std::optional<StatusLine> ParseStatus(const std::string& line) {
    static const std::regex pattern(R"re(^status \{"state":"(\w+)","buffered":([0-9.]+),)re");
    std::smatch match;
    if (!std::regex_search(line, match, pattern)) {
        return std::nullopt;
    }
    return StatusLine{match[1], std::stod(match[2])};
}

// Members are built in declaration order; devices and server take clock, so clock must stay
// declared before them.
struct HostileServerTest : ::testing::TestWithParam<HostileCase> {
    test::TempDir dir;
    common::TSystemClock clock;
    audio::TVirtualBackend devices{clock, audio::TVirtualDeviceConfig{}};
    testkit::ServerOnThread server{clock, devices};

    // A real server streaming the test tone in PCM; its stream port.
    uint16_t StartServer() {
        // Port=0 lets the server take any free port, which StreamPort then reports.
        server.Start(dir.Path("BrivantaServer.ini"),
                     "[setting]\nDevice=Virtual tone\nPort=0\nExtPort=0\nAuto=1\nDelay=0\n"
                     "[Codec]\nDriver=PCM\nTag=1\nFormatIndex=0\n");
        // EXPECT rather than ASSERT, so a port is still returned and the test goes on to report
        // what the client did.
        EXPECT_TRUE(brivanta::testkit::WaitUntil([&] { return server.Online(); }));
        return server.StreamPort();
    }

    std::string ClientConfig(uint16_t port) {
        const std::string path = dir.Path("BrivantaClient.ini");
        // The client connects to the scripted server's port; Buffer=1 is the buffer the settle
        // check below measures against.
        std::ofstream(path) << "[Setting]\nIP=127.0.0.1\nPort=" << port
                            << "\nDevice=Virtual null output\nMode=1\nBuffer=1\n";
        return path;
    }
};

int CountStatusLines(const std::vector<std::string>& lines, size_t from) {
    int count = 0;
    for (size_t i = from; i < lines.size(); ++i) {
        count += ParseStatus(lines[i]).has_value();
    }
    return count;
}

TEST_P(HostileServerTest, TheClientKeepsGoingAndPlaysOnceTheServerBehaves) {
    const HostileCase& hostile = GetParam();
    const uint16_t goodPort = StartServer();
    ScriptedServer scripted(hostile.script);
    test::ChildProgram client(
        BRIVANTA_CLIENT_BINARY,
        {"--headless", "--config", ClientConfig(scripted.Port()), "--status-interval", "100"});

    // At a 100 ms interval, 4 s would give about 40 status lines; requiring 15 leaves room for the
    // network waits noted below.
    client.ReadFor(4000);
    // Status lines keep coming (a network wait of up to half a second may
    // delay one).
    EXPECT_GE(CountStatusLines(client.Lines(), 0), 15) << client.Text();
    EXPECT_GE(scripted.Accepted(), hostile.retries ? 2 : 1) << client.Text();

    // The relay script is set before the cut, so the client's next connection is passed to the
    // real server and not to the hostile script again.
    scripted.SetScript(ScriptedServer::RelayTo(goodPort));
    scripted.CutAll();
    // Only lines printed after the switch count towards settling.
    const size_t goodFrom = client.Lines().size();
    bool settled = false;
    // Polls in 100 ms reads for up to 10 s; once any good line is found, settled stays true.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !settled && std::chrono::steady_clock::now() < deadline;) {
        client.ReadFor(100);
        for (size_t i = goodFrom; i < client.Lines().size(); ++i) {
            const auto status = ParseStatus(client.Lines()[i]);
            // Online (or correcting towards it) with the buffer at its 0.96 s target.
            settled = settled || (status && status->state != "offline" &&
                                  status->state != "connect" && status->state != "login" &&
                                  status->buffered > 0.85 && status->buffered < 1.2);
        }
    }
    EXPECT_TRUE(settled) << client.Text();

    // Hostile again: whatever the client waits for, a signal ends it at once.
    scripted.SetScript(hostile.script);
    scripted.CutAll();
    // 1.5 s lets the client reconnect and be waiting on the hostile script again when the signal
    // comes.
    client.ReadFor(1500);
    const auto signalled = std::chrono::steady_clock::now();
    client.Signal(SIGTERM);
    EXPECT_EQ(client.Wait(), 0);
    // Time is measured from the signal to the exit, and the exit status must be 0.
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(1));
    EXPECT_TRUE(client.WaitForLine(" Finish$", 1)) << client.Text();
}

// Each instance is named after its case, e.g.
// Scripts/HostileServerTest.TheClient…/SendsRandomBytes.
INSTANTIATE_TEST_SUITE_P(Scripts, HostileServerTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brivanta::client
