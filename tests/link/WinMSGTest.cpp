/*
 * Tests the local link between a running program and the control programs that reach it over a
 * Unix-domain socket in a per-user folder. A ScriptedProgram hosts TWinMSG and runs lambdas on its
 * loop through OnLoop, while TLinkClient plays the control program: it connects and is greeted,
 * announces a class name, joins or leaves, and sends commands, data and status requests. Several
 * tests depend on call order: Sync sends a waiting probe so that everything sent before it has
 * been handled, and with manualCheck the tests call CheckPeers themselves to admit or drop the
 * joins left in Pending. Other tests open raw sockets or write frames by hand to check folder and
 * socket modes, stale-socket cleanup, the accept backlog, range checks, hung or slow peers,
 * malformed frames and peers of another user.
 */
#include "link/WinMSG.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ScriptedProgram.h"
#include "TempDir.h"
#include "link/LinkFolder.h"

namespace brivanta::link {
namespace {

using test::ScriptedProgram;
using test::WaitFor;

// The folder is only a path inside a fresh temporary directory; the program creates it when it
// starts, and tests that need it to exist first make it themselves.
struct LinkFixture : ::testing::Test {
    test::TempDir temp;
    std::string folder = temp.Path("brivanta");

    // With manualCheck the test admits or drops pending joins by calling CheckPeers on the loop;
    // without it the program's own timed check does this, which is why those tests poll with
    // WaitFor.
    ScriptedProgram::Options Options(bool manualCheck = false) {
        ScriptedProgram::Options options;
        options.folder = folder;
        options.manualCheck = manualCheck;
        return options;
    }
    // A control program that announced `name`.
    std::unique_ptr<TLinkClient> Connect(ScriptedProgram& program, const std::string& name) {
        auto client = std::make_unique<TLinkClient>();
        // EXPECT rather than ASSERT because gtest's fatal assertions only work in functions
        // returning void; a failed step still returns the client and the test fails later.
        EXPECT_EQ(client->Connect(program.SocketPath()), 0);
        EXPECT_EQ(client->Announce(name), 0);
        return client;
    }
    // Returns once the program has handled everything the client sent before.
    static void Sync(TLinkClient& client) {
        // 7 is the program's number from its greeting (see the first test), so any other result
        // means the probe went unanswered within the 5000 ms the call waits.
        ASSERT_EQ(client.SendCommand(LINK_CONTROL, LINK_PROBE, true, 5000), 7);
    }
    // Keeps the order of peers, so comparing the result checks the order in which the program
    // holds them.
    static std::vector<uint32_t> Windows(const std::vector<TWinMSGPeer>& peers) {
        std::vector<uint32_t> windows;
        for (const auto& peer : peers) {
            windows.push_back(peer.Window);
        }
        return windows;
    }
};

// The program's socket is named after its kind and process id, and each connection gets an
// identity of its own, distinct from the program identity, which is the process id.
TEST_F(LinkFixture, AConnectingPeerIsGreetedWithTheProgramAndAnIdentityOfItsOwn) {
    ScriptedProgram program(Options());
    ASSERT_EQ(program.OnLoop([](TWinMSG& l) { return l.InitStatus(); }), 0);
    // For example a test process with id 1234 gives <folder>/BrivantaServer-1234.sock.
    EXPECT_EQ(program.SocketPath(),
              folder + "/BrivantaServer-" + std::to_string(getpid()) + ".sock");
    struct stat info {};
    ASSERT_EQ(stat(folder.c_str(), &info), 0);
    // Masking with 0777 drops the file-type bits so only the permission bits are compared: the
    // folder is closed to group and others, the socket likewise with no execute bit.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(program.SocketPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    TLinkClient first;
    TLinkClient second;
    ASSERT_EQ(first.Connect(program.SocketPath()), 0);
    ASSERT_EQ(second.Connect(program.SocketPath()), 0);
    const TProgramDescription expected{TProgramKind::Server, true, 7,
                                       static_cast<uint32_t>(getpid()),
                                       "/etc/brivanta/BrivantaServer.ini"};
    EXPECT_EQ(first.Description(), expected);
    EXPECT_EQ(first.ProgramIdentity(), static_cast<uint32_t>(getpid()));
    // Identities come from the program, not the client, so two clients of the same program must
    // differ.
    EXPECT_NE(first.Identity(), 0u);
    EXPECT_NE(first.Identity(), second.Identity());
}

// A pre-existing folder with mode 0755 lets group and others list and enter it, so the program
// must refuse to start in it.
TEST_F(LinkFixture, AFolderThatOthersCanReachIsRefusedWithALogLine) {
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ScriptedProgram program(Options());
    // InitStatus reports the refusal as EPERM instead of throwing.
    EXPECT_EQ(program.OnLoop([](TWinMSG& l) { return l.InitStatus(); }), EPERM);
    EXPECT_TRUE(program.Logged("is not a folder of this user closed to others"));
    // An empty folder shows the program stopped before binding its socket.
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST_F(LinkFixture, ListingSkipsAndRemovesTheSocketOfAProgramThatIsGone) {
    ScriptedProgram program(Options());
    // What a crashed program leaves: a bound socket file nobody listens on.
    const std::string stale = LinkSocketPath(folder, "BrivantaClient", 999999);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, stale.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // Closing the descriptor leaves the socket file on disk with nothing listening behind it.
    close(fd);

    // ListPrograms must read the live program's greeting (Number 7) and delete the stale file
    // rather than return it.
    const auto programs = ListPrograms(folder);
    ASSERT_EQ(programs.size(), 1u);
    EXPECT_EQ(programs[0].SocketPath, program.SocketPath());
    EXPECT_EQ(programs[0].Description.Number, 7);
    EXPECT_FALSE(std::filesystem::exists(stale));
}

// Builds a Unix-domain address for path, used by tests that connect without TLinkClient.
sockaddr_un AddressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    return address;
}

// The Kind of the first frame that arrives on a connected socket, 0 when none does.
int FirstFrameKind(int fd) {
    // Switches the socket to blocking so recv waits, bounded by a 10 s receive timeout;
    // MSG_WAITALL keeps reading until the whole header is in, and any shorter result, timeout
    // included, gives 0.
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    const timeval patience{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
    uint8_t header[kHeaderSize];
    // Byte 4 of the header holds the frame kind, the same place Header() below writes it, after
    // the 4-byte length.
    return recv(fd, header, sizeof header, MSG_WAITALL) == static_cast<ssize_t>(sizeof header)
               ? header[4]
               : 0;
}

// Every connect in a burst of 500 must be accepted and then greeted, none refused for lack of
// backlog.
TEST_F(LinkFixture, ABurstOfConnectsAtOnceIsAllAcceptedAndGreeted) {
    // Each connect takes two descriptors in this process: the test's and the program's.
    constexpr size_t kBurst = 500;
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    // Raises the soft descriptor limit to 1100 (2 × 500 + 100) when it is lower, never past the
    // hard limit; setrlimit failing is not checked, and then the test may run out of descriptors.
    if (files.rlim_cur < 2 * kBurst + 100) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 2 * kBurst + 100);
        setrlimit(RLIMIT_NOFILE, &files);
    }
    ScriptedProgram program(Options());
    const sockaddr_un address = AddressOf(program.SocketPath());
    // Connects that do not wait: each one the program has not accepted yet
    // must find room in its backlog, as a burst of control programs does.
    std::vector<int> connected;
    std::vector<int> refusals;  // errno values
    for (size_t i = 0; i < kBurst; ++i) {
        // Non-blocking sockets make connect report a full backlog as an errno right away instead
        // of waiting for room.
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
            connected.push_back(fd);
        } else {
            refusals.push_back(errno);
            close(fd);
        }
    }
    // gtest only evaluates the streamed message when the expectation fails, so refusals[0] is only
    // read when at least one refusal exists.
    EXPECT_TRUE(refusals.empty()) << refusals.size() << " of " << kBurst
                                  << " refused, the first with " << std::strerror(refusals[0]);
    for (const int fd : connected) {
        // Each accepted connection must receive a greeting as its first frame, within the 10 s
        // FirstFrameKind allows per socket.
        EXPECT_EQ(FirstFrameKind(fd), static_cast<int>(TFrameKind::Greeting));
        close(fd);
    }
}

