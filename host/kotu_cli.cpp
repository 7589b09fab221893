#include "host/kotu_cli.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "engine/engine_thread.h"
#include "engine/kotu_native.h"
#include "engine/realtime.h"
#include "engine/thread_start.h"
#include "host/bridge.h"

namespace KoTUCLI {

CliInstance KoTU::_cli_instance;

namespace {

// _native_instance is written on the host thread (InitializeInstance,
// Dispose) but read by ProcessMidiMsg also on the engine's server thread,
// from inside the MIDI callback, possibly while the host thread disposes of
// the engine. Every access goes through this, so none of them races.
std::atomic_ref<kotu_native::KoTU*> Engine(kotu_native::KoTU*& field) { return std::atomic_ref(field); }

}  // namespace

void CliInstance::Set(KoTU* component) {
  std::lock_guard<std::mutex> hold(writers_);
  current_.store(component);
}

void CliInstance::ClearIf(KoTU* component) {
  std::lock_guard<std::mutex> hold(writers_);
  KoTU* expected = component;
  current_.compare_exchange_strong(expected, nullptr);
  epochs_.WaitForReaders();
}

// The shutdowns (and restarts) of one component handed off to threads of
// their own, and the component itself while it lives. Shared by the
// component and those threads, which may outlive it (a component destroyed
// from inside a callback does not wait for them).
struct HandedOffDisposals {
  kotu::Mutex mutex;
  std::condition_variable_any changed;
  std::uint64_t issued KOTU_GUARDED_BY(mutex) = 0;         // requests numbered so far
  std::set<std::uint64_t> pending KOTU_GUARDED_BY(mutex);  // requests not finished yet
  KoTU* owner KOTU_GUARDED_BY(mutex) = nullptr;            // empty once the component is going
  // The real-time priority every new engine's MIDI thread is asked for (0:
  // none); written by the host thread, read by whoever starts an engine.
  std::atomic<int> realtime_priority{0};

