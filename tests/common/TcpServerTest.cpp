/*
 * Checks TTcpServer, which accepts connections and runs each on a thread of its own. That thread
 * calls the connect handler once, then the execute handler again and again until the connection
 * closes, then the disconnect handler. A fourth handler receives the text of any exception that
 * escapes. The tests listen on port 0, read the real port from LocalPort and use WaitUntil to poll
 * for effects that happen on connection threads.
 */
#include "common/TcpServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "protocol/StreamTestKit.h"

namespace brivanta::common {
namespace {

using testkit::WaitUntil;

// Records the events of every connection in order.
struct EventRecorder {
    std::mutex mutex;
    std::vector<std::string> events;
    // Kept apart from events so that WaitUntil can poll it without taking the mutex.
    std::atomic<int> disconnects{0};

    void Add(const std::string& event) {
        // Handlers run on connection threads, so every access to events goes through the mutex.
        std::lock_guard lock(mutex);
        events.push_back(event);
    }
    std::vector<std::string> Events() {
        std::lock_guard lock(mutex);
        // Returns a copy, so the caller compares it after the lock is released.
        return events;
    }
};

TEST(TcpServerTest, EachConnectionRunsConnectExecuteDisconnectOnItsOwnThread) {
    EventRecorder recorder;
    std::atomic<int> executes{0};
    // Set by the connect handler. sameThread turns false if execute or disconnect ever runs on
    // another thread.
    std::thread::id connectThread;
    std::atomic<bool> sameThread{true};
    TTcpServer server(TTcpServerHandlers{
        [&](TTcpConnection& c) {
            connectThread = std::this_thread::get_id();
            recorder.Add("connect " + c.PeerAddress() + ":" + std::to_string(c.PeerPort()));
            // The greeting lets the client know connect has run before it waits for the
            // disconnect.
            c.Socket().WriteAll("hi", 2);
        },
        [&](TTcpConnection& c) {
            sameThread = sameThread && connectThread == std::this_thread::get_id();
            // Closing from inside execute on its third call ends the loop, which is why executes
            // is exactly 3.
            if (++executes == 3) {
                c.Close();
            }
        },
        [&](TTcpConnection&) {
            sameThread = sameThread && connectThread == std::this_thread::get_id();
            recorder.Add("disconnect");
            ++recorder.disconnects;
        },
        {}});
    ASSERT_EQ(server.Start("127.0.0.1", 0), 0);
    TTcpSocket client;
    ASSERT_EQ(client.Connect("127.0.0.1", server.LocalPort(), 1000, "127.0.0.3"), 0);
    char hello[2];
    EXPECT_EQ(client.ReadExactly(hello, 2), 0);
    ASSERT_TRUE(WaitUntil([&] { return recorder.disconnects == 1; }));
    EXPECT_EQ(recorder.Events(),
              (std::vector<std::string>{"connect 127.0.0.3:" + std::to_string(client.LocalPort()),
                                        "disconnect"}));
    EXPECT_EQ(executes, 3);
    EXPECT_TRUE(sameThread);
    uint8_t byte = 0;
    // After the server has closed the connection, a read gives ECONNRESET.
    EXPECT_EQ(client.ReadExactly(&byte, 1), ECONNRESET);
    // The finished connection must drop out of ConnectionCount.
    EXPECT_TRUE(WaitUntil([&] { return server.ConnectionCount() == 0; }));
}

TEST(TcpServerTest, PeerCloseEndsTheConnection) {
    std::atomic<int> disconnects{0};
    TTcpServer server(TTcpServerHandlers{
        {},
        [](TTcpConnection&) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); },
        [&](TTcpConnection&) { ++disconnects; },
        {}});
    ASSERT_EQ(server.Start("127.0.0.1", 0), 0);
    {
        TTcpSocket client;
        ASSERT_EQ(client.Connect("127.0.0.1", server.LocalPort(), 1000), 0);
        ASSERT_TRUE(WaitUntil([&] { return server.ConnectionCount() == 1; }));
    }
    EXPECT_TRUE(WaitUntil([&] { return disconnects == 1 && server.ConnectionCount() == 0; }));
}

TEST(TcpServerTest, ConnectionsBeyondTheLimitAreClosedOnArrival) {
    std::atomic<int> connects{0};
    TTcpServer server(TTcpServerHandlers{
        [&](TTcpConnection&) { ++connects; },
        [](TTcpConnection&) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); },
        {},
        {}});
    // With a limit of 2, the third connection gets through Connect but is closed at once without
    // running connect.
    server.SetMaxConnections(2);
    ASSERT_EQ(server.Start("127.0.0.1", 0), 0);
    std::vector<TTcpSocket> clients(3);
    for (size_t i = 0; i < 2; ++i) {
        ASSERT_EQ(clients[i].Connect("127.0.0.1", server.LocalPort(), 1000), 0);
        ASSERT_TRUE(WaitUntil([&] { return connects == static_cast<int>(i + 1); }));
    }
    ASSERT_EQ(clients[2].Connect("127.0.0.1", server.LocalPort(), 1000), 0);
    uint8_t byte = 0;
    clients[2].SetReadTimeout(5000);
    // The third client sees a reset within the 5000 read timeout, and the count of connects stays
    // 2.
    EXPECT_EQ(clients[2].ReadExactly(&byte, 1), ECONNRESET);
    EXPECT_EQ(connects, 2);
    EXPECT_EQ(server.ConnectionCount(), 2);
}

