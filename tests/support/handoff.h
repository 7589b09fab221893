// A value handed from one thread to a test that waits for it, with a
// deadline. Built on a mutex and a condition variable rather than on
// std::promise: gcc 12's ThreadSanitizer does not see the ordering that
// libstdc++'s futex-based future gives, and reports a race between the
// value's setter and the promise's destructor that cannot happen.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace kotu::testing {

template <typename T>
class Handoff {
 public:
  // Hands the value over; only the first call counts.
  void Set(T value) {
    std::lock_guard<std::mutex> hold(m_);
    if (value_) return;
    value_.emplace(std::move(value));
    ready_.notify_all();
  }

  // The value once it has been handed over, or nothing after `timeout`.
  std::optional<T> Wait(std::chrono::steady_clock::duration timeout) {
    std::unique_lock<std::mutex> hold(m_);
    ready_.wait_for(hold, timeout, [&] { return value_.has_value(); });
    return value_;
  }

 private:
  std::mutex m_;
  std::condition_variable ready_;
  std::optional<T> value_;
};

// A bare event: that something has happened.
struct Event : Handoff<bool> {
  void Set() { Handoff<bool>::Set(true); }
  bool Wait(std::chrono::steady_clock::duration timeout) { return Handoff<bool>::Wait(timeout).has_value(); }
};

}  // namespace kotu::testing
