// The client with a backup server, on a virtual clock: two real stream
// servers on loopback, the primary down at first, the backup streaming.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "LoopbackStreamServers.h"

namespace brivanta::client {
namespace {

using testkit::StreamServer;

struct BackupServerTest : testkit::VirtualClientTest {
    StreamServer primary{serverClock};
    StreamServer backup{serverClock};
    const uint16_t primaryPort = testkit::ClosedPort();
    const std::string primaryText = testkit::Loopback(primaryPort);

    void SetUp() override { backup.Start(); }
    void Create(const std::string& password = "") {
        TSetting settings = Settings(primaryPort);
        settings.Password = password;
        settings.Backup1 = backup.Text();
        VirtualClientTest::Create(settings);
    }
    void Stream(int64_t ms) { VirtualClientTest::Stream({&primary, &backup}, ms); }
    // Streams until the client plays the backup's stream; the time of the switch.
    int64_t OnlineOnTheBackup() {
        for (int i = 0; i < 300 && client->Status().nextSeq == -1; ++i) {
            Stream(TBrivantaClient::kCyclePauseMs);
        }
        EXPECT_EQ(client->Status().state, csOnline);
        EXPECT_EQ(client->Status().server, backup.Text());
        const auto switched = lines.TimesOf("Switched from " + primaryText + " to " +
                                            backup.Text() + " (two failed attempts)");
        EXPECT_EQ(switched.size(), 1u);
        return switched.empty() ? 0 : switched[0];
    }
    std::string ReturnLine() const {
        return "Switched from " + backup.Text() + " to " + primaryText +
               " (the primary logs in again)";
    }
};

TEST_F(BackupServerTest, APrimaryThatIsDownIsTriedTwiceThenTheBackupStreams) {
    Create();
    OnlineOnTheBackup();
    const std::string refused = common::SocketErrorText(ECONNREFUSED) + " (" + primaryText + ")";
    // Tried twice: the first failure logged, the second counted at the switch.
    const std::string twice = refused + " (1 more time in the last 1 second)";
    EXPECT_EQ(lines.Count(refused), 1u);
    EXPECT_EQ(lines.Count(twice), 1u);
    const auto texts = lines.Texts();
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                            [&](const std::string& line) {
                                return line.starts_with("Connected to " + backup.Text() + ": ");
                            }),
              1);
    EXPECT_TRUE(brivanta::testkit::WaitUntil([&] { return backup.HasOnlineListener(); }));

    Stream(30000);  // probes of a primary still down change nothing
    EXPECT_EQ(lines.Count(refused), 1u);
    EXPECT_EQ(lines.Count(twice), 1u);
    EXPECT_EQ(client->Status().server, backup.Text());
    EXPECT_EQ(client->Status().connects, 1u);
}

// Two probe logins 10 s apart, then the backup's connection ends and the
// stream resumes at the primary in the same cycle, the player never dry.
TEST_F(BackupServerTest, TheClientReturnsToThePrimaryOnceItAdmittedTwoProbesInARow) {
    Create();
    const int64_t switchedAt = OnlineOnTheBackup();
    primary.Start(primaryPort);
    double leastBuffered = testkit::PlayerHolds(client->Status());
    while (lines.Count(ReturnLine()) == 0 && clock.NowMs() < switchedAt + 25000) {
        Stream(TBrivantaClient::kCyclePauseMs);
        leastBuffered = std::min(leastBuffered, testkit::PlayerHolds(client->Status()));
    }
    const auto returned = lines.TimesOf(ReturnLine());
    ASSERT_EQ(returned.size(), 1u);
    EXPECT_GE(returned[0] - switchedAt, 2 * 10000);
    EXPECT_LT(returned[0] - switchedAt, 2 * 10000 + 500);
    Stream(200);
    const auto status = client->Status();
    EXPECT_EQ(status.state, csOnline);
    EXPECT_EQ(status.server, primaryText);
    EXPECT_EQ(status.connects, 2u);
    EXPECT_EQ(lines.Count("Disconnect from server"), 0u);
    EXPECT_GT(leastBuffered, 1.0);
    EXPECT_TRUE(brivanta::testkit::WaitUntil([&] { return !backup.HasOnlineListener(); }));
}

// A primary that answers but refuses the password is not back.
TEST_F(BackupServerTest, APrimaryThatRefusesTheProbesLoginKeepsTheClientOnTheBackup) {
    Create("guess");
    OnlineOnTheBackup();
    primary.registry.SetPassword("secret");
    primary.Start(primaryPort);
    Stream(45000);
    EXPECT_EQ(lines.Count(ReturnLine()), 0u);
    EXPECT_EQ(client->Status().server, backup.Text());
    EXPECT_EQ(client->Status().state, csOnline);
}

}  // namespace
}  // namespace brivanta::client