  void Finish(std::uint64_t ticket) KOTU_EXCLUDES(mutex) {
    kotu::MutexLock hold(mutex);
    pending.erase(ticket);
    changed.notify_all();
  }
};

namespace {

// True on a thread that runs the shutdowns (and restarts) handed off.
thread_local bool tls_handing_off = false;

// True on a thread that may be inside a callback: a thread of any engine
// (server, discovery, decay), a host thread inside an engine's
// ProcessMidiMsg (whose console lines reach the sink there), and a thread
// that runs handed-off shutdowns (whose "Exiting master." does). There the
// component must not wait for an engine's shutdown, which may be waiting
// for this very thread.
bool OnEngineThread() { return kotu_native::CurrentEngineThreadOwner() != nullptr || tls_handing_off; }

// Standard error, or the console-line sink when one is set.
void ReportStartFailure(const char* why) {
  char line[512];
  const int n = std::snprintf(line, sizeof line, "Cannot start the engine: %s\n", why);
  if (n <= 0) return;
  const std::size_t length = std::min(static_cast<std::size_t>(n), sizeof line - 1);
  if (!write_console_line(2, 0, line, length)) std::fputs(line, stderr);
}

// Shuts `given` down on this engine thread, with no thread of its own, then
// calls `when_done` (if any): an engine of another thread's here and now;
// this thread's own engine says goodbye and closes its sockets now and is
// finished off by this thread when it leaves the engine, `when_done` then.
void ShutDownHere(kotu_native::KoTU* given, std::function<void()> when_done) {
  if (given != nullptr && given->IsOwnThread()) {
    given->DestroyFromOwnThread(std::move(when_done));
    return;
  }
  delete given;
  if (when_done) when_done();
}

// Whether `e` is memory running out.
bool OutOfMemory(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

KoTU::KoTU() : _native_instance(nullptr), handed_off_(std::make_shared<HandedOffDisposals>()) {
  {
    kotu::MutexLock hold(handed_off_->mutex);
    handed_off_->owner = this;
  }
  _cli_instance.Set(this);
}

KoTU::~KoTU() {
  if (OnEngineThread()) {
    // Inside a callback: this component hears no report from now on, and no
    // handed-off start stores an engine in it any more; what it holds is
    // shut down on a thread of its own, not waited for.
    _cli_instance.ClearIf(this);
    {
      kotu::MutexLock hold(handed_off_->mutex);
      handed_off_->owner = nullptr;
    }
    try {
      HandOff(false);
    } catch (const std::bad_alloc&) {
      // No memory for the hand-off: the engine is shut down as without a
      // thread for it.
      ShutDownHere(Engine(_native_instance).exchange(nullptr), nullptr);
    }
    return;
  }
  // Reports that the engine makes while it shuts down still reach this
  // component's callbacks; only afterwards does it stop being the current one.
  KoTU::Dispose(true);
  _cli_instance.ClearIf(this);
  kotu::MutexLock hold(handed_off_->mutex);
  handed_off_->owner = nullptr;
}

void KoTU::InitializeInstance() {
  if (OnEngineThread()) {
    HandOff(true);
    return;
  }
  AwaitHandedOff();
  if (Engine(_native_instance).load() != nullptr) Dispose(true);
  // An engine stored meanwhile by a start handed off from a callback goes.
  kotu_native::KoTU* fresh = new kotu_native::KoTU();
  // Before the engine is stored: from then on a callback may dispose of it,
  // or destroy this component.
  if (const int priority = handed_off_->realtime_priority.load(); priority > 0) fresh->RequestRealtime(priority);
  delete Engine(_native_instance).exchange(fresh);
}

bool KoTU::RequestRealtimeScheduling(int priority) {
  handed_off_->realtime_priority.store(priority > 0 ? priority : 0);
  kotu_native::KoTU* engine = Engine(_native_instance).load();
  return engine == nullptr || priority <= 0 || engine->RequestRealtime(priority);
}

void KoTU::ProcessMidiMsg(int status, int data1, int data2) {
  // The destruction of the engine read here waits for the thread this runs
  // on, if it is one of the engine's, so the engine outlives the call.
  if (kotu_native::KoTU* engine = Engine(_native_instance).load()) engine->ProcessMidiMsg(status, data1, data2);
}

void KoTU::ProcessMidiMsgToAllBut(const RemoteAddress& except, int status, int data1, int data2) {
  // As ProcessMidiMsg.
  if (kotu_native::KoTU* engine = Engine(_native_instance).load())
    engine->ProcessMidiMsgToAllBut(except.bytes, status, data1, data2);
}

void KoTU::ProcessMidiBytes(const std::uint8_t* bytes, std::size_t length) {
  if (const char* problem = kotu_native::KoTU::MidiBytesProblem(bytes, length))
    throw std::invalid_argument(std::string("ProcessMidiBytes: ") + problem);
  // As ProcessMidiMsg.
  if (kotu_native::KoTU* engine = Engine(_native_instance).load()) engine->ProcessMidiBytes(bytes, length);
}

bool KoTU::Forget(const RemoteAddress& address) {
  // As ProcessMidiMsg.
  kotu_native::KoTU* engine = Engine(_native_instance).load();
  return engine != nullptr && engine->Forget(address.bytes);
}

void KoTU::Dispose() { Dispose(true); }

void KoTU::Dispose(bool disposing) {
  if (!disposing) return;
  if (OnEngineThread()) {
    HandOff(false);
    return;
  }
  AwaitHandedOff();
  delete Engine(_native_instance).exchange(nullptr);
}

void KoTU::AwaitHandedOff() {
  kotu::MutexLock hold(handed_off_->mutex);
  while (!handed_off_->pending.empty()) handed_off_->changed.wait(hold);
}

void KoTU::HandOff(bool restart) {
  const std::shared_ptr<HandedOffDisposals> shared = handed_off_;
  std::uint64_t ticket = 0;
  {
    kotu::MutexLock hold(shared->mutex);
    // No engine and nothing under way that could store one: nothing to do.
    if (Engine(_native_instance).load() == nullptr && !restart && shared->pending.empty()) return;
    // Registered before the engine is taken: a request that runs out of
    // memory here leaves the engine running as this component's own.
    ticket = shared->issued++;
    shared->pending.insert(ticket);
  }
  kotu_native::KoTU* given = Engine(_native_instance).exchange(nullptr);
  try {
    kotu_native::StartThread(kotu_native::ThreadRole::kDisposal, [shared, ticket, given, restart] {
      tls_handing_off = true;
      // Started inside a callback, on a MIDI thread that may run real-time
      // at the host's request: the hand-off carries no MIDI.
      if (shared->realtime_priority.load() > 0) kotu_native::UseNormalScheduling();
      {
        // In the order the requests were made: the earlier ones first.
        kotu::MutexLock hold(shared->mutex);
        while (*shared->pending.begin() != ticket) shared->changed.wait(hold);
      }
      delete given;
      kotu_native::KoTU* stored = nullptr;  // by an earlier start handed off
      {
        kotu::MutexLock hold(shared->mutex);
        if (shared->owner != nullptr) stored = Engine(shared->owner->_native_instance).exchange(nullptr);
      }
      delete stored;
      if (restart) {
        kotu_native::KoTU* fresh = nullptr;
        try {
          fresh = new kotu_native::KoTU();
          if (const int priority = shared->realtime_priority.load(); priority > 0) fresh->RequestRealtime(priority);
        } catch (const std::exception& e) {
          ReportStartFailure(e.what());
        } catch (...) {
          ReportStartFailure("unknown exception");
        }
        {
          kotu::MutexLock hold(shared->mutex);
          if (fresh != nullptr && shared->owner != nullptr) {
            Engine(shared->owner->_native_instance).store(fresh);
            fresh = nullptr;
          }
        }
        delete fresh;  // the component has gone meanwhile
      }
      shared->Finish(ticket);
    }).detach();
  } catch (...) {
    // No thread for it.
    const bool out_of_memory = OutOfMemory(std::current_exception());
    ShutDownHere(given, [shared, ticket] { shared->Finish(ticket); });
    if (restart && out_of_memory) throw std::bad_alloc();
    if (restart)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "Cannot start a new engine from inside a callback");
  }
}

}  // namespace KoTUCLI
