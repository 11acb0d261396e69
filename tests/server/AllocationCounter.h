#pragma once

#include <cstdint>

namespace brivanta::test {

// The allocations made so far through the global operator new, on any
// thread, in a test program that links AllocationCounter.cpp.
uint64_t AllocationCount();

}  // namespace brivanta::test
