// Helper threads for the relay's fan-out in a large room: the copies of one
// datagram split into slices that several threads send at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "host/thread_annotations.h"
#include "net/address.h"
#include "net/socket.h"

namespace kotu_native {

// How long the relay goes on sharing its fan-outs after the server thread
// last found a datagram waiting behind the one it relayed: a room that
// keeps one thread busy stays shared between its bursts.
inline constexpr std::chrono::milliseconds RELAY_SHARED_HOLD{250};

// Sends the copies of one datagram from the calling thread and from helper
// threads of its own, through the same socket: the destinations are taken
// in runs of kRun, in their order, by whichever thread comes first, the
// calling thread among them, so a helper that is slow to wake takes less
// (or nothing) and holds nobody up. A fan-out is done when every run has
// gone: SendToEach returns only then, so one datagram's copies have all
// left before the next datagram's begin, and every remote gets its
// datagrams in the order they were handed in, with the same bytes. Only
// copies to remotes of different runs leave side by side rather than one
// after the other.
//
// Owns its helper threads, which block while there is nothing to send (an
// idle crew uses no CPU; after each fan-out a helper looks for the next one
// for a few microseconds before it blocks). Not copyable, not movable. The
// socket must outlive the crew's last SendToEach.
//
// Threads: Grow and SendToEach on the thread that owns the fan-out (the
// engine's server thread), one call at a time; RequestFifo on any thread;
// Stop on the destroying thread, once that thread is done with SendToEach.
class FanOutCrew {
 public:
  // A helper is woken for every kSlice copies beyond the first kSlice: below
  // twice this, a fan-out goes out on the calling thread alone.
  static constexpr std::size_t kSlice = 16;
  // The copies one thread takes at a time, and sends in one batch.
  static constexpr std::size_t kRun = 8;
  // The most helpers a crew starts.
  static constexpr std::size_t kMostHelpers = 7;

  explicit FanOutCrew(kotu::net::UdpSocket& socket);
  ~FanOutCrew();
  FanOutCrew(const FanOutCrew&) = delete;
  FanOutCrew& operator=(const FanOutCrew&) = delete;

  // How many helpers a fan-out of `copies` copies can use: one per further
  // kSlice copies, at most kMostHelpers, and fewer than the CPUs.
  static std::size_t HelpersFor(std::size_t copies);

  // Starts helpers until `helpers` run (never more than kMostHelpers). A
  // helper that cannot be started (the thread object's error) is done
  // without. Allocates; never call it per datagram. A new helper starts
  // with the calling thread's scheduling, or with SCHED_FIFO at the
  // priority RequestFifo was granted. Returns how many helpers run.
  std::size_t Grow(std::size_t helpers) KOTU_EXCLUDES(threads_lock_);
  // How many helpers run (the owning thread).
  std::size_t Helpers() const { return helpers_; }
  // How many fan-outs the helpers have shared so far (any thread).
  std::uint64_t SharedFanOuts() const { return shared_.load(std::memory_order_relaxed); }

  // Sends `length` bytes to each of the `count` addresses `to` points at,
  // as UdpSocket::SendToEach does, shared with the helpers when the copies
  // are enough for more than one thread (HelpersFor), else all from the
  // calling thread. Returns how many copies were sent, once all have gone.
  // Allocates nothing.
  std::size_t SendToEach(const void* data, std::size_t length, const kotu::net::Address6* const* to, std::size_t count);

  // Raises every helper that runs now, and every one started later, to
  // SCHED_FIFO at `priority`, as RequestFifoScheduling does. 0 when granted
  // (also with no helper yet); otherwise the error, `refusal` set.
  int RequestFifo(int priority, std::string& refusal) KOTU_EXCLUDES(threads_lock_);

  // Ends and joins every helper, after the last SendToEach; nothing grows
  // the crew afterwards. Running it again does nothing.
  void Stop() KOTU_EXCLUDES(threads_lock_);

 private:
  void Run();
  // Takes runs of the fan-out under way until none is left; returns how
  // many copies of them were sent.
  std::size_t TakeRuns();

  kotu::net::UdpSocket& socket_;
  // The fan-out under way: written by the owning thread while no helper
  // is inside one (active_ is 0) and before cursor_ is set, read by the
  // helpers that have taken a run of it.
  const void* data_ = nullptr;
  std::size_t length_ = 0;
  const kotu::net::Address6* const* to_ = nullptr;
  // The fan-out's copies in the high half, the next one to take in the
  // low half: a run is taken by adding kRun.
  std::atomic<std::uint64_t> cursor_{0};
  // Helpers inside a fan-out (between waking for it and finding no run
  // left); the owning thread waits for 0 before it returns.
  std::atomic<std::uint32_t> active_{0};
  std::atomic<std::size_t> helper_sent_{0};  // copies the helpers sent of the fan-out
  // Bumped for every shared fan-out (and by Stop): what the helpers wait on.
  std::atomic<std::uint32_t> call_{0};
  std::atomic<bool> stop_{false};
  std::size_t helpers_ = 0;               // started; the owning thread (and Stop)
  std::atomic<std::uint64_t> shared_{0};  // written by the owning thread only
  // The helpers' threads, and the real-time priority granted (0: none);
  // RequestFifo reaches them from another thread.
  kotu::Mutex threads_lock_;
  std::vector<std::thread> threads_ KOTU_GUARDED_BY(threads_lock_);  // room for kMostHelpers
  int fifo_priority_ KOTU_GUARDED_BY(threads_lock_) = 0;
};

}  // namespace kotu_native
