// The two activity levels: a bump sets a level to its peak, and a short-lived
// decay thread walks it back to 0, reporting every step to the host.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <new>
#include <system_error>
#include <thread>

#include "engine/console.h"
#include "engine/engine_thread.h"
#include "engine/kotu_native.h"
#include "engine/realtime.h"
#include "engine/thread_start.h"
#include "engine/wire.h"
#include "host/bridge.h"

namespace kotu_native {

namespace {

// The C error code that says why a thread could not be started.
int ErrorOf(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& e) {
    return e.code().value();
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  } catch (...) {
    return EAGAIN;  // what the system says of a thread it cannot make
  }
}

}  // namespace

// Server thread (INPUT_INDICATOR) or a host thread (OUTPUT_INDICATOR). Costs one
// atomic exchange while a decay is already running; starts a decay thread
// only on the edge from 0.
void KoTU::BumpActivity(int which) {
  std::atomic<std::int32_t>& level = which == OUTPUT_INDICATOR ? output_level : input_level;
  if (level.exchange(ACTIVITY_PEAK) != 0) return;

  {
    kotu::MutexLock hold(running_decays.mutex);
    ++running_decays.count;
  }
  try {
    // A decay started by a thread that runs real-time (the server thread at
    // the host's request, or a host thread of its own) would inherit that;
    // it has no MIDI to carry.
    const bool normal = realtime_granted.load();
    StartThread(ThreadRole::kDecay, [this, which, &level, normal] {
      if (normal) UseNormalScheduling();
      DecayActivity(which, level);
    }).detach();
  } catch (...) {
    // Whatever the start threw (a system error, no memory for the thread's
    // state), it ends here, not in the server thread or the host's: with no
    // decay running no later bump would start one, so the level goes back to
    // where the host last saw it and the failure is reported.
    level.store(0);
    {
      kotu::MutexLock hold(running_decays.mutex);
      --running_decays.count;
      running_decays.ended.notify_all();
    }
    PrintErrorLine("Cannot start activity decay thread.", ErrorOf(std::current_exception()));
  }
}

// A decay thread. Reports through set_indicator_level with no lock held.
void KoTU::DecayActivity(int which, std::atomic<std::int32_t>& level) {
  {
    EngineThreadMark mark(this);
    auto interval = std::chrono::milliseconds(4);
    std::int32_t previous = level.load();
    while (level.load() > 0) {
      std::int32_t current = level.load();
      if (current != previous) interval = std::chrono::milliseconds(4);  // bumped meanwhile
      // Down by one, never below 0; another decay may have got there first.
      std::int32_t next;
      do {
        if (current <= 0) goto ended;
        next = current - 1;
      } while (!level.compare_exchange_weak(current, next));
      previous = next;
      KoTUCLI::set_indicator_level(which, next);
      DecaySleep(interval);
      interval += std::chrono::milliseconds(4);
      // This decay took the level to 0, so a bump since then found it there
      // and started a decay of its own: that one carries the level now.
      if (next == 0) break;
    }
  }
ended:
  // The last action of the thread. The destroying thread may free this engine
  // as soon as it sees the count drop, so the count is lowered and the waiter
  // woken while the counter's mutex is held: the waiter sees the new count
  // only after the unlock below, and nothing of the engine is touched after
  // it. (Notifying after the unlock, as notify_all_at_thread_exit does, lets
  // a waiter that takes the mutex in between return and destroy the
  // condition variable before it is signalled.)
  {
    kotu::MutexLock hold(running_decays.mutex);
    --running_decays.count;
    running_decays.ended.notify_all();
  }
  // Unless this thread is the one to destroy the engine (its host disposed
  // of the component from inside the indicator callback).
  FinishDestructionLeftHere(this);
}

}  // namespace kotu_native
