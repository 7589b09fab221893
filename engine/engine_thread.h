// Marks the engine's own threads, so that a request to destroy the engine
// from one of them can be recognised (KoTU::IsOwnThread).
#pragma once

namespace kotu_native {

class KoTU;

// The engine whose worker or decay thread is the calling thread, if any: a
// caller inside a host callback must not wait for an engine's shutdown.
const KoTU* CurrentEngineThreadOwner();

// Marks the calling thread as one of `engine`'s for the guard's lifetime.
// Made first thing on the server, discovery and decay threads.
class EngineThreadMark {
 public:
  explicit EngineThreadMark(const KoTU* engine);
  ~EngineThreadMark();
  EngineThreadMark(const EngineThreadMark&) = delete;
  EngineThreadMark& operator=(const EngineThreadMark&) = delete;

 private:
  const KoTU* previous_;
};

}  // namespace kotu_native
