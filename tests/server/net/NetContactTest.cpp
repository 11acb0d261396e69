/*
 * Exercises the stream queue and the listener registry against a virtual clock. It covers sequence
 * numbering and the queue's bound, a blocking wait for a block, refusal bytes and their expiry,
 * and how slots are taken, held for lost listeners and reclaimed. It also covers the texts for
 * addresses and login log lines. The fixture builds a four-slot registry on a clock starting at
 * 5000 ms. Advance moves the clock and calls UpdateNow together, so the registry sees the new time
 * before Sweep, RefusalFor or TakeSlot.
 */
#include "server/net/ListenerRegistry.h"
#include "server/stream/StreamQueue.h"

#include <gtest/gtest.h>

#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace brivanta::server {
namespace {

constexpr common::TNetAddress kA{10, 0, 0, 1};
constexpr common::TNetAddress kB{10, 0, 0, 2};

// Builds a slot with only address, port and buffer length set. For an Offline listener the buffer
// length acts as its hold in ms; 0 means no hold.
TClientSlot Record(const common::TNetAddress& address, uint16_t port, uint16_t buffer = 0) {
    TClientSlot record;
    record.address = address;
    record.port = port;
    record.bufferLength = buffer;
    return record;
}

struct NetContactTest : ::testing::Test {
    common::TVirtualClock clock{5000};
    TStreamQueue queue;
    TListenerRegistry registry{clock};

    NetContactTest() { registry.SetSlotCount(4); }

