/*
 * Tests the table behind the connections view: ConnectionRows turns client slots into text rows,
 * and ConnectionTimeText formats a millisecond time. Unused default slots give no row, and rows
 * come newest first. A negative time is shown as a countdown in minutes and seconds, while a
 * positive one uses hours, minutes and seconds with a day count when needed.
 */
#include "server/engine/ConnectionsView.h"

#include <gtest/gtest.h>

namespace brivanta::server {
namespace {

TEST(ConnectionsView, RowsForUsedSlotsLatestFirst) {
    const int64_t now = 100'000'000;
    std::vector<TClientSlot> slots(4);
    // Connected 26 h ago, this slot shows "1 02:00:00": one day and two hours; its 2500 in the
    // sixth field shows as " 2.5".
    slots[0] = {ssOnline, {10, 0, 0, 1}, 5000, now - 26 * 3600 * 1000LL, 0, 2500, 0};
    // 65 400 ms ahead of now is shown as "-01:05", with the 400 ms dropped.
    slots[2] = {ssOffline, {10, 0, 0, 2}, 5001, now - 1000, now + 65'400, 1000, 7};
    slots[3] = {ssBanned, {10, 0, 0, 3}, 5002, now - 500, now + 2000, 0, 0};
    const auto rows = ConnectionRows(slots, now);
    EXPECT_EQ(rows, (std::vector<TConnectionRow>{
                        {"10.0.0.3", "Banned", " 0.0", "-00:02"},
                        {"10.0.0.2", "Offline", " 1.0", "-01:05"},
                        {"10.0.0.1", "Online", " 2.5", "1 02:00:00"},
                    }));
    // Default-constructed slots are all unused and give an empty table.
    EXPECT_TRUE(ConnectionRows(std::vector<TClientSlot>(3), now).empty());
}

TEST(ConnectionsView, TimeTexts) {
    EXPECT_EQ(ConnectionTimeText(0), "00:00:00");
    // 59 999 ms truncates to 59 s; nothing is rounded up.
    EXPECT_EQ(ConnectionTimeText(59'999), "00:00:59");
    EXPECT_EQ(ConnectionTimeText(-65'000), "-01:05");
    // 3 700 000 ms is 61 min 40 s; the countdown never rolls minutes into hours.
    EXPECT_EQ(ConnectionTimeText(-3'700'000), "-61:40");  // all whole minutes
}

}  // namespace
}  // namespace brivanta::server