// A socket that is bound but not yet listening refuses connects, so TLinkClient::Connect must keep
// trying until the program listens.
TEST_F(LinkFixture, AConnectToAProgramThatIsStillStartingWaitsUntilItListens) {
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // What a starting program has for a moment: its socket, bound but not listening.
    const std::string path = LinkSocketPath(folder, "BrivantaServer", 4242);
    // The socket file is made by hand at the path a program with id 4242 would use.
    const sockaddr_un address = AddressOf(path);
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    const TProgramDescription description{TProgramKind::Server, true, 7, 4242, "/etc/b.ini"};
    // The thread plays the starting program: it listens only after 200 ms, accepts one connection
    // within 5 s, sends a greeting built by hand and then holds the connection until the test
    // closes its end.
    std::thread starting([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        listen(listener, 1);
        pollfd waiting{listener, POLLIN, 0};
        if (poll(&waiting, 1, 5000) != 1) {
            return;  // nobody came
        }
        const int peer = accept(listener, nullptr, nullptr);
        const auto greeting =
            EncodeFrame(TFrameKind::Greeting, 0, 0, 4242, 1, EncodeGreeting(description));
        send(peer, greeting.data(), greeting.size(), MSG_NOSIGNAL);
        char byte = 0;
        recv(peer, &byte, 1, 0);  // until the test closes its end
        close(peer);
    });
    TLinkClient client;
    // A result of 0 shows Connect waited through the 200 ms in which the socket refused.
    EXPECT_EQ(client.Connect(path), 0);
    EXPECT_EQ(client.Description(), description);
    // Close must come before join, since the thread's recv only returns once this end closes.
    client.Close();
    starting.join();
    // The listener is closed only after join, because the thread still uses it until then.
    close(listener);
}

