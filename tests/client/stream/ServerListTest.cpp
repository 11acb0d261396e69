/*
 * Checks how TServerList builds its servers from the settings: the primary first, then each backup
 * that reads as host:port, in order, with its own password or else the primary's. Backups that
 * cannot be read are left out and reported through the `rejected` strings. Next walks the list and
 * wraps back to the primary after the last server, and ReturnToPrimary jumps straight back to it.
 */
#include "client/stream/ServerList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brivanta::client {
namespace {

TSetting Primary() {
    TSetting settings;
    settings.IP = "10.0.0.1";
    settings.Port = 2102;
    settings.Password = "main";
    return settings;
}

// The servers in their order from the current one on, once round.
std::vector<TServer> Round(TServerList list) {
    std::vector<TServer> servers;
    for (size_t i = 0; i < list.Size(); ++i) {
        servers.push_back(list.Current());
        list.Next();
    }
    return servers;
}

TEST(ServerListTest, ThePrimaryThenEachUsableBackupWithItsPassword) {
    struct Case {
        const char* name;
        TSetting settings;
        std::vector<TServer> servers;
        std::vector<std::string> rejected;
    };
    const TServer primary{"10.0.0.1", 2102, "main"};
    // Applies one change to a fresh copy of the primary-only settings.
    auto with = [](auto change) {
        TSetting settings = Primary();
        change(settings);
        return settings;
    };
    const Case cases[] = {
        {"no backups", Primary(), {primary}, {}},
        {"an empty password is the primary's",
         with([](TSetting& s) { s.Backup1 = "relay.example.net:2103"; }),
         {primary, {"relay.example.net", 2103, "main"}},
         {}},
        {"a password of its own, IPv6 in brackets",
         with([](TSetting& s) {
             s.Backup2 = "[2001:db8::2]:2102";
             s.Backup2Password = "relay";
         }),
         {primary, {"2001:db8::2", 2102, "relay"}},
         {}},
        {"every backup in order, an unreadable one left out",
         with([](TSetting& s) {
             s.Backup1 = "10.0.0.2:2102";
             // An IPv6 address without brackets is left out, as the expected servers and rejected
             // text show, and Backup3 after it is still taken.
             s.Backup2 = "2001:db8::3:2102";
             s.Backup2Password = "lost";
             s.Backup3 = "10.0.0.4:2104";
             s.Backup3Password = "third";
         }),
         {primary, {"10.0.0.2", 2102, "main"}, {"10.0.0.4", 2104, "third"}},
         {"Backup2 \"2001:db8::3:2102\" is left out: "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> rejected;
        const TServerList list = TServerList::FromSettings(c.settings, rejected);
        EXPECT_EQ(Round(list), c.servers);
        ASSERT_EQ(rejected.size(), c.rejected.size());
        for (size_t i = 0; i < rejected.size(); ++i) {
            // rfind(prefix, 0) == 0 is a starts-with test, so only the opening of each reason is
            // fixed.
            EXPECT_EQ(rejected[i].rfind(c.rejected[i], 0), 0u) << rejected[i];
        }
    }
}

TEST(ServerListTest, MovesOnAndWrapsToThePrimaryAfterTheLast) {
    TSetting settings = Primary();
    settings.Backup1 = "[::1]:2200";
    // Backup2 is empty, and the expected texts go straight from Backup1 to Backup3.
    settings.Backup3 = "backup.example.org:2300";
    std::vector<std::string> rejected;
    TServerList list = TServerList::FromSettings(settings, rejected);
    // Three servers and then the primary again, so the fourth Next shows the wrap.
    const std::vector<std::string> texts{"10.0.0.1:2102", "[::1]:2200", "backup.example.org:2300",
                                         "10.0.0.1:2102"};
    for (const auto& text : texts) {
        EXPECT_EQ(list.Current().Text(), text);
        EXPECT_EQ(list.OnPrimary(), text == texts.front());
        list.Next();
    }
    list.ReturnToPrimary();
    EXPECT_TRUE(list.OnPrimary());
    EXPECT_EQ(list.Primary().Text(), "10.0.0.1:2102");

    TServerList alone = TServerList::FromSettings(Primary(), rejected);
    // With only the primary in the list, Next wraps back onto it.
    alone.Next();
    EXPECT_TRUE(alone.OnPrimary());
    EXPECT_FALSE(alone.SameServers(list));
    // A list built again from the same settings counts as the same servers, whatever its current
    // position.
    EXPECT_TRUE(list.SameServers(TServerList::FromSettings(settings, rejected)));
}

}  // namespace
}  // namespace brivanta::client
