// The programs as the packaged units start them, all real processes: the
// command line and environment are read from the unit files themselves (CI
// has no systemd), the folders the units make are made here. brivanta-ctl
// reads their status over the link, watches a client that is not
// interactive, and tells two instances of the template unit apart; each
// instance writes daily log files of its own.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProgram.h"
#include "LoopbackListener.h"
#include "TempDir.h"

namespace brivanta {
namespace {

namespace fs = std::filesystem;

// What a unit's [Service] section runs: its ExecStart's words and the
// environment it and its directories give, with %i, /usr/bin, /etc, /run and
// the logs directory moved under `root`.
struct UnitStart {
    std::vector<std::string> argv;
    std::map<std::string, std::string> environment;
};

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
        text.replace(at, from.size(), to);
    }
    return text;
}

UnitStart ReadUnit(const std::string& unit, const std::string& instance, const fs::path& root) {
    UnitStart start;
    std::istringstream lines(test::ReadFileText(std::string(BRIVANTA_UNITS_DIR) + "/" + unit));
    for (std::string line; std::getline(lines, line);) {
        line = Replaced(line, "%i", instance);
        const auto equals = line.find('=');
        const std::string key = line.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : line.substr(equals + 1);
        if (key == "ExecStart") {
            std::istringstream words(value);
            for (std::string word; words >> word;) {
                word = Replaced(word, "/usr/bin/BrivantaServer", BRIVANTA_SERVER_BINARY);
                word = Replaced(word, "/usr/bin/BrivantaClient", BRIVANTA_CLIENT_BINARY);
                start.argv.push_back(Replaced(word, "/etc/", (root / "etc").string() + "/"));
            }
        } else if (key == "Environment" && value.starts_with("XDG_RUNTIME_DIR=")) {
            start.environment["XDG_RUNTIME_DIR"] = (root / "run").string();
        } else if (key == "LogsDirectory") {
            start.environment["LOGS_DIRECTORY"] = (root / "log" / value).string();
        } else if (key == "RuntimeDirectory") {
            fs::create_directories(root / "run" / value);
            chmod((root / "run" / value).c_str(), 0700);  // RuntimeDirectoryMode
        }
    }
    if (start.environment.contains("LOGS_DIRECTORY")) {
        fs::create_directories(start.environment["LOGS_DIRECTORY"]);
    }
    return start;
}

// The unit's program, started with its environment.
std::unique_ptr<test::ChildProgram> StartUnit(const UnitStart& start) {
    for (const auto& [name, value] : start.environment) {
        setenv(name.c_str(), value.c_str(), 1);
    }
    std::vector<std::string> args(start.argv.begin() + 1, start.argv.end());
    return std::make_unique<test::ChildProgram>(start.argv[0], args);
}

struct PackagedUnitsTest : ::testing::Test {
    test::TempDir dir;
    const uint16_t port = test::FreePort();

    void SetUp() override {
        fs::create_directories(dir.Root() / "etc" / "brivanta");
        unsetenv("LOGS_DIRECTORY");
    }
    void TearDown() override { unsetenv("LOGS_DIRECTORY"); }

    // The packaged example settings, streaming on the test's port.
    void WriteExample(const std::string& example, const std::string& name, uint16_t onPort) {
        const std::string text =
            test::ReadFileText(std::string(BRIVANTA_EXAMPLES_DIR) + "/" + example);
        ASSERT_NE(text.find("\nPort=2102\n"), std::string::npos);
        test::WriteFileText(
            (dir.Root() / "etc" / "brivanta" / name).string(),
            Replaced(text, "\nPort=2102\n", "\nPort=" + std::to_string(onPort) + "\n"));
    }

    // The packaged server and client, from their units and example settings,
    // the client connected to the server.
    void StartPackagedServices(std::unique_ptr<test::ChildProgram>& server,
                               std::unique_ptr<test::ChildProgram>& client) {
        WriteExample("BrivantaServer.ini", "BrivantaServer.ini", port);
        WriteExample("BrivantaClient.ini", "BrivantaClient.ini", port);
        server = StartUnit(ReadUnit("brivanta-server.service", "", dir.Root()));
        ASSERT_TRUE(server->WaitForLine("Server online$", 30)) << server->Text();
        client = StartUnit(ReadUnit("brivanta-client.service", "", dir.Root()));
        ASSERT_TRUE(client->WaitForLine("Connected to 127.0.0.1", 30)) << client->Text();
    }