TEST_F(LinkFixture, ADoubleJoinIsAdmittedOnceWithItsClassNameAndPeersStaySortedByIdentity) {
    ScriptedProgram program(Options(true));
    // Identities follow connect order, so "Late" holds the lower one although it joins after
    // "Early".
    auto late = Connect(program, "Late");  // connected first: the lower identity
    auto early = Connect(program, "Early");
    ASSERT_EQ(early->Join(), 0);
    // The second join of the same peer is still queued: Pending holds 3 entries for 2 peers.
    ASSERT_EQ(early->Join(), 0);
    ASSERT_EQ(late->Join(), 0);
    // Syncing both clients makes sure all three joins have been queued before Pending is counted.
    Sync(*early);
    Sync(*late);
    EXPECT_EQ(program.OnLoop([](TWinMSG& l) { return l.Pending().size(); }), 3u);
    program.OnLoop([](TWinMSG& l) {
        l.CheckPeers();
        return 0;
    });

    const auto peers = program.Peers();
    ASSERT_EQ(peers.size(), 2u);
    // Peers are ordered by identity, not by join order: "Late" comes first although "Early" joined
    // first.
    EXPECT_EQ(Windows(peers), (std::vector<uint32_t>{late->Identity(), early->Identity()}));
    EXPECT_EQ(peers[0].ClassName, "Late");
    EXPECT_EQ(peers[1].ClassName, "Early");
    // An admitted peer is marked Active.
    EXPECT_TRUE(peers[0].Active);
    EXPECT_TRUE(program.OnLoop([](TWinMSG& l) { return l.Pending().empty(); }));
}

TEST_F(LinkFixture, AJoinFollowedByALeaveBeforeTheCheckIsStillAdmittedAndALaterLeaveRemovesIt) {
    ScriptedProgram program(Options(true));
    auto client = Connect(program, "Console");
    ASSERT_EQ(client->Join(), 0);
    // The leave is handled before any CheckPeers runs, yet the join still admits the peer at the
    // next check.
    ASSERT_EQ(client->Leave(), 0);
    Sync(*client);
    program.OnLoop([](TWinMSG& l) {
        l.CheckPeers();
        return 0;
    });
    EXPECT_EQ(Windows(program.Peers()), std::vector<uint32_t>{client->Identity()});

    // Once admitted, a leave removes the peer as soon as it is handled, without waiting for
    // CheckPeers.
    ASSERT_EQ(client->Leave(), 0);
    Sync(*client);
    EXPECT_TRUE(program.Peers().empty());
}

// Without manualCheck the program's timed check both admits the joins and drops a peer whose
// connection closed, no Leave needed.
TEST_F(LinkFixture, AClosedPeerIsRemovedByTheTimedCheckWithoutAMessage) {
    ScriptedProgram program(Options());
    auto staying = Connect(program, "Staying");
    auto closing = Connect(program, "Closing");
    ASSERT_EQ(staying->Join(), 0);
    ASSERT_EQ(closing->Join(), 0);
    // Polls until the timed check has admitted both joins.
    ASSERT_TRUE(WaitFor([&] { return program.Peers().size() == 2; }));
    closing->Close();
    ASSERT_TRUE(WaitFor([&] { return program.Peers().size() == 1; }));
    EXPECT_EQ(program.Peers()[0].ClassName, "Staying");
}

