/*
 * Tests that TBufferSignal's Wait reports whether a Raise arrived within its bound, in
 * milliseconds as the tests use it.
 */
#include "audio/BufferSignal.h"

#include <gtest/gtest.h>

#include <thread>

namespace brivanta::audio {
namespace {

TEST(BufferSignalTest, RaisesWhileNobodyWaitsCountAsOne) {
    TBufferSignal signal;
    EXPECT_FALSE(signal.Wait(0));
    EXPECT_FALSE(signal.Wait(2));  // the bound ends the wait
    // Three raises before any Wait satisfy exactly one wait.
    signal.Raise();
    signal.Raise();
    signal.Raise();
    EXPECT_TRUE(signal.Wait(0));
    EXPECT_FALSE(signal.Wait(0));
}

TEST(BufferSignalTest, ARaiseOnAnotherThreadEndsALongWait) {
    TBufferSignal signal;
    std::thread raiser([&] { signal.Raise(); });
    EXPECT_TRUE(signal.Wait(600000));
    raiser.join();
}

}  // namespace
}  // namespace brivanta::audio
