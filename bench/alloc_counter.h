// Counts the C++ heap allocations of the whole process (operator new is
// replaced in alloc_counter.cpp), to tell whether relaying a datagram
// allocates.
#pragma once

#include <cstdint>

namespace kotu::bench {
std::uint64_t Allocations();
}