// A join that is queued but whose connection closes before the check must neither be admitted nor
// stay pending.
TEST_F(LinkFixture, AJoinFromAPeerThatClosesBeforeTheCheckIsDropped) {
    ScriptedProgram program(Options(true));
    auto client = Connect(program, "Gone");
    ASSERT_EQ(client->Join(), 0);
    Sync(*client);
    client->Close();
    // CheckPeers is retried until both lists are empty, since the closed connection may not yet be
    // noticed at the first check.
    ASSERT_TRUE(WaitFor([&] {
        return program.OnLoop([](TWinMSG& l) {
            l.CheckPeers();
            return l.Pending().empty() && l.Peers().empty();
        });
    }));
}

TEST_F(LinkFixture, AProbeIsAnsweredWithTheNumberAndChangesNothing) {
    ScriptedProgram program(Options(true));
    auto client = Connect(program, "Console");
    // A probe is answered with the program's number 7.
    EXPECT_EQ(client->SendCommand(LINK_CONTROL, LINK_PROBE, true), 7);
    program.OnLoop([](TWinMSG& l) {
        l.CheckPeers();
        return 0;
    });
    // A probe neither joins the peer nor records a message.
    EXPECT_TRUE(program.Peers().empty());
    EXPECT_TRUE(program.Received().empty());
}

// Status requests are answered even when the program is not interactive, and a program with no
// status set answers "{}".
TEST_F(LinkFixture, AStatusRequestIsAnsweredInAnyModeUnderItsOwnSerial) {
    ScriptedProgram::Options options = Options();
    options.interactive = false;
    options.status = R"({"state":"online"})";
    ScriptedProgram program(options);
    ScriptedProgram::Options silent = Options();
    // The program name is part of the socket file name, so a second program in the same folder
    // needs a different one.
    silent.programName = "BrivantaClient";  // a socket of its own
    ScriptedProgram bare(silent);
    auto client = Connect(program, "Console");
    auto other = Connect(bare, "Console");
    // Two requests in a row: each answer under its own serial, nothing recorded.
    EXPECT_EQ(client->RequestStatus(), R"({"state":"online"})");
    EXPECT_EQ(client->RequestStatus(), R"({"state":"online"})");
    EXPECT_EQ(other->RequestStatus(), "{}");  // a program that sets none
    // Status requests are answered by the link itself and recorded as nothing received.
    EXPECT_TRUE(program.Received().empty());
    // The connection stays open after answering twice.
    EXPECT_TRUE(client->IsOpen());
}

// Codes must fit 0 to 32767, values 0 to 65535 and data at most kMaxPayload bytes; each send
// outside these throws std::out_of_range on the loop thread, which OnLoop passes on to the test.
TEST_F(LinkFixture, SendsOutsideTheRangesAreRefusedBeforeReachingAnyPeer) {
    ScriptedProgram program(Options());
    auto client = Connect(program, "Console");
    ASSERT_EQ(client->Join(), 0);
    ASSERT_TRUE(WaitFor([&] { return program.Peers().size() == 1; }));
    const uint32_t window = client->Identity();
    // Each entry breaks one range: code 32768 or -1, value 65536, or kMaxPayload + 1 bytes of
    // data, across SendCommand, Broadcast, SendData and BroadcastData.
    const std::vector<std::function<void(TWinMSG&)>> sends = {
        [&](TWinMSG& l) { l.SendCommand(window, 32768, 0, true); },
        [&](TWinMSG& l) { l.SendCommand(window, 32768, 0, false); },
        [&](TWinMSG& l) { l.SendCommand(window, -1, 0, false); },
        [&](TWinMSG& l) { l.SendCommand(window, 5, 65536, false); },
        [&](TWinMSG& l) { l.Broadcast(32768, 0, false); },
        [&](TWinMSG& l) { l.SendData(window, 32768, 0, nullptr, 0); },
        [&](TWinMSG& l) { l.BroadcastData(32768, 0, nullptr, 0); },
        [&](TWinMSG& l) { l.BroadcastData(1, 0, nullptr, kMaxPayload + 1); },
    };
    // Each throwing send runs in its own OnLoop call so every one is checked on its own.
    for (size_t i = 0; i < sends.size(); ++i) {
        EXPECT_THROW(program.OnLoop([&](TWinMSG& l) {
            sends[i](l);
            return 0;
        }),
                     std::out_of_range)
            << "send " << i;
    }
    // The largest values still go through.
    program.OnLoop([&](TWinMSG& l) { return l.SendCommand(window, 32767, 65535, false); });
    // Only the accepted send with the largest code and value may reach the client.
    const auto arrival = client->NextArrival(5000);
    ASSERT_TRUE(arrival.has_value());
    EXPECT_EQ(arrival->Code(), 32767);
    EXPECT_EQ(arrival->Value(), 65535);
    // Nothing else arrives within 200 ms, so no refused send got through.
    EXPECT_FALSE(client->NextArrival(200).has_value());
}