    // brivanta-ctl run to its end: exit code and what it printed.
    static std::pair<int, std::string> Ctl(const std::vector<std::string>& args) {
        test::ChildProgram ctl(BRIVANTA_CTL_BINARY, args);
        const int code = ctl.Wait();
        return {code, ctl.Text()};
    }

    static bool HasLine(const std::string& text, const std::string& pattern) {
        return std::regex_search(text, std::regex("(^|\n)" + pattern + "(\n|$)"));
    }
};

TEST_F(PackagedUnitsTest, StatusShowsARunningServerAndClientAsLinesAndAsJson) {
    std::unique_ptr<test::ChildProgram> server;
    std::unique_ptr<test::ChildProgram> client;
    ASSERT_NO_FATAL_FAILURE(StartPackagedServices(server, client));

    const std::string serverIni = (dir.Root() / "etc" / "brivanta" / "BrivantaServer.ini").string();
    const std::string clientIni = (dir.Root() / "etc" / "brivanta" / "BrivantaClient.ini").string();
    // The server counts its listener within its next refresh of the view.
    std::pair<int, std::string> answer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        answer = Ctl({"status"});
    } while (!HasLine(answer.second, "listeners +1") &&
             std::chrono::steady_clock::now() < deadline);
    const auto& [code, text] = answer;
    EXPECT_EQ(code, 0) << text;
    for (const std::string& pattern : std::vector<std::string>{
             "server +not interactive, process " + std::to_string(server->Pid()),
             "settings +" + serverIni,
             "state +online",
             "listeners +1",
             "client +not interactive, process " + std::to_string(client->Pid()),
             "settings +" + clientIni,
             "server +127\\.0\\.0\\.1:" + std::to_string(port),
             "device +Virtual null output \\(open\\)",
             "alarms +none",
         }) {
        EXPECT_TRUE(HasLine(text, pattern)) << pattern << "\n" << text;
    }

    // The JSON: one array, each program's object around its status line's.
    const auto [jsonCode, json] = Ctl({"status", "--json"});
    EXPECT_EQ(jsonCode, 0) << json;
    EXPECT_TRUE(std::regex_match(
        json, std::regex("\\[\\{\"program\":\"server\",\"id\":null,\"pid\":" +
                         std::to_string(server->Pid()) + ",\"settings\":\"" + serverIni +
                         "\",\"status\":\\{\"state\":\"online\",\"listeners\":1,\"queue\":[0-9]+,"
                         "\"seq\":[0-9]+,\"alarms\":\\[\\]\\}\\},\\{\"program\":\"client\",.*"
                         "\"status\":\\{\"state\":\"online\",\"buffered\":.*\\]\\}\\}\\]\n")))
        << json;
    const auto [oneCode, one] = Ctl({"status", "client", "--json"});
    EXPECT_EQ(oneCode, 0) << one;
    EXPECT_TRUE(one.starts_with("[{\"program\":\"client\",")) << one;
    EXPECT_EQ(one.find("\"program\":\"server\""), std::string::npos) << one;

    // Asked for a program that does not run: no status, exit 2.
    EXPECT_EQ(Ctl({"status", "server", "1"}).first, 2);
}

TEST_F(PackagedUnitsTest, WatchFollowsAClientThatIsNotInteractive) {
    std::unique_ptr<test::ChildProgram> server;
    std::unique_ptr<test::ChildProgram> client;
    ASSERT_NO_FATAL_FAILURE(StartPackagedServices(server, client));

    // The packaged client plays on its own (Mode=1): a watch joins it all the same.
    test::ChildProgram watch(BRIVANTA_CTL_BINARY, {"watch", "client"});
    EXPECT_TRUE(watch.WaitForLine("^[0-9]+\\.[0-9]{3} audio [0-9]+$", 30)) << watch.Text();
    watch.Signal(SIGTERM);
    EXPECT_EQ(watch.Wait(), 0) << watch.Text();

    // Named by its process id the same; commands stay refused.
    test::ChildProgram byPid(BRIVANTA_CTL_BINARY,
                             {"watch", "client", "--pid", std::to_string(client->Pid())});
    EXPECT_TRUE(byPid.WaitForLine("^[0-9]+\\.[0-9]{3} audio [0-9]+$", 30)) << byPid.Text();
    byPid.Signal(SIGTERM);
    EXPECT_EQ(byPid.Wait(), 0) << byPid.Text();
    EXPECT_EQ(Ctl({"client", "0", "stop"}).first, 2);
}

