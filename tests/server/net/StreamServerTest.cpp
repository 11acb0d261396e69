#include "server/outputs/NetPorts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackListener.h"
#include "server/StreamServerFixture.h"
#include "server/WriteRoundCount.h"
#include "server/net/BatchingRule.h"

namespace brivanta::server {
namespace {

using protocol::Bytes;

Bytes Hello(const std::array<char, 8>& magic, uint8_t kind, uint8_t version,
            const std::string& password) {
    Bytes bytes;
    protocol::EncodeHello(
        protocol::TStreamHello{magic, kind, version, 0, static_cast<uint8_t>(password.size())},
        bytes);
    bytes.insert(bytes.end(), password.begin(), password.end());
    return bytes;
}

Bytes WithStart(Bytes bytes, uint16_t buffer = 3000, uint16_t resume = protocol::kSeqNewest) {
    protocol::EncodeClientStart(protocol::TClientStart{buffer, resume}, bytes);
    return bytes;
}

Bytes Cut(Bytes bytes, size_t count) {
    bytes.resize(bytes.size() - count);
    return bytes;
}

constexpr std::array<char, 8> kBadMagic = {'B', 'r', 'i', 'v', 'a', 'n', 't', 'x'};

using StreamServerTest = StreamServerFixture;

TEST_F(StreamServerTest, AnnouncementIsGreetingTimeAndParametersInOrder) {
    StartServer();
    auto socket = Connect("127.0.0.2");
    const Bytes expected = protocol::EncodeServerAnnouncement(clock.NowUtcDays(), params);
    Bytes got(expected.size());
    ASSERT_EQ(socket.ReadExactly(got.data(), got.size()), 0);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(Bytes(got.begin() + 8, got.begin() + 12), (Bytes{0x53, 0x02, 0x00, 0x00}));
    EXPECT_EQ(got[20], 18);
    EXPECT_TRUE(connectLog.Has("Connect..." + PeerText(socket, "127.0.0.2")));
}

// Each faulty answer: the code, whether a message block carries it back, and
// how long the address is then refused.
TEST_F(StreamServerTest, EveryFaultInTheAnswerIsRefusedWithItsCode) {
    struct Case {
        std::string name;
        Bytes answer;
        bool halfClose;  // the client stops writing: the next read fails
        uint8_t code;
        bool messageSent;
        int banTenths;
    };
    const auto& magic = protocol::kMagicWord;
    const std::vector<Case> cases = {
        {"wrong magic", WithStart(Hello(kBadMagic, 'C', 2, "secret")), false, 2, true, 20},
        {"wrong magic and password", WithStart(Hello(kBadMagic, 'C', 2, "wrong")), false, 6, true,
         20},
        {"kind letter", WithStart(Hello(magic, 'X', 2, "secret")), false, 3, true, 20},
        {"version", WithStart(Hello(magic, 'C', 3, "secret")), false, 5, true, 20},
        {"password", WithStart(Hello(magic, 'C', 2, "Secret")), false, 6, true, 20},
        {"no decoder", *protocol::EncodeClientAnswer("secret", {}, false), false, 7, true, 20},
        {"hello lost", {}, true, 255, false, 5},
        {"password lost", Cut(Hello(magic, 'C', 2, "secret"), 2), true, 254, false, 5},
        {"buffer length lost", Cut(WithStart(Hello(magic, 'C', 2, "secret")), 3), true, 7, true, 5},
        {"resume number lost", Cut(WithStart(Hello(magic, 'C', 2, "secret")), 1), true, 8, true, 5},
    };
    StartServer();
    const size_t announcementSize =
        protocol::EncodeServerAnnouncement(clock.NowUtcDays(), params).size();
    int host = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string local = "127.0.0." + std::to_string(host++);
        auto socket = Connect(local);
        Bytes announcement(announcementSize);
        ASSERT_EQ(socket.ReadExactly(announcement.data(), announcement.size()), 0);
        socket.WriteAll(c.answer.data(), c.answer.size());
        if (c.halfClose) {
            HalfClose(socket);
        }
        const Bytes rest = ReadToEnd(socket);
        EXPECT_EQ(rest, c.messageSent ? protocol::EncodeLoginResultMessage(c.code) : Bytes{});
        HalfClose(socket);  // a refused client ends its side
        ASSERT_TRUE(connectLog.WaitFor("Falshe! rc=" + std::to_string(c.code) + " - " +
                                       PeerText(socket, local)));
        ASSERT_TRUE(outLog.WaitFor("Disconnect " + local));
        const auto line = TListenerRegistry::LoginLogLine(c.code, false, local);
        EXPECT_TRUE(line.empty() || outLog.Has(line)) << line;
        const auto slot = SlotOf(local);
        ASSERT_TRUE(slot);
        // Still Banned after the disconnect: a refusal lasts its full time.
        EXPECT_EQ(slot->state, ssBanned);
        EXPECT_EQ(slot->holdUntil, registry.FNow() + c.banTenths * 100);
        EXPECT_EQ(slot->port, socket.LocalPort());
    }
}

// The server stops reading the answer at the first fault; closing with the
// rest unread would make the kernel answer with a reset, which may destroy
// the result message before the client has read it.
TEST_F(StreamServerTest, ARefusedClientGetsItsCodeAndAnOrderlyEnd) {
    struct Case {
        std::string name;
        Bytes answer;
        uint8_t code;
    };
    const auto& magic = protocol::kMagicWord;
    Bytes withTrailingBytes = WithStart(Hello(magic, 'C', 2, "wrong"));
    withTrailingBytes.insert(withTrailingBytes.end(), 3000, 0xEE);
    const std::vector<Case> cases = {
        {"wrong magic", WithStart(Hello(kBadMagic, 'C', 2, "secret")), 2},
        {"kind letter", WithStart(Hello(magic, 'X', 2, "secret")), 3},
        {"version", WithStart(Hello(magic, 'C', 3, "secret")), 5},
        {"password", WithStart(Hello(magic, 'C', 2, "wrong")), 6},
        {"password and more bytes", withTrailingBytes, 6},
    };
    server.Stream().SetRefusalLinger(100);
    StartServer();
    int host = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string local = "127.0.0." + std::to_string(host++);
        auto socket = Connect(local);
        client::TServerAnnouncement announcement;
        ASSERT_TRUE(client::ReadServerAnnouncement(socket, announcement).ok);
        ASSERT_EQ(socket.WriteAll(c.answer.data(), c.answer.size()), 0);
        const Bytes expected = protocol::EncodeLoginResultMessage(c.code);
        Bytes message(expected.size());
        ASSERT_EQ(socket.ReadExactly(message.data(), message.size()), 0);
        EXPECT_EQ(message, expected);
        uint8_t byte = 0;
        EXPECT_EQ(recv(socket.Fd(), &byte, 1, 0), 0);
        // The client stays: the server closes after its linger, without a reset.
        ASSERT_TRUE(testkit::WaitUntil([&] { return server.Stream().ConnectionCount() == 0; }));
        int error = 0;
        socklen_t length = sizeof error;
        ASSERT_EQ(getsockopt(socket.Fd(), SOL_SOCKET, SO_ERROR, &error, &length), 0);
        EXPECT_EQ(error, 0) << common::SocketErrorText(error);
    }
}

