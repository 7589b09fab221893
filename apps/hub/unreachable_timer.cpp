/*
 * Keeps the time each remote became unreachable in a map under a mutex, while one thread sleeps
 * until the earliest deadline. Unreachable and Stop wake that thread; Heard only erases. Due
 * remotes are collected under the lock and forgotten outside it.
 */
#include "apps/hub/unreachable_timer.h"

#include <vector>

namespace kotu_hub {

UnreachableTimer::UnreachableTimer(Clock::duration after, Forget forget)
    : after_(after), forget_(std::move(forget)), thread_([this] { Run(); }) {}

void UnreachableTimer::Unreachable(const RemoteId& id, Clock::time_point now) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // A repeated report keeps the first time, so it cannot put the deadline off.
    if (!since_.emplace(id, now).second) return;
  }
  changed_.notify_all();
}

void UnreachableTimer::Heard(const RemoteId& id) {
  std::lock_guard<std::mutex> hold(mutex_);
  since_.erase(id);  // the thread finds it gone when it wakes
}

void UnreachableTimer::Stop() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void UnreachableTimer::Run() {
  std::unique_lock<std::mutex> hold(mutex_);
  while (!stopping_) {
    if (since_.empty()) {
      changed_.wait(hold);
      continue;
    }
    // With `after_` 30 s and clocks begun at 100 s and 110 s, this gives 130 s, then 140 s.
    Clock::time_point next = Clock::time_point::max();
    for (const auto& [id, since] : since_) next = std::min(next, since + after_);
    if (Clock::now() < next) {
      changed_.wait_until(hold, next);
      continue;
    }
    std::vector<RemoteId> due;
    const Clock::time_point now = Clock::now();
    for (auto it = since_.begin(); it != since_.end();) {
      if (now >= it->second + after_) {
        due.push_back(it->first);
        // Erased before `forget_` runs, so a call to Unreachable from there starts a new clock.
        it = since_.erase(it);
      } else {
        ++it;
      }
    }
    // Forgetting calls into the hub, which may call back here.
    hold.unlock();
    for (const RemoteId& id : due) forget_(id);
    hold.lock();
  }
}

}  // namespace kotu_hub
