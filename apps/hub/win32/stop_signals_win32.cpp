// Stops on Windows: the console's control events. The system runs the
// handler on a thread of its own; it records the event in the process's one
// StopSignals and sets an event object that the main thread (the first stop)
// or the watcher (a second one) waits on.
#include <windows.h>

#include <csignal>
#include <mutex>

#include "apps/hub/stop_signals.h"
#include "apps/hub/win32/control_events.h"

namespace kotu_hub {

// Owns the two event objects.
struct StopSignals::Impl {
  Impl() : first(CreateEventW(nullptr, TRUE, FALSE, nullptr)), more(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~Impl() {
    for (HANDLE h : {first, more})
      if (h != nullptr) CloseHandle(h);
  }

  const HANDLE first;  // set by the first stop
  const HANDLE more;   // set by each further stop, and by EndWatch
  std::atomic<int> stops{0};
  std::atomic<int> first_signal{0}, last_signal{0};
};

namespace {

// The control handler has no argument to carry an object, so the process's
// StopSignals is found here; the mutex keeps it alive while a handler uses it.
std::mutex current_mutex;
StopSignals::Impl* current = nullptr;  // guarded by current_mutex

bool ClosesTheProcess(DWORD event) {
  return event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
}

BOOL WINAPI OnControlEvent(DWORD event) {
  if (!RequestStop(event)) return FALSE;
  // Windows ends the process when this returns: let main() end it instead,
  // after the goodbyes, or Windows when its time is up.
  if (ClosesTheProcess(event)) Sleep(INFINITE);
  return TRUE;
}

}  // namespace

int SignalOfControlEvent(unsigned long event) {
  switch (event) {
    case CTRL_C_EVENT:
      return SIGINT;
    case CTRL_BREAK_EVENT:
      return SIGBREAK;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      return SIGTERM;
    default:
      return 0;
  }
}

bool RequestStop(unsigned long event) {
  const int signal_number = SignalOfControlEvent(event);
  if (signal_number == 0) return false;
  std::lock_guard<std::mutex> hold(current_mutex);
  if (current == nullptr) return false;
  if (current->stops.fetch_add(1) == 0) {
    current->first_signal.store(signal_number);
    SetEvent(current->first);
  } else {
    current->last_signal.store(signal_number);
    SetEvent(current->more);
  }
  return true;
}

StopSignals::StopSignals() : impl_(std::make_unique<Impl>()) {
  {
    std::lock_guard<std::mutex> hold(current_mutex);
    current = impl_.get();
  }
  // Ctrl-C is taken even when the program that started the hub had it
  // ignored (a flag that children inherit).
  SetConsoleCtrlHandler(nullptr, FALSE);
  SetConsoleCtrlHandler(OnControlEvent, TRUE);
}

int StopSignals::WaitForStop(const std::function<void()>&) {
  WaitForSingleObject(impl_->first, INFINITE);
  return impl_->first_signal.load();
}

void StopSignals::WatchForSecond(std::function<void()>, std::function<void(int)> on_second) {
  watcher_ = std::thread([this, on_second = std::move(on_second)] {
    WaitForSingleObject(impl_->more, INFINITE);
    if (ending_.load()) return;
    on_second(impl_->last_signal.load());
  });
}

void StopSignals::EndWatch() {
  if (!watcher_.joinable()) return;
  ending_.store(true);
  SetEvent(impl_->more);
  watcher_.join();
}

StopSignals::~StopSignals() {
  EndWatch();
  SetConsoleCtrlHandler(OnControlEvent, FALSE);
  std::lock_guard<std::mutex> hold(current_mutex);
  current = nullptr;
}

}  // namespace kotu_hub