TEST_F(StreamServerTest, GarbledAnswersEndInAResultAndTheServerGoesOn) {
    StartServer(64);
    std::mt19937 random(2102);
    const Bytes validStart = Hello(protocol::kMagicWord, 'C', 2, "secret");
    for (int i = 0; i < 40; ++i) {
        const std::string local = "127.0.2." + std::to_string(i + 1);
        auto socket = Connect(local);
        client::TServerAnnouncement announcement;
        ASSERT_TRUE(client::ReadServerAnnouncement(socket, announcement).ok);
        // Half of the answers begin like a real one, so the later reads see garbage too.
        Bytes answer = i % 2 == 0 ? Bytes(validStart.begin(), validStart.begin() + 11) : Bytes{};
        const size_t extra = random() % 40;
        for (size_t k = 0; k < extra; ++k) {
            answer.push_back(static_cast<uint8_t>(random()));
        }
        socket.WriteAll(answer.data(), answer.size());
        HalfClose(socket);
        ReadToEnd(socket);
        const std::string peer = PeerText(socket, local);
        EXPECT_TRUE(connectLog.WaitForMatch([&](const std::string& line) {
            return line == "Start " + peer ||
                   (line.rfind("Falshe! rc=", 0) == 0 && line.ends_with(" - " + peer));
        })) << i;
    }
    auto admitted = Login("127.0.0.16");
    AddBlocks(1);
    EXPECT_EQ(ReadSeqs(admitted, 1), (std::vector<uint16_t>{1}));
}

