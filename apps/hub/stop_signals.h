// The signals that stop kotu-hub, taken synchronously: nothing runs in a
// signal handler.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace kotu_hub {

// Blocks SIGINT, SIGTERM, SIGHUP and SIGWINCH in the calling thread, and so
// in every thread started after it (they inherit the mask), and ignores
// SIGPIPE (a MIDI server or a reader that goes away must not end the hub).
// Construct on the main thread before any other thread starts. Not copyable.
class StopSignals {
 public:
  StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Waits for SIGINT, SIGTERM or SIGHUP and returns it; runs `on_resize`
  // for every SIGWINCH meanwhile. Main thread.
  int WaitForStop(const std::function<void()>& on_resize);

  // From now on, a further stop signal calls `on_second` with it (which
  // should end the process) and SIGWINCH calls `on_resize`, on a watching
  // thread of their own. Main thread, once, after WaitForStop.
  void WatchForSecond(std::function<void()> on_resize, std::function<void(int)> on_second);

  // Ends the watching thread; signals that come after it wait, blocked,
  // until the process ends. Main thread; the destructor does it too.
  void EndWatch();
  ~StopSignals();

 private:
  std::atomic<bool> ending_{false};
  std::thread watcher_;
};

}  // namespace kotu_hub
