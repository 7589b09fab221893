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
constexpr std::chrono::microseconds kLookBeforeBlocking{50};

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
  while (helpers_ < helpers) {
    kotu::MutexLock hold(threads_lock_);
    try {
      threads_.push_back(StartThread(ThreadRole::kFanOut, [this] { Run(); }));
    } catch (const std::exception&) {
      break;  // the fan-out goes on with the helpers it has
    }
    if (fifo_priority_ > 0) {
      std::string ignored;
      RequestFifoScheduling(threads_.back(), fifo_priority_, ignored);
    }
    ++helpers_;
  }
  return helpers_;
}

std::size_t FanOutCrew::TakeRuns() {
  std::size_t sent = 0;
  for (;;) {
    const std::uint64_t taken = cursor_.fetch_add(kRun);
    const auto next = static_cast<std::uint32_t>(taken);
    const auto count = static_cast<std::uint32_t>(taken >> 32);
    if (next >= count) return sent;
    sent += socket_.SendToEach(data_, length_, to_ + next, std::min<std::size_t>(kRun, count - next));
  }
}

std::size_t FanOutCrew::SendToEach(const void* data, std::size_t length, const kotu::net::Address6* const* to,
                                   std::size_t count) {
  if (helpers_ == 0 || HelpersFor(count) == 0) return socket_.SendToEach(data, length, to, count);
  shared_.store(shared_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  // No helper is inside a fan-out now (the last one ended with none), and
  // one that comes late finds every run of it taken: the fields are free.
  data_ = data;
  length_ = length;
  to_ = to;
  helper_sent_.store(0, std::memory_order_relaxed);
  cursor_.store(static_cast<std::uint64_t>(count) << 32);  // a helper that takes a run sees the fields
  call_.fetch_add(1, std::memory_order_release);
  call_.notify_all();
  std::size_t sent = TakeRuns();
  // Every run is taken: wait for the helpers still sending theirs.
  for (std::uint32_t inside = active_.load(); inside != 0;) inside = AwaitChange(active_, inside);
  return sent + helper_sent_.load(std::memory_order_acquire);
}

void FanOutCrew::Run() {
  std::uint32_t seen = call_.load(std::memory_order_acquire);
  for (;;) {
    seen = AwaitChange(call_, seen);
    if (stop_.load(std::memory_order_acquire)) return;
    // Counted in before a run is taken, so that the owning thread, which
    // takes the last, waits for this one's to be sent.
    active_.fetch_add(1);
    const std::size_t sent = TakeRuns();
    if (sent != 0) helper_sent_.fetch_add(sent, std::memory_order_relaxed);
    if (active_.fetch_sub(1) == 1) active_.notify_all();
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
  stop_.store(true, std::memory_order_release);
  call_.fetch_add(1, std::memory_order_release);
  call_.notify_all();
  std::vector<std::thread> ending;
  {
    kotu::MutexLock hold(threads_lock_);
    ending.swap(threads_);
  }
  for (std::thread& t : ending) t.join();
  helpers_ = 0;
}

}  // namespace kotu_native