TEST_F(StreamServerTest, KindRAndAnyPasswordUnderAnEmptyServerPasswordAreAdmitted) {
    StartServer(16, "");
    struct Case {
        uint8_t kind;
        std::string password;
    };
    int host = 30;
    for (const auto& c : std::vector<Case>{{'R', "secret"}, {'C', ""}, {'C', "anything"}}) {
        const std::string local = "127.0.0." + std::to_string(host++);
        auto socket = Connect(local);
        client::TServerAnnouncement announcement;
        ASSERT_TRUE(client::ReadServerAnnouncement(socket, announcement).ok);
        const Bytes answer = WithStart(Hello(protocol::kMagicWord, c.kind, 2, c.password));
        socket.WriteAll(answer.data(), answer.size());
        EXPECT_TRUE(connectLog.WaitFor("Start " + PeerText(socket, local))) << c.password;
        EXPECT_TRUE(outLog.WaitFor("Stream open for " + local));
        EXPECT_EQ(SlotOf(local)->state, ssOnline);
    }
}

TEST_F(StreamServerTest, ASilentClientTimesOutAsAReadFailure) {
    StartServer();
    registry.SetHandshakeReadTimeout(50);
    auto socket = Connect("127.0.0.3");
    const Bytes rest = ReadToEnd(socket);  // the announcement, then the close
    EXPECT_EQ(rest.size(), protocol::EncodeServerAnnouncement(0, params).size());
    EXPECT_TRUE(connectLog.WaitFor("Falshe! rc=255 - " + PeerText(socket, "127.0.0.3")));
    EXPECT_EQ(SlotOf("127.0.0.3")->holdUntil, registry.FNow() + 500);
}

TEST_F(StreamServerTest, RefusedAddressGetsTheRemainingTimeInItsHelloAlone) {
    StartServer();
    const std::string local = "127.0.0.4";
    auto refused = Connect(local);
    HalfClose(refused);
    ReadToEnd(refused);  // the hello read fails: refused for half a second
    ASSERT_TRUE(connectLog.WaitFor("Falshe! rc=255 - " + PeerText(refused, local)));

    const auto helloOf = [&](common::TTcpSocket& socket) {
        const Bytes bytes = ReadToEnd(socket);
        return bytes.size() == protocol::kStreamHelloSize ? bytes[11] : -1;
    };
    registry.Refuse(TClientSlot{ssFree, TListenerRegistry::ParseAddress(local), 1, 0, 0, 0, 0}, 20);
    auto second = Connect(local);
    EXPECT_EQ(helloOf(second), 21);
    EXPECT_TRUE(connectLog.WaitFor("Falshe! rc=255 - " + PeerText(second, local)));
    EXPECT_TRUE(connectLog.WaitFor("Сторонний клиент отключен " + PeerText(second, local)));

    clock.Advance(2001);
    registry.UpdateNow();
    auto third = Connect(local);
    EXPECT_EQ(helloOf(third), 1);  // expired, but not yet swept

    registry.Sweep();
    auto admitted = Login(local);
    EXPECT_EQ(SlotOf(local)->state, ssOnline);

    const std::string other = "127.0.0.5";
    registry.Refuse(TClientSlot{ssFree, TListenerRegistry::ParseAddress(other), 1, 0, 0, 0, 0},
                    254);
    auto longBan = Connect(other);
    EXPECT_EQ(helloOf(longBan), 255);
}