// Sends to one peer arrive in the order they were made, and a waiting send returns the result the
// receiving side gives.
TEST_F(LinkFixture, BroadcastsKeepTheirOrderPerPeerAndWaitingSendsReturnThePeersResult) {
    ScriptedProgram program(Options());
    auto client = Connect(program, "Console");
    ASSERT_EQ(client->Join(), 0);
    ASSERT_TRUE(WaitFor([&] { return program.Peers().size() == 1; }));
    const uint8_t block[] = {'a', 'b', 'c'};
    program.OnLoop([&](TWinMSG& l) {
        // A plain broadcast, a data broadcast and a waiting broadcast; the data broadcast arrives
        // marked as waiting although it takes no wait flag.
        l.Broadcast(1024, 0, false);
        l.BroadcastData(0, 0, block, sizeof block);
        l.Broadcast(1025, 0, true);
        return 0;
    });
    std::vector<std::string> seen;
    for (int i = 0; i < 3; ++i) {
        const auto arrival = client->NextArrival(5000);
        ASSERT_TRUE(arrival.has_value());
        // Each arrival becomes "code", then " wait " or " ", then its bytes, e.g. "0 wait abc" for
        // the data block.
        seen.push_back(std::to_string(arrival->Code()) + (arrival->Wait ? " wait " : " ") +
                       std::string(arrival->Bytes.begin(), arrival->Bytes.end()));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"1024 ", "0 wait abc", "1025 wait "}));

    // A waiting send blocks only until the peer answers; the client answers
    // on whichever call reads next.
    std::thread answering([&] {
        // The handler answers each arrival with its value plus one, so SendData with value 41 must
        // return 42; NextArrival reads that frame and sends the handler's answer back.
        client->SetArrivalHandler([](const TLinkArrival& a) { return a.Value() + 1; });
        client->NextArrival(3000);
    });
    // SendData blocks on the loop until the answering thread replies.
    const int32_t result = program.OnLoop(
        [&](TWinMSG& l) { return l.SendData(client->Identity(), 3, 41, block, sizeof block); });
    answering.join();
    EXPECT_EQ(result, 42);

    // And the other way: the program's result reaches the control program.
    EXPECT_EQ(client->SendData(258, 0, std::span<const uint8_t>(block, 3)), 1);
    // The program records received data as "data <code> <value> <bytes>".
    EXPECT_EQ(program.Received().back(), "data 258 0 abc");
}

