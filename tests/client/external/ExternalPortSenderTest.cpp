// External data to a LAN receiver, against scripted receivers on loopback.

#include "client/external/ExternalPortSender.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackListener.h"
#include "protocol/StreamTestKit.h"

namespace brivanta::client {
namespace {

using brivanta::testkit::WaitUntil;

// A receiver on loopback: each connection is handed to the script on a
// thread of its own.
class ScriptedReceiver {
  public:
    using Script = std::function<void(common::TTcpSocket&)>;
    // The listener is opened before the accept thread starts, so Port() is usable as soon as the
    // constructor returns and a sender can connect at once.
    explicit ScriptedReceiver(Script script) : script_(std::move(script)) {
        listener_ = test::ListenOnLoopback(8, port_);
        thread_ = std::thread([this] {
            for (;;) {
                // The destructor's shutdown of the listener makes accept fail here, which is the
                // only way this loop ends.
                const int fd = accept(listener_, nullptr, nullptr);
                if (fd < 0) {
                    return;
                }
                // Atomic because tests read the count from their own thread while this thread
                // raises it.
                ++accepted_;
                // Only this thread grows connections_, and the destructor joins this thread before
                // walking the vector, so no lock is needed.
                connections_.emplace_back([this, fd] {
                    common::TTcpSocket socket(fd);
                    script_(socket);
                });
            }
        });
    }
    // The order matters: shutting the listener down ends the accept loop, joining it stops
    // connections_ from growing, and only then are the script threads joined. A script that waits
    // on a flag must be released before this runs, or the join never returns.
    ~ScriptedReceiver() {
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        for (auto& connection : connections_) {
            connection.join();
        }
        close(listener_);
    }
    uint16_t Port() const { return port_; }
    int Accepted() const { return accepted_; }

  private:
    Script script_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<int> accepted_{0};
    std::thread thread_;
    std::vector<std::thread> connections_;
};

// The sender logs from its own thread, so every logged line and every Count call go through the
// same mutex.
struct ExternalPortSenderTest : ::testing::Test {
    std::mutex mutex;
    std::vector<std::string> logged;
    TExternalPortSender sender{[this](const std::string& line) {
        std::lock_guard lock(mutex);
        logged.push_back(line);
    }};

    size_t Count(const std::string& line) {
        std::lock_guard lock(mutex);
        return static_cast<size_t>(std::count(logged.begin(), logged.end(), line));
    }
};

// Each frame is 13 bytes: a 2-byte little-endian length, a 1-byte type and the 10-byte payload.
// For example, the first frame starts {10, 0, 7}, and the second frame's type sits at 13 + 2 = 15.
TEST_F(ExternalPortSenderTest, LogsInOnceAndWritesEachBlockAsLengthTypeAndPayload) {
    std::mutex received;
    std::string password;
    std::vector<uint8_t> frames;
    ScriptedReceiver receiver([&](common::TTcpSocket& socket) {
        const std::string greeting = "Brivanta receiver\r\n";
        socket.WriteAll(greeting.data(), greeting.size());
        std::string line;
        common::ReadLine(socket, line, 5000, 100);
        socket.WriteAll("\r\n", 2);
        uint8_t frame[13];
        // At most two frames are read on the one connection. The password and each frame are
        // stored together under the lock, so the wait below sees both at once.
        for (int i = 0; i < 2 && socket.ReadExactly(frame, sizeof frame) == 0; ++i) {
            std::lock_guard lock(received);
            password = line;
            frames.insert(frames.end(), frame, frame + sizeof frame);
        }
    });
    const TExternalPortSender::Target target{"127.0.0.1", receiver.Port(), "secret"};
    const std::vector<uint8_t> payload = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    sender.Send(target, 7, payload);
    sender.Send(target, 8, payload);
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard lock(received);
        // 26 bytes is two complete 13-byte frames.
        return frames.size() == 26;
    }));
    std::lock_guard lock(received);
    EXPECT_EQ(password, "secret");
    EXPECT_EQ(std::vector<uint8_t>(frames.begin(), frames.begin() + 3),
              (std::vector<uint8_t>{10, 0, 7}));
    EXPECT_EQ(std::vector<uint8_t>(frames.begin() + 3, frames.begin() + 13), payload);
    EXPECT_EQ(frames[15], 8);
    EXPECT_EQ(receiver.Accepted(), 1);  // one connection for both
    EXPECT_EQ(Count("Login to Brivanta receiver"), 1u);
}

// After the refusal the receiver finishes sending, so the session ends. Each later block needs a
// fresh connection and login, which gives two accepts and two logged refusals.
TEST_F(ExternalPortSenderTest, ARefusedPasswordIsLoggedForEachBlockAfterANewAttempt) {
    ScriptedReceiver receiver([](common::TTcpSocket& socket) {
        socket.WriteAll("Brivanta\r\n", 10);
        std::string line;
        common::ReadLine(socket, line, 5000, 100);
        socket.WriteAll("Invalid password\r\n", 18);
        socket.FinishSending(1000);
    });
    const TExternalPortSender::Target target{"127.0.0.1", receiver.Port(), "guess"};
    sender.Send(target, 7, {1, 2, 3});
    ASSERT_TRUE(WaitUntil([&] { return Count("Invalid password") == 1; }));
    sender.Send(target, 7, {1, 2, 3});
    ASSERT_TRUE(WaitUntil([&] { return Count("Invalid password") == 2; }));
    EXPECT_EQ(receiver.Accepted(), 2);
}

TEST_F(ExternalPortSenderTest, AReceiverThatNeverAnswersCostsOneBoundedStepPerBlock) {
    std::atomic<bool> done{false};
    ScriptedReceiver receiver([&](common::TTcpSocket&) {
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    // Each of the three queued blocks opens its own connection and waits 200 ms for a greeting
    // that never comes. That is why both the timeout line and the accept count reach 3.
    sender.SetStepTimeout(200);
    const TExternalPortSender::Target target{"127.0.0.1", receiver.Port(), ""};
    for (int i = 0; i < 3; ++i) {
        sender.Send(target, 7, {1});  // queued: the caller never waits
    }
    // The expected text is built to match the logged line exactly, since Count only finds equal
    // strings.
    const std::string timedOut = "Extrenal: " + common::SocketErrorText(ETIMEDOUT) +
                                 " (127.0.0.1:" + std::to_string(receiver.Port()) + ")";
    ASSERT_TRUE(WaitUntil([&] { return Count(timedOut) == 3; }));
    EXPECT_EQ(receiver.Accepted(), 3);
    // The flag is set before the receiver's destructor joins the script thread.
    done = true;
}

TEST_F(ExternalPortSenderTest, StoppingCutsAWaitForASilentReceiverShort) {
    std::atomic<bool> done{false};
    ScriptedReceiver receiver([&](common::TTcpSocket&) {
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    auto stopping = std::make_unique<TExternalPortSender>([](const std::string&) {});
    // The step timeout is 60 s, so finishing well under 30 s shows that destroying the sender ends
    // the wait early instead of running out the timeout.
    stopping->SetStepTimeout(60000);
    stopping->Send({"127.0.0.1", receiver.Port(), ""}, 7, {1});
    ASSERT_TRUE(WaitUntil([&] { return receiver.Accepted() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // into the greeting's wait
    const auto started = std::chrono::steady_clock::now();
    stopping.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    done = true;
}

}  // namespace
}  // namespace brivanta::client