// On a dual-stack port an IPv6 peer is refused, told its remaining time and
// given its slot back like an IPv4 one, and an IPv4 peer beside it keeps its
// plain address.
TEST_F(StreamServerTest, AnIPv6PeerIsRefusedAndResumesItsSlotLikeAnIPv4One) {
    if (!test::HasIPv6Loopback()) {
        GTEST_SKIP() << "no IPv6 loopback";
    }
    StartServer(16, "secret", "0.0.0.0");
    auto refused = Connect("::1");
    HalfClose(refused);
    ReadToEnd(refused);  // the hello read fails: refused for half a second
    ASSERT_TRUE(connectLog.WaitFor("Falshe! rc=255 - " + PeerText(refused, "::1")));
    ASSERT_TRUE(SlotOf("::1"));
    EXPECT_EQ(SlotOf("::1")->state, ssBanned);
    EXPECT_EQ(SlotOf("::1")->holdUntil, registry.FNow() + 500);
    auto second = Connect("::1");
    const Bytes hello = ReadToEnd(second);
    ASSERT_EQ(hello.size(), protocol::kStreamHelloSize);
    EXPECT_EQ(hello[11], 6);  // 500 ms left: 5 tenths, plus one

    auto beside = Login("127.0.0.14");
    EXPECT_EQ(SlotOf("127.0.0.14")->state, ssOnline);
    EXPECT_TRUE(outLog.WaitFor("Stream open for 127.0.0.14"));

    clock.Advance(2001);
    registry.UpdateNow();
    registry.Sweep();
    { auto lost = Login("::1"); }
    EXPECT_TRUE(outLog.WaitFor("Stream open for ::1"));
    AddBlocks(1);  // finds the closed listener out
    ASSERT_TRUE(testkit::WaitUntil([&] {
        const auto slot = SlotOf("::1");
        return slot && slot->state == ssOffline;
    }));
    auto back = Login("::1", 1);
    EXPECT_TRUE(outLog.WaitFor("Restore connect ::1"));
    EXPECT_EQ(SlotOf("::1")->state, ssOnline);
    EXPECT_EQ(SlotOf("::1")->port, back.LocalPort());
    EXPECT_EQ(ReadSeqs(back, 1), (std::vector<uint16_t>{1}));
}

TEST_F(StreamServerTest, NoFreeSlotGivesCodeTenWithoutAMessage) {
    StartServer(1);
    registry.TakeSlot(
        TClientSlot{ssFree, TListenerRegistry::ParseAddress("127.0.0.99"), 1, 0, 0, 0, 0});
    auto socket = Connect("127.0.0.6");
    client::TServerAnnouncement announcement;
    ASSERT_TRUE(client::ReadServerAnnouncement(socket, announcement).ok);
    ASSERT_TRUE(client::WriteClientAnswer(socket, "secret", {3000, 0xFFFF}, true).ok);
    EXPECT_EQ(ReadToEnd(socket), Bytes{});
    EXPECT_TRUE(outLog.WaitFor("Error agreement stream on 127.0.0.6"));
    EXPECT_FALSE(SlotOf("127.0.0.6"));
}

TEST_F(StreamServerTest, FreshClientStartsWithTheNewestBlock) {
    StartServer();
    AddBlocks(100);
    auto socket = Login("127.0.0.7");
    EXPECT_EQ(ReadSeqs(socket, 1), (std::vector<uint16_t>{100}));
    AddBlocks(2);
    EXPECT_EQ(ReadSeqs(socket, 2), (std::vector<uint16_t>{101, 102}));
    EXPECT_TRUE(outLog.Has("Stream open for 127.0.0.7"));
}

