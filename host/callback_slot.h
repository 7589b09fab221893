// A callback field of the host-facing component.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

namespace KoTUCLI {

// Holds one host callback. The host assigns it like a plain field
// (`kotu.SendMidiMessageCallback = ...;`, `= nullptr` to clear) from any
// thread at any time; an engine thread takes one consistent copy per report
// with Load() and calls that copy with no lock held. A callback replaced
// while a report is running finishes that report: the report's copy keeps
// it alive. Load() takes no mutex (an atomic shared pointer), so reports on
// several engine threads never wait for each other or for an assignment.
template <class Delegate>
class CallbackSlot {
 public:
  CallbackSlot() = default;
  CallbackSlot(const CallbackSlot&) = delete;
  CallbackSlot& operator=(const CallbackSlot&) = delete;

  CallbackSlot& operator=(Delegate callback) {
    std::shared_ptr<const Delegate> next;
    if (callback) next = std::make_shared<const Delegate>(std::move(callback));
    current_.exchange(std::move(next));  // the previous callback is released here, or by its last report
    return *this;
  }
  CallbackSlot& operator=(std::nullptr_t) { return *this = Delegate(); }

  // The callback as it is now, or empty.
  std::shared_ptr<const Delegate> Load() const { return current_.load(); }
  explicit operator bool() const { return Load() != nullptr; }

 private:
  std::atomic<std::shared_ptr<const Delegate>> current_;
};

}  // namespace KoTUCLI