TEST(TcpServerTest, StopClosesBusyConnectionsAndJoinsTheirThreads) {
    std::atomic<int> connects{0};
    std::atomic<int> disconnects{0};
    TTcpServer server(TTcpServerHandlers{
        [&](TTcpConnection& c) {
            ++connects;
            uint8_t byte = 0;
            c.Socket().ReadExactly(&byte, 1);  // blocks until Stop closes the connection
        },
        {},
        [&](TTcpConnection&) { ++disconnects; },
        {}});
    ASSERT_EQ(server.Start("127.0.0.1", 0), 0);
    std::vector<TTcpSocket> clients(5);
    for (auto& client : clients) {
        ASSERT_EQ(client.Connect("127.0.0.1", server.LocalPort(), 1000), 0);
    }
    // All five connect handlers are blocked in a read, so Stop has to close their sockets to free
    // the threads.
    ASSERT_TRUE(WaitUntil([&] { return connects == 5; }));
    server.Stop();
    EXPECT_TRUE(server.Stopping());
    EXPECT_FALSE(server.Active());
    // Stop has already returned, so all five disconnects must be counted without any waiting.
    EXPECT_EQ(disconnects, 5);
    for (auto& client : clients) {
        uint8_t byte = 0;
        // Every client then sees its connection end with some error.
        EXPECT_NE(client.ReadExactly(&byte, 1), 0);
    }
    TTcpSocket late;
    // The listening socket is gone too, so a new connection is refused.
    EXPECT_EQ(late.Connect("127.0.0.1", server.LocalPort(), 1000), ECONNREFUSED);
}

TEST(TcpServerTest, AnEscapingExceptionGoesToTheHandlerAndEndsTheConnection) {
    std::mutex mutex;
    std::string message;
    std::atomic<int> disconnects{0};
    // The error handler gets the exception's what() text. Its own throw must not escape the
    // connection thread.
    TTcpServer server(TTcpServerHandlers{{},
                                         [](TTcpConnection&) { throw std::runtime_error("boom"); },
                                         [&](TTcpConnection&) { ++disconnects; },
                                         [&](TTcpConnection&, const std::string& what) {
                                             std::lock_guard lock(mutex);
                                             message = what;
                                             throw std::runtime_error(
                                                 "the handler's own failure is swallowed");
                                         }});
    ASSERT_EQ(server.Start("127.0.0.1", 0), 0);
    TTcpSocket client;
    ASSERT_EQ(client.Connect("127.0.0.1", server.LocalPort(), 1000), 0);
    uint8_t byte = 0;
    // The exception ends the connection, which the client sees as a reset, and disconnect still
    // runs.
    EXPECT_EQ(client.ReadExactly(&byte, 1), ECONNRESET);
    EXPECT_TRUE(WaitUntil([&] { return disconnects == 1; }));
    // message is written on the connection thread, so it is read under the same mutex.
    std::lock_guard lock(mutex);
    EXPECT_EQ(message, "boom");
}

TEST(TcpServerTest, ManyShortConnectionsLeaveNoThreadsBehind) {
    std::atomic<int> connects{0};
    // Each connection closes itself at once in its connect handler.
    TTcpServer server(TTcpServerHandlers{[&](TTcpConnection& c) {
                                             ++connects;
                                             c.Close();
                                         },
                                         {},
                                         {},
                                         {}});
    ASSERT_EQ(server.Start("127.0.0.1", 0), 0);
    // 50 rounds of open and close, each reset before the next one starts.
    for (int i = 0; i < 50; ++i) {
        TTcpSocket client;
        ASSERT_EQ(client.Connect("127.0.0.1", server.LocalPort(), 1000), 0);
        uint8_t byte = 0;
        EXPECT_EQ(client.ReadExactly(&byte, 1), ECONNRESET);
    }
    // A count back at 0 after 50 connections shows that no finished connection stays behind.
    EXPECT_TRUE(WaitUntil([&] { return connects == 50 && server.ConnectionCount() == 0; }));
    // A second Start on a running server returns EALREADY.
    EXPECT_EQ(server.Start("127.0.0.1", 0), EALREADY);
}

}  // namespace
}  // namespace brivanta::common
