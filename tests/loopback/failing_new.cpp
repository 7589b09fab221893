// See failing_new.h. Every form of operator new and delete is replaced, so
// that no allocation of the program or of the library bypasses the count
// (the sanitizers' runtimes, for one, define each form of their own).
#include "tests/loopback/failing_new.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace kotu::testing {
namespace {

// Constant initial values matter here: operator new may run before any constructor of a static
// object, and these need no code of their own to be ready. The first three are per thread, so
// arming one thread leaves the others alone and needs no lock.
thread_local long tls_countdown = 0;  // 0: not failing
thread_local long tls_asked = 0;
thread_local bool tls_failed = false;
std::atomic<long> live_blocks{0};

// Whether this allocation is the one chosen to fail.
bool FailsNow() {
  // Armed with 3, the countdown goes 2, 1, 0 and the third call fails. Zero is also the disarmed
  // state, so one arming gives at most one failure, and calls after it succeed uncounted.
  if (tls_countdown == 0) return false;
  ++tls_asked;
  if (--tls_countdown != 0) return false;
  tls_failed = true;
  return true;
}

void* Allocate(std::size_t size, std::size_t alignment) noexcept {
  if (FailsNow()) return nullptr;
  // malloc(0) may return null, which AllocateOrThrow would take for memory running out.
  if (size == 0) size = 1;
  void* block = nullptr;
  if (alignment <= alignof(std::max_align_t)) {
    block = std::malloc(size);
  } else {
    // aligned_alloc wants a size that is a multiple of the alignment, so 100 bytes at 64 become
    // 128.
    block = std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  }
  // Failed requests leave the count alone, since no Release will follow them. Relaxed order is
  // enough for a bare tally.
  if (block != nullptr) live_blocks.fetch_add(1, std::memory_order_relaxed);
  return block;
}

void* AllocateOrThrow(std::size_t size, std::size_t alignment) {
  void* block = Allocate(size, alignment);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void Release(void* block) noexcept {
  // Deleting null is legal and must not lower the count.
  if (block == nullptr) return;
  live_blocks.fetch_sub(1, std::memory_order_relaxed);
  // free takes blocks from malloc and aligned_alloc alike, so every form of delete can end here
  // and ignore its size and alignment.
  std::free(block);
}

}  // namespace

void FailAllocationOnThisThread(long nth) {
  tls_countdown = nth;
  tls_asked = 0;
  tls_failed = false;
}

Allocations StopFailingAllocations() {
  // If the nth allocation never came, this disarms the leftover countdown, and `failed` stays
  // false with `asked` holding the full number.
  tls_countdown = 0;
  return Allocations{tls_asked, tls_failed};
}

long LiveBlocks() { return live_blocks.load(); }

}  // namespace kotu::testing

using kotu::testing::Allocate;
using kotu::testing::AllocateOrThrow;
using kotu::testing::Release;
constexpr std::size_t kPlain = alignof(std::max_align_t);

void* operator new(std::size_t size) { return AllocateOrThrow(size, kPlain); }
void* operator new[](std::size_t size) { return AllocateOrThrow(size, kPlain); }
// The nothrow forms bypass AllocateOrThrow, because an exception leaving a noexcept function ends
// the program.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size, kPlain); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size, kPlain); }
void* operator new(std::size_t size, std::align_val_t a) { return AllocateOrThrow(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) {
  return AllocateOrThrow(size, static_cast<std::size_t>(a));
}
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(size, static_cast<std::size_t>(a));
}

void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { Release(p); }
