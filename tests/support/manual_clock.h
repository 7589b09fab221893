// A clock for the remote endpoint (remote/remote_clock.h) that only the test
// moves: the endpoint's connection thread sleeps on it, and the test sees
// each sleep (when it began, until when) before it moves the time on. So a
// test reads the schedule of requests and probes exactly, without sleeping.
//
// Threads: Now on any; WaitUntil on the endpoint's connection thread;
// NextSleep and AdvanceTo on the test's thread, which also destroys the
// endpoint (AdvanceTo wakes the endpoint's mutex, which must still be there).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "remote/remote_clock.h"

namespace kotu::testing {

class ManualClock final : public KoTUCLI::RemoteClock {
 public:
  // One wait of the connection thread: its number (from 1, in order) and
  // until when it sleeps (TimePoint::max(): until something changes).
  struct Sleep {
    std::uint64_t number = 0;
    TimePoint until{};
  };

  TimePoint Now() override {
    std::lock_guard<std::mutex> hold(mutex_);
    return now_;
  }

  void WaitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& hold, TimePoint until,
                 const std::function<bool()>& done) override {
    {
      std::lock_guard<std::mutex> mine(mutex_);
      sleeper_ = Sleeper{&changed, hold.mutex(), Sleep{++sleeps_, until}};
      slept_.notify_all();
    }
    while (!done() && Now() < until) changed.wait(hold);
    std::lock_guard<std::mutex> mine(mutex_);
    sleeper_.reset();
  }

  // Waits (in real time, at most `timeout`) until the connection thread
  // sleeps in a wait numbered above `after`; returns that wait, or nothing.
  std::optional<Sleep> NextSleep(std::uint64_t after, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> mine(mutex_);
    if (!slept_.wait_for(mine, timeout, [&] { return sleeper_ && sleeper_->sleep.number > after; }))
      return std::nullopt;
    return sleeper_->sleep;
  }

  // Moves the time to `t` (never back) and wakes the sleeping thread.
  void AdvanceTo(TimePoint t) {
    std::optional<Sleeper> sleeping;
    {
      std::lock_guard<std::mutex> mine(mutex_);
      if (t > now_) now_ = t;
      sleeping = sleeper_;
    }
    if (!sleeping) return;
    // Under the endpoint's mutex: the sleeper has either not yet looked at
    // the time, or waits on `changed` already.
    std::lock_guard<std::mutex> theirs(*sleeping->mutex);
    sleeping->changed->notify_all();
  }
  void Advance(std::chrono::steady_clock::duration by) { AdvanceTo(Now() + by); }

 private:
  struct Sleeper {
    std::condition_variable* changed;
    std::mutex* mutex;
    Sleep sleep;
  };

  std::mutex mutex_;
  std::condition_variable slept_;
  TimePoint now_ = TimePoint() + std::chrono::hours(1);  // guarded by mutex_
  std::uint64_t sleeps_ = 0;                             // guarded by mutex_
  std::optional<Sleeper> sleeper_;                       // guarded by mutex_
};

}  // namespace kotu::testing