TEST_F(PackagedUnitsTest, TwoInstancesOfTheTemplateUnitKeepTheirLogsApartAndAreBothSeen) {
    const uint16_t secondPort = test::FreePort();
    WriteExample("BrivantaServer.ini", "north.ini", port);
    WriteExample("BrivantaServer.ini", "south.ini", secondPort);
    WriteExample("BrivantaClient.ini", "listen.ini", secondPort);
    const UnitStart north = ReadUnit("brivanta-server@.service", "north", dir.Root());
    const UnitStart south = ReadUnit("brivanta-server@.service", "south", dir.Root());
    auto first = StartUnit(north);
    auto second = StartUnit(south);
    auto client = StartUnit(ReadUnit("brivanta-client@.service", "listen", dir.Root()));
    ASSERT_TRUE(first->WaitForLine("Server online$", 30)) << first->Text();
    ASSERT_TRUE(second->WaitForLine("Server online$", 30)) << second->Text();
    ASSERT_TRUE(client->WaitForLine("Connected to 127.0.0.1", 30)) << client->Text();

    const auto [listCode, list] = Ctl({"list"});
    EXPECT_EQ(listCode, 0) << list;
    for (const std::string name : {"north", "south", "listen"}) {
        EXPECT_NE(list.find((dir.Root() / "etc" / "brivanta" / (name + ".ini")).string()),
                  std::string::npos)
            << list;
    }
    const auto [statusCode, status] = Ctl({"status", "server"});
    EXPECT_EQ(statusCode, 0) << status;
    EXPECT_TRUE(
        HasLine(status, "settings +" + (dir.Root() / "etc" / "brivanta" / "north.ini").string()));
    EXPECT_TRUE(
        HasLine(status, "settings +" + (dir.Root() / "etc" / "brivanta" / "south.ini").string()));

    // Each instance's daily file, in its own logs directory, carries its name.
    first->Signal(SIGTERM);
    second->Signal(SIGTERM);
    EXPECT_EQ(first->Wait(), 0);
    EXPECT_EQ(second->Wait(), 0);
    for (const UnitStart* unit : {&north, &south}) {
        const fs::path logs = unit->environment.at("LOGS_DIRECTORY");
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(logs)) {
            names.push_back(entry.path().filename().string());
        }
        ASSERT_EQ(names.size(), 1u) << logs;
        const std::string instance = logs.filename().string();
        EXPECT_TRUE(
            std::regex_match(names[0], std::regex("s-" + instance + "-\\d\\d-\\d\\d-\\d\\d\\.log")))
            << names[0];
        EXPECT_NE(test::ReadFileText((logs / names[0]).string()).find("Server online"),
                  std::string::npos);
    }
}

// Run as root, brivanta-ctl reaches a service of another user in a link folder
// of that user's by taking on the folder owner's user: the program accepts
// no other.
TEST_F(PackagedUnitsTest, RootReachesAServiceOfAnotherUserAsThatUser) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to start a program as another user";
    }
    constexpr int kServiceUser = 4242;  // an id no account needs to have
    WriteExample("BrivantaServer.ini", "BrivantaServer.ini", port);
    const UnitStart unit = ReadUnit("brivanta-server.service", "", dir.Root());
    const fs::path links = dir.Root() / "run" / "brivanta";
    ASSERT_EQ(chown(links.c_str(), kServiceUser, kServiceUser), 0);
    ASSERT_EQ(chmod(dir.Root().c_str(), 0755), 0);  // the service user passes through
    for (const fs::path& readable : {dir.Root() / "etc", dir.Root() / "etc" / "brivanta"}) {
        ASSERT_EQ(chmod(readable.c_str(), 0755), 0);
    }
    ASSERT_EQ(chmod((dir.Root() / "etc" / "brivanta" / "BrivantaServer.ini").c_str(), 0644), 0);
    UnitStart asService = unit;
    asService.argv.insert(asService.argv.begin(),
                          {"/usr/bin/setpriv", "--reuid=" + std::to_string(kServiceUser),
                           "--regid=" + std::to_string(kServiceUser), "--clear-groups"});
    auto server = StartUnit(asService);
    ASSERT_TRUE(server->WaitForLine("Server online$", 30)) << server->Text();

    const auto [code, list] = Ctl({"list"});
    EXPECT_EQ(code, 0) << list;
    EXPECT_TRUE(HasLine(
        list,
        "server\t-\t[0-9]+\t" + (dir.Root() / "etc" / "brivanta" / "BrivantaServer.ini").string()))
        << list;
    const auto [statusCode, status] = Ctl({"status"});
    EXPECT_EQ(statusCode, 0) << status;
    EXPECT_TRUE(HasLine(status, "state +online")) << status;
}

}  // namespace
}  // namespace brivanta
