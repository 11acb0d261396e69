// Both engines driven by a control program through the local link, over real
// sockets: probes, commands, data into the stream and out at the client.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/ClientServerFixture.h"
#include "link/LinkClient.h"
#include "link/LinkFolder.h"

namespace brivanta::client {
namespace {

using testkit::WaitUntil;

struct LinkedEnginesTest : testkit::ClientServerTest {
    std::string linkFolder = dir.Path("link");
    testkit::RecordingLink recorded;

    // The client hands data to `recorded` from its thread: it ends first.
    void TearDown() override { StopClient(); }

    // The first program of the kind listening in the test's link folder.
    bool Connect(link::TLinkClient& control, link::TProgramKind kind) {
        for (const auto& program : link::ListPrograms(linkFolder)) {
            if (program.Description.Kind == kind) {
                return control.Connect(program.SocketPath) == 0 &&
                       control.Announce("TestControl") == 0;
            }
        }
        return false;
    }
    // external: lines of the section "setting".
    uint16_t StartLinkedServer(const std::string& external) {
        std::string settings = testkit::ServerSettings("Virtual tone", "PCM", 1, 0);
        settings.insert(settings.find("[Codec]"), external);
        server.Start(dir.Path("BrivantaServer.ini"), settings, serverLog.Writer(), linkFolder);
        EXPECT_TRUE(WaitUntil([&] { return server.Online(); }));
        return server.StreamPort();
    }
    void StartLinkedClient(const TSetting& settings) {
        auto environment = testkit::MakeEnvironment(clock, devices, recorded, log);
        environment.linkFolder = linkFolder;
        client.Start(environment, settings);
    }
};

TEST_F(LinkedEnginesTest, AnInteractiveServerAnswersItsNumberRunsStopsAndQueuesDataWhileListening) {
    const uint16_t port = StartLinkedServer("ExtMode=2\nExtPID=7\n");
    TSetting settings = ClientSettings("Virtual null output", port);
    settings.ExternalMode = 1;
    StartLinkedClient(settings);  // the stream's data goes to the test's recording link
    link::TLinkClient control;
    ASSERT_TRUE(Connect(control, link::TProgramKind::Server));
    EXPECT_TRUE(control.Description().Interactive);
    EXPECT_EQ(control.Description().Number, 7);
    EXPECT_EQ(control.SendCommand(link::LINK_CONTROL, link::LINK_PROBE, true), 7);

    // Streaming: a fresh listener starts with the newest block, so data sent
    // before its first block could be passed over.
    ASSERT_TRUE(WaitUntil([&] { return client->Status().nextSeq != -1; }));
    const std::vector<uint8_t> block = {0x34, 0x12, 0x02, 0x00, 'n', 'e', 'w', 's'};
    EXPECT_EQ(control.SendData(9, 0, block), 1);  // queued as a block of type 9
    ASSERT_TRUE(WaitUntil([&] { return !recorded.Sent().empty(); }));
    EXPECT_EQ(recorded.Sent()[0].code, 0x1234);
    EXPECT_EQ(recorded.Sent()[0].value, 2);
    EXPECT_EQ(recorded.Sent()[0].bytes, (std::vector<uint8_t>{'n', 'e', 'w', 's'}));

    EXPECT_EQ(control.SendCommand(1, 0, true), 0);  // Stop
    ASSERT_TRUE(WaitUntil([&] { return !server.Online(); }));
    EXPECT_EQ(control.SendData(9, 0, block), 0);    // not listening: dropped
    EXPECT_EQ(control.SendCommand(0, 0, true), 0);  // Run
    EXPECT_TRUE(WaitUntil([&] { return server.Online(); }));

    // A joined control program is told when the server closes.
    ASSERT_EQ(control.Join(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // admitted at a 100 ms check
    StopClient();
    server.Stop();
    bool left = false;
    while (auto arrival = control.NextArrival(2000)) {
        left = left || (arrival->Code() == link::LINK_CONTROL &&
                        arrival->Value() == link::kLinkLeaveClosing);
    }
    EXPECT_TRUE(left);
}

TEST_F(LinkedEnginesTest, TheServerRefusesBlocksItsClientsCouldNotHandOnAsSentWithALogLine) {
    const uint16_t port = StartLinkedServer("ExtMode=2\nExtPID=7\n");
    TSetting settings = ClientSettings("Virtual null output", port);
    settings.ExternalMode = 1;
    StartLinkedClient(settings);
    link::TLinkClient control;
    ASSERT_TRUE(Connect(control, link::TProgramKind::Server));
    ASSERT_TRUE(WaitUntil([&] { return client->Status().nextSeq != -1; }));
    struct Case {
        int32_t type;
        size_t size;
        std::string refusal;  // what the log line says; empty when queued
    };
    const std::vector<Case> cases = {
        {3, 65536, "type 3 (65536 bytes) from peer"},  // more than a stream block holds
        {1, 65536, "type 1 (65536 bytes) from peer"},
        {3, 3, "type 3 (3 bytes) from peer"},  // shorter than its code and value
        {3, 65535, ""},
        {1, 2, ""},  // text has no code and value
    };
    // Each block is filled with a letter of its own, so a block that arrives
    // tells which one it was.
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const std::vector<uint8_t> block(cases[i].size, static_cast<uint8_t>('a' + i));
        EXPECT_EQ(control.SendData(cases[i].type, 0, block), cases[i].refusal.empty() ? 1 : 0);
    }
    ASSERT_TRUE(WaitUntil([&] { return recorded.Sent().size() >= 2; }));
    // Each is due when its audio is heard, so they may come in either order.
    auto sent = recorded.Sent();
    ASSERT_EQ(sent.size(), 2u);
    std::sort(sent.begin(), sent.end(),
              [](const auto& a, const auto& b) { return a.code < b.code; });
    EXPECT_EQ(sent[0].code, 1);
    EXPECT_EQ(sent[0].value, 0);
    EXPECT_EQ(sent[0].bytes, std::vector<uint8_t>(2, 'e'));
    EXPECT_EQ(sent[1].code, 0x6464);  // "dd": the code and value of a type-3 block
    EXPECT_EQ(sent[1].value, 0x6464);
    EXPECT_EQ(sent[1].bytes, std::vector<uint8_t>(65531, 'd'));
    for (const auto& c : cases) {
        if (!c.refusal.empty()) {
            EXPECT_TRUE(serverLog.WaitForMatch([&](const std::string& line) {
                return line.find("Local link: refused a block of " + c.refusal) !=
                       std::string::npos;
            })) << c.refusal;
        }
    }
    const auto lines = serverLog.Lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.find("refused a block") != std::string::npos;
                            }),
              3);
}