// A peer that does not answer a waiting send within kSendWaitMs is marked hung and no longer
// waited for until it answers again.
TEST_F(LinkFixture, AHungPeerCostsOneBoundedWaitThenIsSkippedUntilItAnswersAgain) {
    ScriptedProgram program(Options());
    auto client = Connect(program, "Hung");
    ASSERT_EQ(client->Join(), 0);
    ASSERT_TRUE(WaitFor([&] { return program.Peers().size() == 1; }));
    const uint32_t window = client->Identity();
    using Clock = std::chrono::steady_clock;

    // The client reads nothing: the first waiting send runs out its second.
    auto start = Clock::now();
    // A send the peer never answers returns 0 after about kSendWaitMs.
    EXPECT_EQ(program.OnLoop([&](TWinMSG& l) { return l.SendCommand(window, 5, 1, true); }), 0);
    const auto firstWait = Clock::now() - start;
    // 50 ms below kSendWaitMs leaves room for timer slack; 5 s bounds the upper end.
    EXPECT_GE(firstWait, std::chrono::milliseconds(TWinMSG::kSendWaitMs - 50));
    EXPECT_LT(firstWait, std::chrono::seconds(5));
    // The timeout is logged with "did not answer".
    EXPECT_TRUE(program.Logged("did not answer"));

    // Hung now: the next waiting sends return at once, the loop stays free.
    start = Clock::now();
    // While the peer is marked hung, waiting commands and data return 0 at once.
    EXPECT_EQ(program.OnLoop([&](TWinMSG& l) { return l.SendCommand(window, 5, 2, true); }), 0);
    EXPECT_EQ(program.OnLoop([&](TWinMSG& l) {
        const uint8_t byte = 1;
        return l.SendData(window, 5, 3, &byte, 1);
    }),
              0);
    // Both sends together take less than a single wait would.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(TWinMSG::kSendWaitMs));

    // Once it answers (the late reply to the first send), it is waited for again.
    ASSERT_TRUE(client->NextArrival(5000).has_value());
    // From now on every arrival is answered with 9.
    client->SetArrivalHandler([](const TLinkArrival&) { return 9; });
    // The thread reads one more arrival and answers it with 9.
    std::thread answering([&] { client->NextArrival(3000); });
    // The waiting send is repeated until a result of 9 comes back.
    ASSERT_TRUE(WaitFor([&] {
        return program.OnLoop([&](TWinMSG& l) { return l.SendCommand(window, 5, 4, true); }) == 9;
    }));
    answering.join();
}

TEST_F(LinkFixture, APeerThatStopsReadingIsDroppedWhileTheOthersGoOn) {
    ScriptedProgram program(Options());
    auto stuck = Connect(program, "Stuck");
    auto reader = Connect(program, "Reader");
    ASSERT_EQ(stuck->Join(), 0);
    ASSERT_EQ(reader->Join(), 0);
    ASSERT_TRUE(WaitFor([&] { return program.Peers().size() == 2; }));
    // Blocks of 1 MiB with a fixed byte pattern.
    const std::vector<uint8_t> block(1024 * 1024, 0x55);
    // Four blocks more than the byte limit queued for one peer, e.g. a limit of 8 MiB gives 8 + 4
    // = 12 blocks, so the stuck peer's queue must overflow.
    const auto blocks = TLinkListener::kMaxQueuedBytes / block.size() + 4;
    for (size_t i = 0; i < blocks; ++i) {
        program.OnLoop([&](TWinMSG& l) {
            // The same broadcast goes to both peers; only the stuck one lets its queue grow.
            l.BroadcastData(0, 0, block.data(), block.size());
            return 0;
        });
        // The reader keeps up and gets every block.
        const auto arrival = reader->NextArrival(5000);
        // Reading each block right after it is sent keeps the reader's queue empty while the stuck
        // peer's grows.
        ASSERT_TRUE(arrival.has_value());
        ASSERT_EQ(arrival->Bytes.size(), block.size());
    }
    // The program logs "stopped reading" for the peer whose queue overflowed.
    EXPECT_TRUE(program.Logged("stopped reading"));
    // The stuck peer is dropped, while the reader stays in the list.
    ASSERT_TRUE(WaitFor([&] { return program.Peers().size() == 1; }));
    EXPECT_EQ(program.Peers()[0].ClassName, "Reader");
}

// Frames that close the connection of the peer that sent them.
struct HostileFrame {
    // Named so SCOPED_TRACE tells which frame failed.
    const char* name;
    std::vector<uint8_t> bytes;
};

// A 20-byte frame header: the length as 4 little-endian bytes, the kind at byte 4, the rest zero.
// The length counts the 16 header bytes after it plus the payload, so 16 means an empty payload
// and 16 + kMaxPayload + 1 is one byte over.
std::vector<uint8_t> Header(uint32_t length, uint8_t kind) {
    return {static_cast<uint8_t>(length),
            static_cast<uint8_t>(length >> 8),
            static_cast<uint8_t>(length >> 16),
            static_cast<uint8_t>(length >> 24),
            kind,
            0,
            0,
            0,
            0,
            0,
            0,
            0,
            0,
            0,
            0,
            0,
            0,
            0,
            0,
            0};
}

