#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "server/StreamServerFixture.h"
#include "server/net/RefusalLog.h"

namespace brivanta::server {
namespace {

using RefusalFloodTest = StreamServerFixture;

// Wrong passwords from many addresses, each tried again at once (and then
// refused at the greeting): the lines of a minute are bounded, the first
// line of each address said keeps its text, and the rest is summed up (here
// when the port stops, before the minute is over). Admitted logins log as
// always.
TEST_F(RefusalFloodTest, WrongLoginsFromManyAddressesWriteABoundedNumberOfLines) {
    StartServer();
    constexpr int kAddresses = 200;
    const auto local = [](int i) {
        return "127.1." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
    };
    for (int i = 0; i < kAddresses; ++i) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto socket = Connect(local(i));
            client::TServerAnnouncement announcement;
            if (client::ReadServerAnnouncement(socket, announcement).ok) {
                ASSERT_TRUE(
                    client::WriteClientAnswer(
                        socket, "wrong", protocol::TClientStart{3000, protocol::kSeqNewest}, true)
                        .ok);
            }
            ASSERT_TRUE(ReadToEnd(socket).size() < 1024);
        }
    }
    auto admitted = Login("127.0.0.9");
    ASSERT_TRUE(outLog.WaitFor("Stream open for 127.0.0.9"));
    const auto lines = outLog.Lines();
    const auto count = [&](const std::string& start) {
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& line) { return line.rfind(start, 0) == 0; });
    };
    EXPECT_EQ(count("Invalid password send from "), TRefusalLog::kMaxAddressesSaid);
    EXPECT_TRUE(outLog.Has("Invalid password send from " + local(0)));
    EXPECT_LE(count("Disconnect "), TRefusalLog::kMaxAddressesSaid);
    EXPECT_LE(lines.size(), 2 * TRefusalLog::kMaxAddressesSaid + 10);

    server.Stop();
    EXPECT_TRUE(outLog.Has("Refused 1 more logins from " + local(0) + " in the last minute"));
    EXPECT_TRUE(outLog.Has("Refused " + std::to_string(2 * (kAddresses - 30)) +
                           " more logins from " + std::to_string(kAddresses - 30) +
                           " other addresses in the last minute"));
    EXPECT_TRUE(outLog.Has("Disconnect 127.0.0.9"));
}

}  // namespace
}  // namespace brivanta::server