TEST_F(LinkedEnginesTest, AServerNotInInteractiveModeIgnoresProbesAndData) {
    StartLinkedServer("ExtMode=0\nExtPID=7\n");
    link::TLinkClient control;
    ASSERT_TRUE(Connect(control, link::TProgramKind::Server));
    EXPECT_FALSE(control.Description().Interactive);
    EXPECT_EQ(control.SendCommand(link::LINK_CONTROL, link::LINK_PROBE, true), 0);
    EXPECT_EQ(control.SendData(9, 0, std::vector<uint8_t>{1, 2, 3}), 0);
    EXPECT_EQ(control.SendCommand(1, 0, true), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(server.Online());
}

TEST_F(LinkedEnginesTest, AnInteractiveClientObeysPlayStopAndVolumeAndAnswersItsNumber) {
    const uint16_t port = StartLinkedServer("");
    TSetting settings = ClientSettings("Virtual null output", port);
    settings.Mode = 2;
    settings.PID = -5;
    StartLinkedClient(settings);
    link::TLinkClient control;
    ASSERT_TRUE(WaitUntil([&] { return Connect(control, link::TProgramKind::Client); }));
    EXPECT_EQ(control.SendCommand(link::LINK_CONTROL, link::LINK_PROBE, true),
              -5);  // sign-extended

    EXPECT_EQ(control.SendCommand(16, 50, true), 0);
    EXPECT_EQ(client->Status().volume, 50);
    EXPECT_EQ(control.SendCommand(16, 250, true), 0);
    EXPECT_EQ(client->Status().volume, 100);  // the volume control keeps its range

    ASSERT_TRUE(WaitUntil([&] { return client->Status().deviceState == dsOpen; }));
    EXPECT_EQ(client->Status().state, csStop);  // interactive: waits for its program
    control.SendCommand(0, 0, true);            // play
    EXPECT_TRUE(WaitUntil([&] { return client->Status().state == csOnline; }));
    control.SendCommand(1, 0, true);  // stop at once
    EXPECT_EQ(client->Status().state, csStop);
}

TEST_F(LinkedEnginesTest, AClientNotInInteractiveModeAnswersNothingAndObeysNothing) {
    const uint16_t port = StartLinkedServer("");
    StartLinkedClient(ClientSettings("Virtual null output", port));  // autoplay
    link::TLinkClient control;
    ASSERT_TRUE(WaitUntil([&] { return Connect(control, link::TProgramKind::Client); }));
    EXPECT_FALSE(control.Description().Interactive);
    EXPECT_EQ(control.SendCommand(link::LINK_CONTROL, link::LINK_PROBE, true), 0);
    EXPECT_EQ(control.SendCommand(16, 50, true), 0);
    EXPECT_EQ(client->Status().volume, 100);
}

}  // namespace
}  // namespace brivanta::client
