#include "engine/fan_out_crew.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "engine/realtime.h"
#include "engine/thread_start.h"

namespace kotu_native {

namespace {

// How long a thread of the crew keeps looking at its word before it blocks
// on it: about the time the server thread takes to come back with the
// next datagram of a room that keeps it busy, far below one datagram's
// fan-out there.
constexpr std::chrono::microseconds kLookBeforeBlocking{40};

inline void Relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Waits until `word` differs from `old` (looking for kLookBeforeBlocking,
// then blocking) and returns what it holds then. The load acquires.
std::uint32_t AwaitChange(const std::atomic<std::uint32_t>& word, std::uint32_t old) {
  std::uint32_t now = word.load(std::memory_order_acquire);
  if (now != old) return now;
  const auto until = std::chrono::steady_clock::now() + kLookBeforeBlocking;
  for (unsigned i = 1;; ++i) {
    Relax();
    now = word.load(std::memory_order_acquire);
    if (now != old) return now;
    if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
  }
  for (;;) {
    word.wait(old, std::memory_order_acquire);
    now = word.load(std::memory_order_acquire);
    if (now != old) return now;
  }
}

}  // namespace

FanOutCrew::FanOutCrew(kotu::net::UdpSocket& socket) : socket_(socket) {
  slots_.reserve(kMostHelpers);
  kotu::MutexLock hold(threads_lock_);
  threads_.reserve(kMostHelpers);
}

FanOutCrew::~FanOutCrew() { Stop(); }

std::size_t FanOutCrew::HelpersFor(std::size_t copies) {
#if defined(__linux__)
  static const std::size_t cpus = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t slices = copies / kSlice;
  if (slices < 2) return 0;
  return std::min({slices - 1, kMostHelpers, cpus - 1});
#else
  // Elsewhere the server thread sends every copy itself.
  (void)copies;
  return 0;
#endif
}

std::size_t FanOutCrew::Grow(std::size_t helpers) {
  helpers = std::min(helpers, kMostHelpers);
  while (slots_.size() < helpers) {
    auto slot = std::make_unique<Slot>();
    Slot* mine = slot.get();
    kotu::MutexLock hold(threads_lock_);
    try {
      threads_.push_back(StartThread(ThreadRole::kFanOut, [this, mine] { Run(*mine); }));
    } catch (const std::exception&) {
      break;  // the fan-out goes on with the helpers it has
    }
    if (fifo_priority_ > 0) {
      std::string ignored;
      RequestFifoScheduling(threads_.back(), fifo_priority_, ignored);
    }
    slots_.push_back(std::move(slot));
  }
  return slots_.size();
}

std::size_t FanOutCrew::SendToEach(const void* data, std::size_t length, const kotu::net::Address6* const* to,
                                   std::size_t count) {
  const std::size_t helpers = std::min(slots_.size(), HelpersFor(count));
  if (helpers == 0) return socket_.SendToEach(data, length, to, count);
  shared_.store(shared_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  const std::size_t parts = helpers + 1;
  // Counted before any helper is told: each counts itself off when done.
  pending_.store(static_cast<std::uint32_t>(helpers), std::memory_order_relaxed);
  for (std::size_t i = 1; i <= helpers; ++i) {
    Slot& slot = *slots_[i - 1];
    const std::size_t begin = count * i / parts;
    const std::size_t end = count * (i + 1) / parts;
    slot.data = data;
    slot.length = length;
    slot.to = to + begin;
    slot.count = end - begin;
    slot.go.fetch_add(1, std::memory_order_release);
    slot.go.notify_one();
  }
  std::size_t sent = socket_.SendToEach(data, length, to, count / parts);
  for (std::uint32_t left = pending_.load(std::memory_order_acquire); left != 0;) left = AwaitChange(pending_, left);
  for (std::size_t i = 0; i < helpers; ++i) sent += slots_[i]->sent;
  return sent;
}

void FanOutCrew::Run(Slot& slot) {
  std::uint32_t seen = slot.go.load(std::memory_order_acquire);
  for (;;) {
    seen = AwaitChange(slot.go, seen);
    if (slot.stop.load(std::memory_order_acquire)) return;
    slot.sent = socket_.SendToEach(slot.data, slot.length, slot.to, slot.count);
    if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) pending_.notify_one();
  }
}

int FanOutCrew::RequestFifo(int priority, std::string& refusal) {
  kotu::MutexLock hold(threads_lock_);
  for (std::thread& t : threads_) {
    const int error = RequestFifoScheduling(t, priority, refusal);
    if (error != 0) return error;
  }
  fifo_priority_ = priority;
  return 0;
}

void FanOutCrew::Stop() {
  for (auto& slot : slots_) {
    slot->stop.store(true, std::memory_order_release);
    slot->go.fetch_add(1, std::memory_order_release);
    slot->go.notify_one();
  }
  std::vector<std::thread> ending;
  {
    kotu::MutexLock hold(threads_lock_);
    ending.swap(threads_);
  }
  for (std::thread& t : ending) t.join();
  slots_.clear();
}

}  // namespace kotu_native