    void Advance(int64_t ms) {
        clock.Advance(ms);
        registry.UpdateNow();
    }
};

// 65534 appends use numbers 1 to 65534. The next wraps to 0 instead of giving out 0xFFFF, and
// counting then goes on at 1.
TEST_F(NetContactTest, SequenceNumbersStartAtOneAndSkip0xFFFF) {
    const uint8_t byte = 1;
    queue.Append(&byte, 1, protocol::btMusic);
    EXPECT_EQ(queue.LastSeq(), 1);
    for (int i = 1; i < 65534; ++i) {
        queue.Append(&byte, 1, protocol::btMusic);
    }
    EXPECT_EQ(queue.LastSeq(), 65534);
    queue.Append(&byte, 1, 7);
    EXPECT_EQ(queue.LastSeq(), 0);
    queue.Append(&byte, 1, protocol::btMusic);
    EXPECT_EQ(queue.LastSeq(), 1);
    // However many blocks are appended, the queue keeps at most kMaxBlocks.
    EXPECT_EQ(queue.Size(), TStreamQueue::kMaxBlocks);
}

// An empty block still makes room by dropping the oldest, but it takes no number: LastSeq stays at
// kMaxBlocks.
TEST_F(NetContactTest, EmptyBlockOnAFullQueueDropsTheOldestAndQueuesNothing) {
    const uint8_t byte = 1;
    for (size_t i = 0; i < TStreamQueue::kMaxBlocks; ++i) {
        queue.Append(&byte, 1, protocol::btMusic);
    }
    queue.Append(nullptr, 0, protocol::btMusic);
    EXPECT_EQ(queue.Size(), TStreamQueue::kMaxBlocks - 1);
    EXPECT_EQ(queue.LastSeq(), TStreamQueue::kMaxBlocks);
    queue.Clear();
    EXPECT_EQ(queue.Size(), 0u);
    queue.Append(&byte, 1, protocol::btMusic);
    // Clear empties the queue but keeps the counter, so the next block is numbered kMaxBlocks + 1.
    EXPECT_EQ(queue.LastSeq(), TStreamQueue::kMaxBlocks + 1);  // never reset
}

// A reader on its own thread waits for the next number: an append on another
// thread wakes it, a number already appended (even one dropped since) does
// not wait, and a stop request ends the wait without a block.
TEST_F(NetContactTest, WaitForBlockWakesOnAppendAndOnStop) {
    const uint8_t byte = 1;
    std::stop_source never;
    // With a wait of 0 and block 1 not yet appended, the call returns false at once.
    EXPECT_FALSE(queue.WaitForBlock(1, 0, never.get_token()));
    std::jthread appender([&] { queue.Append(&byte, 1, protocol::btMusic); });
    EXPECT_TRUE(queue.WaitForBlock(1, 60000, never.get_token()));
    appender.join();
    queue.Clear();
    // Block 1 was appended before Clear, so the wait returns true without blocking, although the
    // block is gone.
    EXPECT_TRUE(queue.WaitForBlock(1, 60000, never.get_token()));

    std::stop_source stop;
    std::jthread stopper([&] { stop.request_stop(); });
    // Whether the stop comes before or during the wait, the result is false.
    EXPECT_FALSE(queue.WaitForBlock(2, 60000, stop.get_token()));
}

// The byte is the whole tenths left plus one, capped at 255. For example, 20 tenths with 1950 ms
// gone leaves 0.5 tenths, which is 0, plus one gives 1. Likewise 5 tenths after 10 ms gives 4 + 1.
// At 2000 and 2040 ms the refusal is over but, with no Sweep, still answers 1.
TEST_F(NetContactTest, RefusalByteCountsTheTenthsLeftPlusOne) {
    struct Case {
        int tenths;
        int64_t elapsedMs;
        uint8_t expected;
    };
    const std::vector<Case> cases = {
        {20, 0, 21},   {254, 0, 255}, {300, 0, 255}, {20, 1950, 1},
        {20, 2000, 1}, {20, 2040, 1}, {5, 10, 5},
    };
    for (const auto& c : cases) {
        // A fresh registry per case keeps refusals apart. The shared clock keeps moving, but each
        // refusal starts from the now read just before it.
        TListenerRegistry fresh(clock);
        fresh.SetSlotCount(2);
        fresh.UpdateNow();
        fresh.Refuse(Record(kA, 1), c.tenths);
        clock.Advance(c.elapsedMs);
        fresh.UpdateNow();
        EXPECT_EQ(fresh.RefusalFor(kA), c.expected) << c.tenths << " " << c.elapsedMs;
        EXPECT_EQ(fresh.RefusalFor(kB), 0);
    }
}

// Slot 1 is held 2000 ms and the refusal lasts 20 tenths, which is also 2000 ms. At exactly 2000
// ms both survive the sweep; 40 ms later both are cleared. Slot 0 was never lost, so it is kept.
TEST_F(NetContactTest, SweepClearsOnTheFirstTickAfterTheHold) {
    registry.Refuse(Record(kA, 1), 20);
    registry.TakeSlot(Record(kB, 2, 3000));
    registry.TakeSlot(Record(common::TNetAddress{10, 0, 0, 3}, 3, 2000));
    registry.SetPeerOffline(common::TNetAddress{10, 0, 0, 3}, 3, true);
    Advance(2000);
    registry.Sweep();
    ASSERT_EQ(registry.Bans().size(), 1u);  // equal is not past
    EXPECT_EQ(registry.Slots()[1].state, ssOffline);
    Advance(40);
    registry.Sweep();
    EXPECT_TRUE(registry.Bans().empty());
    EXPECT_EQ(registry.Slots()[1], TClientSlot{});
    EXPECT_EQ(registry.Slots()[0].state, ssOnline);  // no hold: never swept
}

// TakeSlot fills the lowest free index.
TEST_F(NetContactTest, SlotsAreTakenFromIndexZeroAndBesideAReadingListener) {
    EXPECT_EQ(registry.TakeSlot(Record(kA, 100)), protocol::lrAdmitted);
    EXPECT_EQ(registry.TakeSlot(Record(kB, 200)), protocol::lrAdmitted);
    EXPECT_EQ(registry.Slots()[0].address, kA);
    EXPECT_EQ(registry.Slots()[1].address, kB);

    // A second login from kB takes a place beside kB's listener while that
    // one reads, and takes its place over once it stopped.
    const auto reading = [](uint16_t) { return false; };
    // Asked about a listener's port, this predicate reports whether that listener stopped. A
    // stopped one of the same address gives its slot to the new login, and its port comes back
    // through takenOver.
    const auto stopped = [](uint16_t port) { return port == 201; };
    std::optional<uint16_t> takenOver;
    EXPECT_EQ(registry.TakeSlot(Record(kB, 201), reading, &takenOver), protocol::lrAdmitted);
    EXPECT_EQ(registry.Slots()[2].port, 201);
    EXPECT_FALSE(takenOver);
    EXPECT_EQ(registry.TakeSlot(Record(kB, 202), stopped, &takenOver), protocol::lrAdmitted);
    EXPECT_EQ(registry.Slots()[1].port, 200);
    EXPECT_EQ(registry.Slots()[2].port, 202);
    EXPECT_EQ(takenOver, 201);
    registry.ClearSlot(2);

    // Both remaining slots are held, so a new address gets lrNoSlot.
    registry.SetSlotCount(2);
    EXPECT_EQ(registry.TakeSlot(Record(common::TNetAddress{1, 1, 1, 1}, 1)), protocol::lrNoSlot);
}

// Refusals are kept apart from the table: a refused address leaves the slot
// of an admitted listener of that address alone, and a flood of refusals
// leaves every place free for listeners.
TEST_F(NetContactTest, RefusalsNeverTakeAPlaceInTheTable) {
    // kA's admitted listener keeps its slot while the address is refused, and RefusalFor still
    // reports the refusal.
    ASSERT_EQ(registry.TakeSlot(Record(kA, 100)), protocol::lrAdmitted);
    registry.Refuse(Record(kA, 101), 20);
    EXPECT_EQ(registry.Slots()[0].state, ssOnline);
    EXPECT_EQ(registry.Slots()[0].port, 100);
    EXPECT_EQ(registry.RefusalFor(kA), 21);

    for (int i = 0; i < 100; ++i) {
        registry.Refuse(Record(common::TNetAddress{10, 1, 0, static_cast<uint8_t>(i)}, 1), 20);
    }
    // 101 refusals are kept, yet all three free slots still admit new addresses.
    EXPECT_EQ(registry.Bans().size(), 101u);
    for (uint8_t i = 0; i < 3; ++i) {
        EXPECT_EQ(registry.TakeSlot(Record(common::TNetAddress{10, 2, 0, i}, 1)),
                  protocol::lrAdmitted);
    }
    // The refused connection is still known (no "foreign client" line).
    EXPECT_TRUE(registry.SetPeerOffline(common::TNetAddress{10, 1, 0, 7}, 1, true));
    // Only the refused address and port pair is known; another port of that address is not.
    EXPECT_FALSE(registry.SetPeerOffline(common::TNetAddress{10, 1, 0, 7}, 2, true));
}

// The list of refusals is bounded: when it is full, the refusal that ends
// first gives way to a new one.
TEST(BanListTest, AFullListDropsTheRefusalThatEndsFirst) {
    TBanList bans;
    const auto address = [](size_t i) {
        return common::TNetAddress{10, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                                   static_cast<uint8_t>(i)};
    };
    // Address 5 gets a refusal of 1 tenth, so it ends first and is the one dropped when the full
    // list takes one more.
    for (size_t i = 0; i < TBanList::kMaxBans; ++i) {
        bans.Refuse(Record(address(i), 1), i == 5 ? 1 : 100, 0);
    }
    bans.Refuse(Record(address(TBanList::kMaxBans), 1), 100, 0);
    EXPECT_EQ(bans.Size(), TBanList::kMaxBans);
    EXPECT_EQ(bans.RefusalFor(address(5), 0), 0);
    EXPECT_EQ(bans.RefusalFor(address(TBanList::kMaxBans), 0), 101);
    // Refusing a known address replaces its entry instead of adding one, so the size stays at
    // kMaxBans.
    bans.Refuse(Record(address(6), 1), 3, 0);  // a new refusal of a known address replaces it
    EXPECT_EQ(bans.Size(), TBanList::kMaxBans);
    EXPECT_EQ(bans.RefusalFor(address(6), 0), 4);
}

// In a table without a free slot, a login takes the place held longest for a
// lost listener; Online listeners are never displaced.
TEST_F(NetContactTest, AFullTableOfHoldsGivesThePlaceHeldLongestToANewListener) {
    // Each entry gives address, port and buffer. c is lost at 0 ms, kB at 500 and kA at 1000, and
    // no Sweep runs. Newcomers therefore take slot 2 (lost 1000 ms ago), then slot 1 (500 ms),
    // then slot 0. d stays Online throughout.
    const common::TNetAddress c{10, 0, 0, 3};
    const common::TNetAddress d{10, 0, 0, 4};
    registry.TakeSlot(Record(kA, 1, 65535));
    registry.TakeSlot(Record(kB, 2, 1000));
    registry.TakeSlot(Record(c, 3, 65535));
    registry.TakeSlot(Record(d, 4, 65535));
    registry.SetPeerOffline(c, 3, true);  // lost first, though held shorter than kA below
    Advance(500);
    registry.SetPeerOffline(kB, 2, true);
    Advance(500);
    registry.SetPeerOffline(kA, 1, true);

    const common::TNetAddress newcomer{10, 0, 9, 1};
    EXPECT_EQ(registry.TakeSlot(Record(newcomer, 9)), protocol::lrAdmitted);
    EXPECT_EQ(registry.Slots()[2].address, newcomer);
    EXPECT_EQ(registry.TakeSlot(Record(common::TNetAddress{10, 0, 9, 2}, 9)), protocol::lrAdmitted);
    EXPECT_EQ(registry.Slots()[1].address, (common::TNetAddress{10, 0, 9, 2}));
    EXPECT_EQ(registry.TakeSlot(Record(common::TNetAddress{10, 0, 9, 3}, 9)), protocol::lrAdmitted);
    EXPECT_EQ(registry.Slots()[0].address, (common::TNetAddress{10, 0, 9, 3}));
    // Every slot Online now: the table is full.
    EXPECT_EQ(registry.TakeSlot(Record(common::TNetAddress{10, 0, 9, 4}, 9)), protocol::lrNoSlot);
}

// Shrinking to 2 drops slots 2 and 3 with their listeners. Growing back adds default slots, while
// slot 1 keeps its Online listener.
TEST_F(NetContactTest, ShrinkingTheTableDropsTheSlotsAboveAndGrowingAddsFreeOnes) {
    for (uint8_t i = 0; i < 4; ++i) {
        registry.TakeSlot(Record(common::TNetAddress{10, 0, 1, i}, 1));
    }
    registry.SetSlotCount(2);
    EXPECT_EQ(registry.SlotCount(), 2);
    registry.SetSlotCount(4);
    const auto slots = registry.Slots();
    EXPECT_EQ(slots[1].state, ssOnline);
    EXPECT_EQ(slots[2], TClientSlot{});
    EXPECT_EQ(slots[3], TClientSlot{});
    // ClearSlot resets the slot to a default TClientSlot.
    registry.ClearSlot(1);
    EXPECT_EQ(registry.Slots()[1], TClientSlot{});
}

TEST(NetContactTextTest, AddressTextsAndParsing) {
    EXPECT_EQ(TListenerRegistry::AddressText({192, 168, 0, 17}), "192.168.0.17");
    EXPECT_EQ(TListenerRegistry::AddressPortText({127, 0, 0, 1}, 65535), "127.0.0.1:65535");
    EXPECT_EQ(TListenerRegistry::ParseAddress("192.168.0.17"),
              (common::TNetAddress{192, 168, 0, 17}));
    // A part that is not a number from 0 to 255 becomes 0, and missing trailing parts are 0, as
    // "1.2" shows.
    EXPECT_EQ(TListenerRegistry::ParseAddress("300.x.-1.4"), (common::TNetAddress{0, 0, 0, 4}));
    EXPECT_EQ(TListenerRegistry::ParseAddress(""), (common::TNetAddress{0, 0, 0, 0}));
    EXPECT_EQ(TListenerRegistry::ParseAddress("1.2"), (common::TNetAddress{1, 2, 0, 0}));
}

// Each login result code maps to its log text with the address filled in. Code 255 maps to an
// empty line.
TEST(NetContactTextTest, LoginLogLines) {
    const std::vector<std::pair<uint8_t, std::string>> lines = {
        {0, "Stream open for 1.2.3.4"},
        {1, "Error send info to 1.2.3.4"},
        {2, "No Brivanta on 1.2.3.4"},
        {3, "No flag client received"},
        {5, "Invalid version on 1.2.3.4"},
        {6, "Invalid password send from 1.2.3.4"},
        {7, "Error start codec on 1.2.3.4"},
        {8, "Error read start data from 1.2.3.4"},
        {10, "Error agreement stream on 1.2.3.4"},
        {254, "Error read password from 1.2.3.4"},
        {255, ""},
    };
    for (const auto& [code, line] : lines) {
        EXPECT_EQ(TListenerRegistry::LoginLogLine(code, false, "1.2.3.4"), line) << int(code);
    }
    // With the restore flag, the admitted code reads as a restored connection instead.
    EXPECT_EQ(TListenerRegistry::LoginLogLine(0, true, "1.2.3.4"), "Restore connect 1.2.3.4");
}

}  // namespace
}  // namespace brivanta::server
