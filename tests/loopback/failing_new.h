// The test program's own operator new and delete, which fail on demand.
//
// Replacing them in the program replaces them for libkotu.so too, which
// takes operator new from the C++ runtime's shared library: the dynamic
// linker binds the library's calls to the program's definitions. (Windows
// has no such interposition; these tests are built on Linux only.)
#pragma once

#include <cstddef>

namespace kotu::testing {

// Makes the `nth` allocation (counting from 1) that the calling thread asks
// for from now on fail, as memory running out: operator new throws
// std::bad_alloc, its nothrow form returns null. Allocations on other
// threads are not counted and do not fail.
void FailAllocationOnThisThread(long nth);

// What the calling thread asked for since FailAllocationOnThisThread, which
// it ends: later allocations succeed again.
struct Allocations {
  long asked = 0;       // allocations asked for, the failed one included
  bool failed = false;  // whether the chosen one came and failed
};
Allocations StopFailingAllocations();

// Blocks allocated through operator new and not yet deleted, on all threads.
long LiveBlocks();

}  // namespace kotu::testing
