// Marks the engine's own threads, so that a request to destroy the engine
// from one of them can be recognised (KoTU::IsOwnThread).
#pragma once

#include "engine/console.h"

namespace kotu_native {

class KoTU;

// The engine whose worker or decay thread is the calling thread, if any: a
// caller inside a host callback must not wait for an engine's shutdown.
const KoTU* CurrentEngineThreadOwner();

// Marks the calling thread as one of `engine`'s for the guard's lifetime.
// Made first thing on the server, discovery and decay threads. Also sends
// the thread's printed lines to the engine's console.
class EngineThreadMark {
 public:
  explicit EngineThreadMark(const KoTU* engine);
  ~EngineThreadMark();
  EngineThreadMark(const EngineThreadMark&) = delete;
  EngineThreadMark& operator=(const EngineThreadMark&) = delete;

 private:
  const KoTU* previous_;
  ConsoleScope console_;  // the thread's lines go to the engine's console
};

}  // namespace kotu_native
