// How the library starts its threads and how an activity decay sleeps: with
// std::thread and std::this_thread::sleep_for, unless a test has put hooks of
// its own in their place (to make a start fail, or to hold a decay at a step
// of its choosing).
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kotu_native {

// Which of the library's threads is being started.
enum class ThreadRole {
  kServer,     // an engine's server thread
  kDiscovery,  // an engine's discovery thread
  kDecay,      // an activity decay
  kDisposal,   // a component's disposal handed off from inside a callback
  kNames,      // the status line's name lookups
  kFanOut,     // a helper of a large room's relay (FanOutCrew)
};

// Starts `body` on a new thread. Throws what std::thread throws (or what a
// test's hook throws); `body` is not run then.
std::thread StartThread(ThreadRole role, std::function<void()> body);

// Sleeps for `interval`; an activity decay's wait between two reports.
void DecaySleep(std::chrono::milliseconds interval);

// Test hooks, process-wide; an empty member keeps the standard behaviour.
// Set them while no engine runs.
struct ThreadHooks {
  std::thread (*start)(ThreadRole role, std::function<void()> body) = nullptr;
  void (*sleep)(std::chrono::milliseconds interval) = nullptr;
};
void SetThreadHooks(const ThreadHooks& hooks);

}  // namespace kotu_native