TEST_F(StreamServerTest, ResumingClientGetsEveryBlockFromItsNumber) {
    StartServer();
    AddBlocks(10);
    auto socket = Login("127.0.0.8", 6);
    EXPECT_EQ(ReadSeqs(socket, 5), (std::vector<uint16_t>{6, 7, 8, 9, 10}));
    AddBlocks(1);
    EXPECT_EQ(ReadSeqs(socket, 1), (std::vector<uint16_t>{11}));
    EXPECT_TRUE(outLog.WaitFor("Restore connect 127.0.0.8"));
}

// The next number to be queued waits for its block; a number the queue does
// not hold and will not queue next (another run of the server, blocks long
// dropped) starts the listener at the newest block at once.
TEST_F(StreamServerTest, ResumeNumberNotYetQueuedWaitsOnlyWhenItIsTheNextToCome) {
    StartServer();
    AddBlocks(10);
    auto next = Login("127.0.0.9", 11);
    auto foreign = Login("127.0.0.10", 955);
    EXPECT_TRUE(outLog.WaitFor("Restore connect 127.0.0.10"));
    EXPECT_EQ(ReadSeqs(foreign, 1), (std::vector<uint16_t>{10}));
    AddBlocks(2);
    EXPECT_EQ(ReadSeqs(next, 2), (std::vector<uint16_t>{11, 12}));
    EXPECT_EQ(ReadSeqs(foreign, 2), (std::vector<uint16_t>{11, 12}));
}

