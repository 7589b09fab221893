// A callback field of the host-facing component.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace KoTUCLI {

// Holds one host callback. The host assigns it like a plain field
// (`kotu.SendMidiMessageCallback = ...;`, `= nullptr` to clear) from any
// thread at any time; an engine thread takes one consistent copy per report
// with Load() and calls that copy with no lock held. A callback replaced
// while a report is running finishes that report.
template <class Delegate>
class CallbackSlot {
 public:
  CallbackSlot() = default;
  CallbackSlot(const CallbackSlot&) = delete;
  CallbackSlot& operator=(const CallbackSlot&) = delete;

  CallbackSlot& operator=(Delegate callback) {
    std::shared_ptr<const Delegate> next;
    if (callback) next = std::make_shared<const Delegate>(std::move(callback));
    std::lock_guard<std::mutex> hold(mutex_);
    current_.swap(next);
    set_.store(current_ != nullptr, std::memory_order_release);
    return *this;  // the previous callback is released outside the lock
  }
  CallbackSlot& operator=(std::nullptr_t) { return *this = Delegate(); }

  // The callback as it is now, or empty. An empty slot is told by one
  // atomic read, without the lock.
  std::shared_ptr<const Delegate> Load() const {
    if (!set_.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard<std::mutex> hold(mutex_);
    return current_;
  }
  explicit operator bool() const { return Load() != nullptr; }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Delegate> current_;  // guarded by mutex_
  std::atomic<bool> set_{false};             // current_ is set; written under mutex_
};

}  // namespace KoTUCLI