TEST_F(LinkFixture, AMalformedOrOversizedFrameClosesOnlyThatPeerWithALogLine) {
    // A length of 3 is below the 16 the header itself needs; kind 9 is unknown; kind 1 is the
    // greeting, which only the program may send.
    const std::vector<HostileFrame> frames = {
        {"length below the header", Header(3, 3)},
        {"unknown kind", Header(16, 9)},
        {"a greeting from a peer", Header(16, 1)},
        // Only the header is sent: the bound is checked before any payload is read.
        {"payload above 16 MiB", Header(16 + kMaxPayload + 1, 4)},
    };
    // The "Good" peer joins first so the test can show hostile frames leave it untouched.
    ScriptedProgram program(Options());
    auto good = Connect(program, "Good");
    ASSERT_EQ(good->Join(), 0);
    ASSERT_TRUE(WaitFor([&] { return program.Peers().size() == 1; }));
    for (const auto& frame : frames) {
        SCOPED_TRACE(frame.name);
        const size_t logsBefore = program.Logs().size();
        // A regular client that stays connected alongside the hostile socket and must keep
        // working.
        TLinkClient hostile;
        ASSERT_EQ(hostile.Connect(program.SocketPath()), 0);
        // The hostile frame goes through a raw socket, since TLinkClient only sends well-formed
        // frames.
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, program.SocketPath().c_str());
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        const timeval patience{10, 0};  // a program that keeps the connection fails the test
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of SIGPIPE.
        ASSERT_EQ(send(fd, frame.bytes.data(), frame.bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(frame.bytes.size()));
        // The program closes it: after the greeting the stream ends.
        std::vector<uint8_t> drained(4096);
        // The greeting arrives first and is drained; recv returning 0 means the program closed the
        // connection, while -1 means the 10 s timeout ran out with the connection still open.
        ssize_t got = 0;
        do {
            got = recv(fd, drained.data(), drained.size(), 0);
        } while (got > 0);
        EXPECT_EQ(got, 0);
        close(fd);
        // The log line may come after the close, so the test waits for a new one.
        ASSERT_TRUE(WaitFor([&] { return program.Logs().size() > logsBefore; }));
        // The first new line must name the reason: "larger than" for the oversized frame,
        // "malformed" for the others.
        const std::string line = program.Logs()[logsBefore];
        EXPECT_NE(line.find(std::string(frame.name) == "payload above 16 MiB" ? "larger than"
                                                                              : "malformed"),
                  std::string::npos)
            << line;
        // The other peers never notice.
        EXPECT_EQ(good->SendCommand(LINK_CONTROL, LINK_PROBE, true), 7);
        // The hostile peer's earlier regular connection is a different connection and also keeps
        // working.
        EXPECT_EQ(hostile.SendCommand(LINK_CONTROL, LINK_PROBE, true), 7);
    }
    // Only the joined "Good" peer is listed; the hostile connections never joined.
    EXPECT_EQ(program.Peers().size(), 1u);
}

TEST_F(LinkFixture, APeerOfAnotherUserIsRefused) {
    // Only root can switch to another user id in the child.
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to connect as another user";
    }
    ScriptedProgram program(Options());
    // Open the way through the file system, so only the credentials check is left.
    ASSERT_EQ(chmod(temp.Root().c_str(), 0755), 0);
    // The temporary root, the folder and the socket are opened up so the child can reach the
    // socket; only the credentials check remains to refuse it.
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    ASSERT_EQ(chmod(program.SocketPath().c_str(), 0666), 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, program.SocketPath().c_str());
    // The child of a threaded process sticks to plain system calls.
    const pid_t child = fork();
    // In a threaded process the child may only make plain system calls until it exits, so it
    // reports by exit code: 3 for failing to switch user, 2 for failing to connect, 1 for a
    // received byte, 0 when the stream ends first.
    if (child == 0) {
        // The group is dropped before the user, since after setuid the child could no longer
        // change its group.
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(3);
        }
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            _exit(2);
        }
        // Refused: the connection ends before any greeting.
        char byte = 0;
        // recv returns 0 at end of stream and -1 on error; both count as refused.
        _exit(recv(fd, &byte, 1, 0) > 0 ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Exit code 0 means the program closed the connection without a greeting.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The refusal is logged with the peer's user id.
    EXPECT_TRUE(WaitFor([&] { return program.Logged("refused a connection from user id 65534"); }));
}

}  // namespace
}  // namespace brivanta::link
