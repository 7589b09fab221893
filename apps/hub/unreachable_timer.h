// --forget-unreachable SECONDS: a remote that stays unreachable that long is
// forgotten.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "apps/hub/held_notes.h"

namespace kotu_hub {

// The clocks of the remotes that are unreachable, and a thread of its own
// that calls `forget` for each one whose clock reaches `after`. The thread
// sleeps until the next such moment, and for good while no remote is
// unreachable: an idle hub uses no CPU. Not copyable.
//
// Threads: Unreachable, Heard and Gone on any thread (the hub's server
// thread); `forget` runs on the timer's own thread, with no lock of the
// timer held, so it may call back into the timer; Stop and the destructor on
// the thread that owns it, never from inside `forget`.
class UnreachableTimer {
 public:
  using Clock = std::chrono::steady_clock;
  using Forget = std::function<void(const RemoteId&)>;

  UnreachableTimer(Clock::duration after, Forget forget);
  ~UnreachableTimer() { Stop(); }
  UnreachableTimer(const UnreachableTimer&) = delete;
  UnreachableTimer& operator=(const UnreachableTimer&) = delete;

  // `id` became unreachable at `now`: its clock starts, unless it runs
  // already.
  void Unreachable(const RemoteId& id, Clock::time_point now);
  // `id` was heard from (reachable again), or has gone: its clock stops.
  void Heard(const RemoteId& id);
  // Ends the thread; `forget` is not called after Stop returns. A second
  // call does nothing.
  void Stop();

 private:
  void Run();

  const Clock::duration after_;
  const Forget forget_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<RemoteId, Clock::time_point> since_;  // guarded by mutex_
  bool stopping_ = false;                        // guarded by mutex_
  std::thread thread_;                           // last: starts once the rest is set
};

}  // namespace kotu_hub
