// A callback field of the host-facing component.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "host/reader_epochs.h"

namespace KoTUCLI {

// Holds one host callback. The host assigns it like a plain field
// (`kotu.SendMidiMessageCallback = ...;`, `= nullptr` to clear) from any
// thread at any time; an engine thread takes one consistent copy per report
// with Load() and calls that copy with no lock held. A callback replaced
// while a report is running finishes that report: the report's copy keeps
// it alive. Load() takes no mutex (ReaderEpochs), so reports on several
// engine threads never wait for each other or for an assignment; an
// assignment waits only for the reports that are copying the old callback.
template <class Delegate>
class CallbackSlot {
 public:
  CallbackSlot() = default;
  ~CallbackSlot() { delete current_.load(); }
  CallbackSlot(const CallbackSlot&) = delete;
  CallbackSlot& operator=(const CallbackSlot&) = delete;

  CallbackSlot& operator=(Delegate callback) {
    Held* next = nullptr;
    if (callback) next = new Held{std::make_shared<const Delegate>(std::move(callback))};
    Held* previous;
    {
      std::lock_guard<std::mutex> one_at_a_time(writers_);
      previous = current_.exchange(next);
      epochs_.WaitForReaders();
    }
    delete previous;  // a report's copy keeps its callback alive
    return *this;
  }
  CallbackSlot& operator=(std::nullptr_t) { return *this = Delegate(); }

  // The callback as it is now, or empty.
  std::shared_ptr<const Delegate> Load() const {
    ReaderEpochs::Reader reader(epochs_);
    const Held* held = current_.load();
    return held ? held->callback : nullptr;
  }
  explicit operator bool() const { return Load() != nullptr; }

 private:
  struct Held {
    std::shared_ptr<const Delegate> callback;
  };
  std::atomic<Held*> current_{nullptr};
  ReaderEpochs epochs_;
  std::mutex writers_;  // assignments one at a time
};

}  // namespace KoTUCLI
