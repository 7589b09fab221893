// Marks the engine's own threads, so that a request to destroy the engine
// from one of them can be recognised.
#pragma once

namespace kotu_native {

class KoTU;

// The engine whose worker or decay thread is the calling thread, if any.
const KoTU* CurrentEngineThreadOwner();

// Marks the calling thread as one of `engine`'s for the guard's lifetime.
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
