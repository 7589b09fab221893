#include <pthread.h>
#include <signal.h>

#include <thread>

#include "apps/hub/stop_signals.h"

namespace kotu_hub {

namespace {

sigset_t Taken() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGWINCH}) sigaddset(&set, s);
  return set;
}

// The next signal of Taken(); EINTR never ends the wait.
int Next() {
  const sigset_t set = Taken();
  int signal_number = 0;
  while (sigwait(&set, &signal_number) != 0) {
  }
  return signal_number;
}

}  // namespace

struct StopSignals::Impl {};  // the mask is the process's

StopSignals::StopSignals() {
  const sigset_t set = Taken();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

int StopSignals::WaitForStop(const std::function<void()>& on_resize) {
  for (;;) {
    const int s = Next();
    if (s != SIGWINCH) return s;
    on_resize();
  }
}

void StopSignals::WatchForSecond(std::function<void()> on_resize, std::function<void(int)> on_second) {
  watcher_ = std::thread([this, on_resize = std::move(on_resize), on_second = std::move(on_second)] {
    for (;;) {
      const int s = Next();
      if (ending_.load()) return;
      if (s == SIGWINCH) {
        on_resize();
      } else {
        on_second(s);
      }
    }
  });
}

void StopSignals::EndWatch() {
  if (!watcher_.joinable()) return;
  ending_.store(true);
  // Wakes the watcher's sigwait; the SIGWINCH goes to that thread alone.
  pthread_kill(watcher_.native_handle(), SIGWINCH);
  watcher_.join();
}

StopSignals::~StopSignals() { EndWatch(); }

}  // namespace kotu_hub
