// Counts the C++ heap allocations of each thread: operator new is replaced
// for the unit test program (thread_allocations.cpp).
#pragma once

#include <cstdint>

namespace kotu::testing {
// Allocations made by the calling thread so far.
std::uint64_t ThreadAllocations();
}  // namespace kotu::testing
