// Both programs run as a systemd service runs them: readiness, the watchdog,
// reload and stop reported through the notification socket.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "ChildProgram.h"
#include "TempDir.h"

namespace {

// The service manager's end: a datagram socket that collects what the
// program reports.
class NotifySocket {
  public:
    // Binds a Unix datagram socket at path, which is the NOTIFY_SOCKET the child is given.
    explicit NotifySocket(const std::string& path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // At most sun_path minus one bytes are copied. The rest of the value-initialized address
        // stays zero, so the path always ends in a terminating zero.
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        // A failed bind is only recorded as a test failure; the object is still built.
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    ~NotifySocket() { close(fd_); }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    // Waits up to `seconds` until `count` messages hold `text`; every message
    // read meanwhile is kept.
    bool WaitFor(const std::string& text, size_t count = 1, int seconds = 10) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        // Messages are never dropped, so counts are cumulative. Waiting for two READY=1 means one
        // more after the first.
        while (Count(text) < count) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            pollfd fd{fd_, POLLIN, 0};
            // The 100 ms poll limits how long the deadline can go unchecked.
            if (poll(&fd, 1, 100) == 1) {
                char buffer[1024];
                // Each recv takes one datagram of up to 1024 bytes, and any longer datagram is cut
                // short.
                const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
                if (got > 0) {
                    messages_.emplace_back(buffer, static_cast<size_t>(got));
                }
            }
        }
        return true;
    }
    size_t Count(const std::string& text) const {
        size_t count = 0;
        for (const auto& message : messages_) {
            // Counts messages that contain text, not how many times the text occurs.
            count += message.find(text) != std::string::npos;
        }
        return count;
    }
    const std::string& Path() const { return path_; }

  private:
    std::string path_;
    int fd_ = -1;
    std::vector<std::string> messages_;
};

// A program started with the environment a Type=notify unit with
// WatchdogSec=1 gives it.
struct ServiceRun {
    ServiceRun(const char* binary, const std::vector<std::string>& args, NotifySocket& notify) {
        // The variables are set only while the child is created, so the child inherits them and
        // the test process is left without them.
        setenv("NOTIFY_SOCKET", notify.Path().c_str(), 1);
        // 1000000 microseconds is the one-second watchdog.
        setenv("WATCHDOG_USEC", "1000000", 1);
        program.emplace(binary, args);
        unsetenv("NOTIFY_SOCKET");
        unsetenv("WATCHDOG_USEC");
    }
    // An optional, so the child can be constructed only after the environment is set.
    std::optional<brivanta::test::ChildProgram> program;
};

struct ServiceCase {
    const char* binary;
    const char* settings;
};

class ServiceProgram : public ::testing::TestWithParam<ServiceCase> {};

TEST_P(ServiceProgram, ReportsReadyPetsTheWatchdogAndReportsReloadAndStop) {
    brivanta::test::TempDir dir;
    brivanta::test::WriteFileText(dir.Path("p.ini"), GetParam().settings);
    NotifySocket notify(dir.Path("notify"));
    ServiceRun run(GetParam().binary, {"--headless", "--config", dir.Path("p.ini")}, notify);
    auto& program = *run.program;

    EXPECT_TRUE(notify.WaitFor("READY=1")) << program.Text();
    // Every half of the watchdog's second the loop pets it.
    EXPECT_TRUE(notify.WaitFor("WATCHDOG=1", 3)) << program.Text();

    program.Signal(SIGHUP);
    EXPECT_TRUE(notify.WaitFor("RELOADING=1")) << program.Text();
    // Count 2 means the READY=1 from start plus a new one after the reload.
    EXPECT_TRUE(notify.WaitFor("READY=1", 2)) << program.Text();

    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 0) << program.Text();
    // The program has already exited, so the one-second wait only reads STOPPING=1 if it was sent
    // before the exit.
    EXPECT_TRUE(notify.WaitFor("STOPPING=1", 1, 1));
}

INSTANTIATE_TEST_SUITE_P(
    BothPrograms, ServiceProgram,
    ::testing::Values(ServiceCase{BRIVANTA_SERVER_BINARY,
                                  "[setting]\nDevice=Virtual silence\nPort=0\nAuto=1\n"},
                      ServiceCase{BRIVANTA_CLIENT_BINARY,
                                  "[Setting]\nDevice=Virtual null output\nIP=127.0.0.1\n"
                                  "Port=9\n"}),
    [](const auto& info) { return info.index == 0 ? "Server" : "Client"; });

}  // namespace
