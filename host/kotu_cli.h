// The public component through which a host application uses KoTU.
#pragma once

#include <functional>
#include <string>

#include "host/callback_slot.h"
#include "host/export.h"
#include "host/thread_annotations.h"

namespace kotu_native {
class KoTU;
}

namespace KoTUCLI {

// The host's three callbacks. They run on engine threads (see KoTU below),
// never on the host's own thread.
using SendMidiMessageDelegate = std::function<void(int status, int data1, int data2)>;
using SetStatusMessageDelegate = std::function<void(const std::string& text)>;
using SetIndicatorLevelDelegate = std::function<void(int indicator, int level)>;

class KoTU;

// The component constructed most recently and not yet destroyed: the one
// whose callbacks every engine's reports go to.
class KOTU_API CliInstance {
 public:
  // Runs `use` with the current component (or nullptr) while no component
  // can be destroyed. `use` must only copy what it needs and return.
  template <class Use>
  auto With(Use&& use) const KOTU_EXCLUDES(mutex_) {
    kotu::MutexLock hold(mutex_);
    return use(static_cast<const KoTU*>(current_));
  }

 private:
  friend class KoTU;
  void Set(KoTU* component) KOTU_EXCLUDES(mutex_);
  void ClearIf(KoTU* component) KOTU_EXCLUDES(mutex_);
  mutable kotu::Mutex mutex_;
  KoTU* current_ KOTU_GUARDED_BY(mutex_) = nullptr;
};

// The host-facing component. Owns one engine from InitializeInstance until
// disposal; its destructor disposes of it too. Not copyable, not movable.
//
// Threads: construction, InitializeInstance and Dispose on one host thread,
// not concurrently with each other or with ProcessMidiMsg. ProcessMidiMsg on
// any host thread, also from inside SendMidiMessageCallback. The callbacks
// arrive on the engine's threads: MIDI and status on the server thread,
// indicator levels on short-lived decay threads. A callback must not wait for
// a host thread that may be disposing of the component.
class KOTU_API KoTU {
 public:
  // Remote MIDI: status, data1, data2 (a program change passes -1 as data2).
  CallbackSlot<SendMidiMessageDelegate> SendMidiMessageCallback;
  // The status line: where the hub listens, or who is connected.
  CallbackSlot<SetStatusMessageDelegate> SetStatusMessageCallback;
  // Activity: indicator 0 (incoming) or 1 (outgoing), level 0 to 24.
  CallbackSlot<SetIndicatorLevelDelegate> SetIndicatorLevelCallback;

  static CliInstance _cli_instance;

  // Makes this the component that receives every engine's reports.
  KoTU();
  // Disposes of the engine (as Dispose()), then, if this is still the
  // current component, leaves _cli_instance empty: later reports are dropped.
  virtual ~KoTU();
  KoTU(const KoTU&) = delete;
  KoTU& operator=(const KoTU&) = delete;

  // Creates and starts an engine; returns once its worker threads run (their
  // sockets may not be bound yet). A component that already runs an engine
  // disposes of it first, so no engine is ever left running unowned.
  // Throws what the engine's construction throws, with nothing stored.
  void InitializeInstance();

  // Sends a Note off, Note on or Control Change to every connected remote;
  // anything else is logged and dropped. Does nothing without an engine.
  void ProcessMidiMsg(int status, int data1, int data2);

  // Shuts the engine down: goodbyes to every remote, threads joined, running
  // activity decays awaited (about 1.3 s at most). A second call does
  // nothing. Called from inside a callback, it returns at once and the engine
  // is shut down on a thread of its own.
  void Dispose();

 protected:
  // The disposal proper; Dispose() calls it with true. Overrides should call
  // the base. The destructor calls the base version.
  virtual void Dispose(bool disposing);

  // Read also on engine threads (ProcessMidiMsg from inside a callback):
  // accessed only atomically, through std::atomic_ref.
  kotu_native::KoTU* _native_instance;
};

}  // namespace KoTUCLI