// Lost listeners that announced long buffers, and refusals from many
// addresses, fill no place a newcomer needs: the newcomer takes the place
// held longest, and the listener that held it comes back as a fresh
// listener that still resumes where it was.
TEST_F(StreamServerTest, HoldsAndRefusalsNeverKeepANewListenerOut) {
    StartServer(4);
    AddBlocks(1);
    auto admitted = Login("127.0.0.40");
    std::vector<uint16_t> resumeAt;
    for (const char* lost : {"127.0.0.41", "127.0.0.42", "127.0.0.43"}) {
        auto socket = Login(lost, protocol::kSeqNewest, "secret", 65535);
        resumeAt.push_back(protocol::NextSeq(ReadSeqs(socket, 1)[0]));
        const linger reset{1, 0};
        setsockopt(socket.Fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        socket.Close();
        AddBlocks(1);  // the write finds the connection reset
        ASSERT_TRUE(outLog.WaitFor(std::string("Disconnect ") + lost));
    }
    for (int i = 0; i < 10; ++i) {
        auto refused = Connect("127.0.1." + std::to_string(i));
        client::TServerAnnouncement announcement;
        ASSERT_TRUE(client::ReadServerAnnouncement(refused, announcement).ok);
        client::WriteClientAnswer(refused, "wrong", {3000, 0xFFFF}, true);
        ReadToEnd(refused);
    }
    EXPECT_EQ(SlotOf("127.0.0.41")->state, ssOffline);

    auto newcomer = Login("127.0.0.50");
    EXPECT_EQ(SlotOf("127.0.0.50")->state, ssOnline);
    EXPECT_FALSE(SlotOf("127.0.0.41"));  // lost first: its place gave way
    auto back = Login("127.0.0.41", resumeAt[0]);
    EXPECT_EQ(ReadSeqs(back, 1), (std::vector<uint16_t>{resumeAt[0]}));
    AddBlocks(1);
    EXPECT_EQ(ReadSeqs(admitted, 1).size(), 1u);
    EXPECT_EQ(ReadSeqs(newcomer, 1).size(), 1u);
}

class StreamRoundsTest : public StreamServerFixture {
  protected:
    static constexpr int kBlocks = 30;

    // Queues kBlocks blocks 100 ms apart while each listener, which has the
    // newest block waiting already, is read on a thread of its own: the
    // write rounds each saw.
    //
    // The listeners log in resuming at the block queued last rather than
    // asking for the newest: "Start" is logged before the listener's first
    // write, so the feed may have queued another block by the time the
    // newest is looked up, and the reader would wait for a block too many.
    std::vector<int> FeedAndCountRounds(const std::vector<common::TTcpSocket*>& sockets) {
        std::vector<std::future<int>> readers;
        for (auto* socket : sockets) {
            readers.push_back(std::async(std::launch::async, [socket] {
                return CountWriteRounds(kBlocks + 1,
                                        [socket] { return !ReadSeqs(*socket, 1).empty(); });
            }));
        }
        for (int i = 0; i < kBlocks; ++i) {
            AddBlocks(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::vector<int> rounds;
        for (auto& reader : readers) {
            rounds.push_back(reader.get());
        }
        return rounds;
    }
};

// Blocks queued every 100 ms reach a listener in bursts at most one a second:
// the arrivals more than 50 ms after the one before are the write rounds.
TEST_F(StreamRoundsTest, BlocksQueuedWithinTheSendIntervalWaitForTheNextRound) {
    server.SetSendInterval(1000);
    StartServer();
    AddBlocks(1);  // the listener starts at it and then takes every block
    auto socket = Login("127.0.0.30", queue.LastSeq());
    const int rounds = FeedAndCountRounds({&socket})[0];
    // 3 s of blocks: the login's own write and a round a second after it,
    // about 5; a reader that is late now and then on a loaded machine adds
    // a few, while a sender that ignores the interval makes about 30.
    EXPECT_LE(rounds, 10);
}

// By default a listener's rounds are spaced by a tenth of its buffer, at
// most 250 ms, once a port has more than a handful of listeners; a short
// buffer, a handful of listeners, or SendInterval 0 get each block as it is
// queued. Blocks come every 100 ms for 3 s: at most 15 rounds at 250 ms,
// about 30 at once (a reader late on a loaded machine merges some, never
// splits one).
TEST_F(StreamRoundsTest, EachListenersRoundsFollowItsBufferUnlessOverridden) {
    constexpr int kMostBatched = 15;
    constexpr int kLeastAtOnce = kMostBatched + 1;
    StartServer(TBatchingRule::kHandful + 8);
    AddBlocks(1);

    auto alone = Login("127.0.0.30", queue.LastSeq(), "secret", 3000);
    EXPECT_GE(FeedAndCountRounds({&alone})[0], kLeastAtOnce) << "a handful of listeners";

    std::vector<common::TTcpSocket> crowd;
    for (int i = 0; i < TBatchingRule::kHandful; ++i) {
        crowd.push_back(Login("127.0.1." + std::to_string(i + 1)));
    }
    auto longBuffer = Login("127.0.0.31", queue.LastSeq(), "secret", 3000);
    auto shortBuffer = Login("127.0.0.32", queue.LastSeq(), "secret", 200);
    const auto rounds = FeedAndCountRounds({&longBuffer, &shortBuffer});
    EXPECT_LE(rounds[0], kMostBatched) << "3 s buffer";
    EXPECT_GE(rounds[1], kLeastAtOnce) << "0.2 s buffer";

    server.SetSendInterval(0);
    auto overridden = Login("127.0.0.33", queue.LastSeq(), "secret", 3000);
    EXPECT_GE(FeedAndCountRounds({&overridden})[0], kLeastAtOnce) << "SendInterval 0";
}

TEST_F(StreamServerTest, SequenceNumbersOnTheWireSkip0xFFFF) {
    StartServer();
    AddBlocks(65533);
    auto socket = Login("127.0.0.11", 65533);
    AddBlocks(2);
    EXPECT_EQ(ReadSeqs(socket, 3), (std::vector<uint16_t>{65533, 65534, 0}));
}

// After the handshake the client writes nothing: a shut-down write side is
// not the end of the connection.
TEST_F(StreamServerTest, AListenerThatHalfClosesIsStillServed) {
    StartServer();
    auto socket = Login("127.0.0.17");
    HalfClose(socket);
    AddBlocks(1);
    EXPECT_EQ(ReadSeqs(socket, 1), (std::vector<uint16_t>{1}));
    AddBlocks(2);
    EXPECT_EQ(ReadSeqs(socket, 2), (std::vector<uint16_t>{2, 3}));
    EXPECT_EQ(SlotOf("127.0.0.17")->state, ssOnline);
}

// Two listeners behind one address (a NAT) each keep a place while both
// read: a login from the address takes no place from a listener still
// reading, so neither pushes the other off.
TEST_F(StreamServerTest, TwoListenersBehindOneAddressEachKeepTheirPlace) {
    StartServer();
    auto first = Login("127.0.0.12");
    auto second = Login("127.0.0.12");
    AddBlocks(1);
    EXPECT_EQ(ReadSeqs(first, 1), (std::vector<uint16_t>{1}));
    EXPECT_EQ(ReadSeqs(second, 1), (std::vector<uint16_t>{1}));
    const auto slots = registry.Slots();
    EXPECT_EQ(slots[0].port, first.LocalPort());
    EXPECT_EQ(slots[1].port, second.LocalPort());
    EXPECT_EQ(slots[0].state, ssOnline);
    EXPECT_EQ(slots[1].state, ssOnline);
    EXPECT_FALSE(outLog.Has("Disconnect 127.0.0.12"));
}

// The same listener coming back while its old connection has stopped
// taking the stream: the login takes the place over, and the old
// connection ends at once.
TEST_F(StreamServerTest, AListenerComingBackTakesOverItsStalledPlace) {
    server.Stream().SetTakeOverAfter(200);
    StartServer();
    const std::string local = "127.0.0.14";
    auto stalled = Login(local, 1);
    const int small = 4096;
    setsockopt(stalled.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const Bytes payload(0xFFFF, 0x5A);
    for (int i = 0; i < 200; ++i) {  // far more than both socket buffers hold
        queue.Append(payload.data(), payload.size(), protocol::btMusic);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto back = Login(local);
    EXPECT_TRUE(connectLog.WaitFor("Сторонний клиент отключен " + PeerText(stalled, local)));
    EXPECT_EQ(registry.Slots()[0].port, back.LocalPort());
    EXPECT_EQ(registry.Slots()[0].state, ssOnline);
    EXPECT_EQ(registry.Slots()[1].state, ssFree);
}

// A listener that closes its connection and logs in again takes its place
// over at once, while the server has not yet written to the closed
// connection. Doing so again and again, it writes the lines of its first
// takeover in a minute; the rest are summed up.
TEST_F(StreamServerTest, RepeatedTakeoversOfAPlaceAreThinnedInTheLog) {
    StartServer();
    const std::string local = "127.0.0.15";
    for (int i = 0; i < 10; ++i) {
        auto login = Login(local);
        HalfClose(login);  // the server's side of the connection learns of its end
    }
    auto last = Login(local);
    EXPECT_EQ(registry.Slots()[0].port, last.LocalPort());
    EXPECT_EQ(registry.Slots()[1].state, ssFree);
    server.Stop();
    const auto lines = outLog.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Stream open for " + local), 2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Disconnect " + local), 1);
    EXPECT_TRUE(outLog.Has("Took over 9 more places of stalled listeners from " + local +
                           " in the last minute"));
}

TEST_F(StreamServerTest, ShrinkingTheTableStopsThePeersOfTheDroppedSlots) {
    StartServer(10);
    for (uint8_t i = 0; i < 7; ++i) {
        registry.TakeSlot(TClientSlot{ssFree, {10, 9, 9, i}, 1, 0, 0, 0, 0});
    }
    auto seventh = Login("127.0.0.57");
    auto eighth = Login("127.0.0.58");
    ASSERT_EQ(SlotOf("127.0.0.58"), registry.Slots()[8]);
    registry.SetSlotCount(5);
    EXPECT_EQ(ReadToEnd(seventh), Bytes{});
    EXPECT_EQ(ReadToEnd(eighth), Bytes{});
}

TEST_F(StreamServerTest, LostClientKeepsItsPlaceForItsBufferLength) {
    StartServer();
    { auto socket = Login("127.0.0.13"); }
    // A closed listener is found out by the next block written to it.
    AddBlocks(1);
    ASSERT_TRUE(outLog.WaitFor("Disconnect 127.0.0.13"));
    auto slot = SlotOf("127.0.0.13");
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->state, ssOffline);
    EXPECT_EQ(slot->holdUntil, registry.FNow() + 3000);
    clock.Advance(3001);
    registry.UpdateNow();
    registry.Sweep();
    EXPECT_FALSE(SlotOf("127.0.0.13"));
}

// A listener that stays connected but reads nothing fills the socket's send
// buffer; the blocked write must fail within the bound instead of holding the
// peer thread and the slot.
TEST_F(StreamServerTest, AListenerThatStopsReadingIsCancelledWithinTheBound) {
    server.Stream().SetDeadPeerTimeout(300);
    StartServer();
    const std::string local = "127.0.0.18";
    auto socket = Login(local, 1);  // every block from the first is due
    const int small = 4096;
    setsockopt(socket.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const Bytes payload(0xFFFF, 0x5A);
    for (int i = 0; i < 200; ++i) {  // far more than both socket buffers hold
        queue.Append(payload.data(), payload.size(), protocol::btMusic);
    }
    ASSERT_TRUE(connectLog.WaitFor("Cancel: " + PeerText(socket, local)));
    const auto slot = SlotOf(local);
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->state, ssOffline);
    EXPECT_EQ(slot->holdUntil, registry.FNow() + 3000);
}

// A listener that read well and then stops: its socket takes only a few
// seconds of the stream more before the writes wait (the kernel would grow
// the buffer to megabytes, minutes of a stream, while the peer read well),
// and it is cancelled once the peer has acknowledged nothing for the bound.
TEST_F(StreamServerTest, AListenerThatStopsReadingAfterReadingWellIsFoundSoon) {
    server.Stream().SetStalledListenerTimeout(300);
    server.Stream().SetDeadPeerTimeout(120000);  // the stall bound decides, not the system
    StartServer();
    const std::string local = "127.0.0.19";
    common::TTcpSocket socket = Connect(local);
    const int receiveBuffer = 64 * 1024;
    setsockopt(socket.Fd(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    client::TServerAnnouncement announcement;
    ASSERT_TRUE(client::ReadServerAnnouncement(socket, announcement).ok);
    ASSERT_TRUE(client::WriteClientAnswer(socket, "secret", {3000, 1}, true).ok);

    const Bytes second(params.format.nAvgBytesPerSec, 0x5A);  // a second of the stream
    for (int i = 0; i < 400; ++i) {                           // read well: 6.4 MB pass at once
        queue.Append(second.data(), second.size(), protocol::btMusic);
        protocol::TBlockHeader header;
        Bytes payload;
        ASSERT_EQ(client::ReadStreamBlock(socket, header, payload), 0);
    }
    for (int i = 0; i < 1000; ++i) {  // the peer stops reading
        queue.Append(second.data(), second.size(), protocol::btMusic);
    }
    ASSERT_TRUE(connectLog.WaitFor("Cancel: " + PeerText(socket, local)));
    // What the server had taken in still arrives: it is all the peer missed.
    int taken = 0;
    protocol::TBlockHeader header;
    Bytes payload;
    while (client::ReadStreamBlock(socket, header, payload) == 0) {
        ++taken;
    }
    // The peer's buffer (64 KiB, which the kernel doubles: 8 s) and the
    // server's (4 s, doubled) hold about 16 s; grown by the kernel, the
    // server's alone would hold minutes.
    EXPECT_LE(taken, 24) << "seconds of the stream taken after the peer stopped reading";
}

TEST_F(StreamServerTest, StopClosesEveryConnectionAndRefusesNewOnes) {
    StartServer();
    auto admitted = Login("127.0.0.14");
    auto waiting = Connect("127.0.0.15");
    server.Stop();
    EXPECT_FALSE(server.Active());
    EXPECT_EQ(ReadToEnd(admitted), Bytes{});
    ReadToEnd(waiting);
    common::TTcpSocket late;
    EXPECT_NE(late.Connect("127.0.0.1", server.LocalPort(), 1000), 0);
}

}  // namespace
}  // namespace brivanta::server
