#pragma once

#include <chrono>
#include <functional>

namespace brivanta::server {

// The write rounds a reader sees: reads `count` blocks with readOne (false:
// the block did not come), and counts the arrivals more than 50 ms after the
// one before. A reader late on a loaded machine merges rounds, never splits one.
inline int CountWriteRounds(int count, const std::function<bool()>& readOne) {
    int rounds = 0;
    auto last = std::chrono::steady_clock::now();
    for (int i = 0; i < count && readOne(); ++i) {
        const auto now = std::chrono::steady_clock::now();
        if (i == 0 || now - last > std::chrono::milliseconds(50)) {
            ++rounds;
        }
        last = now;
    }
    return rounds;
}

}  // namespace brivanta::server
