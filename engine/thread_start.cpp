/*
 * Routes thread starts and decay sleeps through two process-wide atomic pointers; while one is
 * null, the standard library does that job.
 */
#include "engine/thread_start.h"

#include <atomic>
#include <utility>

namespace kotu_native {

namespace {
std::atomic<std::thread (*)(ThreadRole, std::function<void()>)> start_hook{nullptr};
std::atomic<void (*)(std::chrono::milliseconds)> sleep_hook{nullptr};
}  // namespace

std::thread StartThread(ThreadRole role, std::function<void()> body) {
  // One load into a local, so the pointer tested is the pointer called even if SetThreadHooks runs
  // meanwhile.
  if (auto hook = start_hook.load()) return hook(role, std::move(body));
  return std::thread(std::move(body));
}

void DecaySleep(std::chrono::milliseconds interval) {
  if (auto hook = sleep_hook.load()) return hook(interval);
  std::this_thread::sleep_for(interval);
}

void SetThreadHooks(const ThreadHooks& hooks) {
  start_hook.store(hooks.start);
  sleep_hook.store(hooks.sleep);
}

}  // namespace kotu_native
