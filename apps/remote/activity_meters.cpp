/*
 * Turns bumps into levels that jump to kPeak and fall back to 0. Bump counts under the mutex; one
 * thread takes the counts and reports changed levels. With both at 0 it sleeps until woken.
 */
#include "apps/remote/activity_meters.h"

#include <chrono>

namespace kotu_remote {

ActivityMeters::ActivityMeters(Report report) : report_(std::move(report)) {
  thread_ = std::thread([this] { Run(); });
}

ActivityMeters::~ActivityMeters() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void ActivityMeters::Bump(int indicator) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    ++bumped_[indicator == kOut ? kOut : kIn];
  }
  changed_.notify_all();
}

void ActivityMeters::Run() {
  using Clock = std::chrono::steady_clock;
  constexpr auto kStep = std::chrono::milliseconds(50);  // one level down per step
  int level[2] = {0, 0};
  Clock::time_point last_step = Clock::now();
  std::unique_lock<std::mutex> hold(mutex_);
  for (;;) {
    const auto any = [this] { return stopping_ || bumped_[kIn] != 0 || bumped_[kOut] != 0; };
    if (level[kIn] == 0 && level[kOut] == 0) {
      changed_.wait(hold, any);
      // Restarts the step clock, so a peak after idling holds for a full 50 ms.
      last_step = Clock::now();
    } else {
      changed_.wait_until(hold, last_step + kStep, any);
    }
    if (stopping_) return;
    const auto steps = static_cast<int>((Clock::now() - last_step) / kStep);
    // Moves on by whole steps only: after 120 ms, 2 steps are taken and 20 ms stay towards the
    // next.
    last_step += steps * kStep;
    int next[2];
    for (int i : {kIn, kOut}) {
      next[i] = bumped_[i] != 0 ? kPeak : (level[i] > steps ? level[i] - steps : 0);
      bumped_[i] = 0;
    }
    // Unlocked, so a slow report_ does not hold up Bump.
    hold.unlock();
    for (int i : {kIn, kOut})
      if (next[i] != level[i]) report_(i, next[i]);
    level[kIn] = next[kIn];
    level[kOut] = next[kOut];
    hold.lock();
  }
}

}  // namespace kotu_remote
