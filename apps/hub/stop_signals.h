// What stops kotu-hub, taken synchronously: on POSIX the signals SIGINT,
// SIGTERM and SIGHUP, on Windows the console's control events (Ctrl-C,
// Ctrl-Break, the console window closing, logoff, shutdown). Nothing is
// printed where they arrive (a signal handler, the console's handler thread):
// the main thread and a watching thread act on them.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace kotu_hub {

// Construct on the main thread before any other thread starts; one per
// process. Not copyable.
//
// POSIX: blocks SIGINT, SIGTERM, SIGHUP and SIGWINCH in the calling thread,
// and so in every thread started after it (they inherit the mask), and
// ignores SIGPIPE (a MIDI server or a reader that goes away must not end the
// hub).
//
// Windows: installs a console control handler, which only records the event
// and wakes the main thread (or the watcher). Each event is given as the C
// library's number of the signal it stands for: SIGINT for Ctrl-C, SIGBREAK
// for Ctrl-Break, SIGTERM for the window closing, logoff and shutdown. For
// the last three Windows ends the process as soon as the handler returns, so
// the handler does not return: the process ends when main() does (exit
// status 0), or when the time that Windows allows is up.
class StopSignals {
 public:
  StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Waits for a stop and returns its signal number; runs `on_resize` for
  // every SIGWINCH meanwhile (POSIX; on Windows the view follows the console
  // size itself). Main thread.
  int WaitForStop(const std::function<void()>& on_resize);

  // From now on, a further stop calls `on_second` with its signal number
  // (which should end the process) and SIGWINCH calls `on_resize`, on a
  // watching thread of their own. Main thread, once, after WaitForStop.
  void WatchForSecond(std::function<void()> on_resize, std::function<void(int)> on_second);

  // Ends the watching thread; stops that come after it wait until the
  // process ends. Main thread; the destructor does it too.
  void EndWatch();
  ~StopSignals();

  struct Impl;  // the platform's (public for the Windows console handler)

 private:
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> ending_{false};
  std::thread watcher_;
};

}  // namespace kotu_hub
