// The library's thread start and decay sleep replaced by a test's own, for a
// scope (engine/thread_start.h). Create it before the engine and let it go
// after the engine is gone.
#pragma once

#include "engine/thread_start.h"

namespace kotu::testing {

class ThreadHooksInPlace {
 public:
  explicit ThreadHooksInPlace(const kotu_native::ThreadHooks& hooks) { kotu_native::SetThreadHooks(hooks); }
  ~ThreadHooksInPlace() { kotu_native::SetThreadHooks({}); }
  ThreadHooksInPlace(const ThreadHooksInPlace&) = delete;
  ThreadHooksInPlace& operator=(const ThreadHooksInPlace&) = delete;
};

}  // namespace kotu::testing
