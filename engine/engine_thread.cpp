// Which engine, if any, the calling thread belongs to.
#include "engine/engine_thread.h"

#include "engine/kotu_native.h"

namespace kotu_native {

namespace {
// Kept per thread, so it needs no lock; null on a thread that no mark covers.
thread_local const KoTU* tls_engine_thread_owner = nullptr;
}

const KoTU* CurrentEngineThreadOwner() { return tls_engine_thread_owner; }

EngineThreadMark::EngineThreadMark(const KoTU* engine)
    : previous_(tls_engine_thread_owner), console_(engine != nullptr ? engine->Console() : nullptr) {
  tls_engine_thread_owner = engine;
}
// Marks nest: when an inner one for engine B ends, the thread counts as outer engine A's again.
EngineThreadMark::~EngineThreadMark() { tls_engine_thread_owner = previous_; }

bool KoTU::IsOwnThread() const { return tls_engine_thread_owner == this; }

}  // namespace kotu_native
