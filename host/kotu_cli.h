// The public component through which a host application uses KoTU.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "host/callback_slot.h"
#include "host/export.h"
#include "host/reader_epochs.h"
#include "host/remote_address.h"

namespace kotu_native {
class KoTU;
}

namespace KoTUCLI {

// The host's three callbacks. They run on engine threads (see KoTU below),
// never on the host's own thread.
using SendMidiMessageDelegate = std::function<void(int status, int data1, int data2)>;
using SetStatusMessageDelegate = std::function<void(const std::string& text)>;
using SetIndicatorLevelDelegate = std::function<void(int indicator, int level)>;

// Where a console line would go without a sink.
enum class ConsoleStream : int { Output = 1, Error = 2 };
// What a console line is about. Traffic lines are the ones printed for every
// message: "Received %i bytes.", the decoded incoming message, the outgoing
// message ("Note on: ...", "Unknown: ..."). Everything else is an Event:
// start-up and binds, handshakes, goodbyes, unknown senders, probes and
// replies, every error line, the threads' ends and "Exiting master.".
enum class ConsoleLineKind : int { Event = 0, Traffic = 1 };
// One whole console line: exactly the bytes that would otherwise be printed
// (the line end included; "Exiting master." has none; an error line carries
// ": " and the error's text, as the C library's error printer writes it).
// The view is valid only during the call.
using ConsoleLineDelegate = std::function<void(ConsoleStream stream, ConsoleLineKind kind, std::string_view line)>;
// Which kinds of console line a sink wants: a set of ConsoleLineKind, one
// bit each (1 << kind).
enum class ConsoleLineKinds : unsigned {
  None = 0,
  Events = 1u << static_cast<unsigned>(ConsoleLineKind::Event),
  Traffic = 1u << static_cast<unsigned>(ConsoleLineKind::Traffic),
  All = Events | Traffic,
};
constexpr ConsoleLineKinds operator|(ConsoleLineKinds a, ConsoleLineKinds b) {
  return static_cast<ConsoleLineKinds>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr ConsoleLineKinds operator&(ConsoleLineKinds a, ConsoleLineKinds b) {
  return static_cast<ConsoleLineKinds>(static_cast<unsigned>(a) & static_cast<unsigned>(b));
}
// Whether `kinds` holds `kind`.
constexpr bool Holds(ConsoleLineKinds kinds, ConsoleLineKind kind) {
  return (static_cast<unsigned>(kinds) >> static_cast<unsigned>(kind) & 1u) != 0;
}

// Optional reports about the remotes themselves; a host that sets none of
// them sees the engine behave exactly as without them.

// What happened to a remote.
enum class RemoteEvent {
  Joined = 0,       // an unregistered address was registered ("New remote")
  Reconnected = 1,  // a registered remote asked to join again
  Left = 2,         // a registered remote said goodbye, or the host forgot it (Forget)
};
// `address` is the source of the datagram that caused the event (its port
// is that datagram's source port).
using RemoteEventDelegate = std::function<void(RemoteEvent event, const RemoteAddress& address)>;
// A message delivered from a remote, with the source of its datagram: the
// same values as SendMidiMessageDelegate receives, reported right after it.
using RemoteMidiMessageDelegate = std::function<void(const RemoteAddress& source, int status, int data1, int data2)>;
// Asked before an unregistered address that asks to join is registered;
// `connected` is the number of remotes registered at that moment. Returns
// true to admit it. To refuse, return false, optionally with a short reason
// in `reason` (which starts empty): the request is then ignored as a
// stranger's would be (no reply, nothing registered) and the engine prints
// "Refused remote %s/%hu: <reason>". A reconnect of a registered remote is
// never asked about.
using AdmitRemoteDelegate = std::function<bool(const RemoteAddress& address, int connected, std::string& reason)>;
// A registered remote has become unreachable: the system reported that a
// datagram the hub sent it found nobody there (an ICMP port, address or
// host unreachable came back: its program has closed its socket, or the
// machine has left the network). `address` is the remote's stored address,
// the one the hub sends to: its address bytes and scope as it joined, port
// 1802.
using RemoteUnreachableDelegate = std::function<void(const RemoteAddress& address)>;

// --- The whole datagram ---------------------------------------------------
// Every data packet from a registered remote, whole and as it arrived
// (`length` bytes at `bytes`, 1 to 1500 of them, not checked as MIDI: several
// messages, running status, system exclusive, real-time bytes, whatever the
// remote sent), with its source. The bytes are valid only during the call.
using RemoteDatagramDelegate =
    std::function<void(const RemoteAddress& source, const std::uint8_t* bytes, std::size_t length)>;
// --- end of the whole datagram ---------------------------------------------

class KoTU;
struct HandedOffDisposals;

// The component constructed most recently and not yet destroyed: the one
// whose callbacks every engine's reports go to. Reports read it on every
// datagram, so reading takes no mutex (ReaderEpochs); destroying a component
// takes it out of view and then waits for the readers that may still be
// inside it, so no report ever reaches a destroyed component.
class KOTU_API CliInstance {
 public:
  // Runs `use` with the current component (or nullptr) while that component
  // cannot be destroyed. `use` must only copy what it needs and return.
  template <class Use>
  auto With(Use&& use) const {
    ReaderEpochs::Reader reader(epochs_);
    return use(static_cast<const KoTU*>(current_.load()));
  }

 private:
  friend class KoTU;
  void Set(KoTU* component);
  // Takes `component` out if it is the current one, then waits until no
  // reader can still be using it (whether it was current or not: a reader
  // may have found it before it was replaced).
  void ClearIf(KoTU* component);

  std::atomic<KoTU*> current_{nullptr};
  ReaderEpochs epochs_;
  std::mutex writers_;  // one writer at a time
};

// The host-facing component. Owns one engine from InitializeInstance until
// disposal; its destructor disposes of it too. Not copyable, not movable.
//
// Threads: construction, InitializeInstance and Dispose on one host thread,
// not concurrently with each other or with ProcessMidiMsg. ProcessMidiMsg on
// any host thread, also from inside SendMidiMessageCallback. The callbacks
// arrive on the engine's threads: MIDI on the server thread, status on a
// short-lived thread that looks up the names in it (so that a slow name
// service never holds up the MIDI; each change of the remotes gives one
// line, in order, once its names are known), indicator levels on
// short-lived decay threads. A callback must not wait for
// a host thread that may be disposing of the component.
//
// From inside a callback. The engine's shutdown waits for the threads the
// callbacks run on, so Dispose, InitializeInstance and the destructor, when
// called on one of an engine's threads, cannot shut an engine down there and
// then. They hand the shutdown (and InitializeInstance the start of the new
// engine) to a thread of the component's own and return at once:
//  - the engine stops being this component's at once (ProcessMidiMsg does
//    nothing until a new one is stored); its last reports may still arrive
//    while it shuts down;
//  - the next Dispose or InitializeInstance on a host thread, and the
//    destructor on a host thread, first wait until every shutdown handed off
//    before has finished: after any of them returns, no report of an engine
//    handed off earlier arrives any more;
//  - handed-off requests run in the order they were made, each after the
//    previous one has finished, so an old engine's last line ("Exiting
//    master.") always comes before a new engine's first;
//  - if no thread can be started for the hand-off, the engine is shut down
//    all the same, without a thread of its own: its goodbyes are sent and its
//    sockets closed at once, and the engine thread the callback runs on
//    finishes the rest (joins, decays, "Exiting master.", the memory) when it
//    leaves the engine's code. Nothing leaks and Dispose does not throw;
//    InitializeInstance then throws std::system_error (std::bad_alloc where
//    memory ran out), with no engine stored;
//  - if memory runs out before anything is handed off, Dispose and
//    InitializeInstance throw std::bad_alloc and the engine runs on, still
//    this component's own.
// The destructor called from inside a callback stops the component receiving
// reports at once and hands the shutdown off (or, where memory runs out for
// that, shuts the engine down as without a thread), but cannot wait for it: a
// callback already running on another engine thread may still finish after
// it returns. A host that disposes from inside a callback still keeps its
// other threads out of ProcessMidiMsg until its next call on a host thread,
// as for any Dispose.
class KOTU_API KoTU {
 public:
  // Remote MIDI: status, data1, data2 (a program change passes -1 as data2).
  CallbackSlot<SendMidiMessageDelegate> SendMidiMessageCallback;
  // The status line: where the hub listens, or who is connected.
  CallbackSlot<SetStatusMessageDelegate> SetStatusMessageCallback;
  // Activity: indicator 0 (incoming) or 1 (outgoing), level 0 to 24.
  CallbackSlot<SetIndicatorLevelDelegate> SetIndicatorLevelCallback;
  // The console-line sink. Empty (the default): every line is printed to
  // standard output or standard error, as printf and perror print it. Set:
  // every line is handed to it instead, whole, on the thread that printed it
  // (any engine thread, a host thread calling ProcessMidiMsg, and the thread
  // that disposes of the engine, for "Exiting master."), in that thread's
  // order. It may be set or cleared at any time, like the other callbacks: a
  // line goes wholly to the sink it found or wholly to the console. Lines
  // printed before it is set are not repeated, so set it before
  // InitializeInstance to see them all. It must not block: it runs inside the
  // engine's threads, which carry the MIDI. Handing it a line costs no system
  // call and no allocation. A sink that throws is contained; that line is
  // then printed to the console, with a "Host callback ConsoleLineCallback
  // failed: ..." line on standard error. Like every callback it is called
  // with no engine lock held, so it may call ProcessMidiMsg; Dispose,
  // InitializeInstance and the destructor called from it are handed off
  // (see "From inside a callback" above) on every thread it runs on,
  // including a host thread inside ProcessMidiMsg and the thread that ends
  // an engine disposed of from a callback (its "Exiting master.").
  CallbackSlot<ConsoleLineDelegate> ConsoleLineCallback;
  // The kinds of line ConsoleLineCallback wants (All by default). A line of
  // a kind it does not want is not even formatted, and goes nowhere: with
  // Events, the engine formats no line per message; with None, the sink
  // silences the library at no cost. Without a sink it changes nothing
  // (every line is printed). Set or read like a plain field, from any
  // thread at any time; each line reads it once, before it is formatted,
  // and the sink it then finds (if any) gets it only if wanted. Set it
  // before the sink to keep lines the sink does not want from reaching it.
  std::atomic<ConsoleLineKinds> ConsoleLinesWanted{ConsoleLineKinds::All};

  // Optional, all on the server thread, with no engine lock held, so each
  // may call ProcessMidiMsg. Same slot rules as above: set or cleared at any
  // time, one consistent copy per report, whatever they throw is contained.
  //
  // Joins, reconnects and goodbyes, each after its console line and after
  // the registry has changed (a Left remote no longer receives
  // ProcessMidiMsg's messages), before the status line is refreshed. A
  // remote the host forgets (Forget) is reported Left too, with its stored
  // address; an unreachable one is not reported here.
  CallbackSlot<RemoteEventDelegate> RemoteEventCallback;
  // The source of each message delivered through SendMidiMessageCallback,
  // called right after it. Unset, it costs the engine one lock-free read per
  // datagram.
  CallbackSlot<RemoteMidiMessageDelegate> RemoteMidiMessageCallback;
  // The admission check (see AdmitRemoteDelegate). One that throws refuses.
  CallbackSlot<AdmitRemoteDelegate> AdmitRemoteCallback;
  // A registered remote has become unreachable (see
  // RemoteUnreachableDelegate). Called once per remote, and not again until
  // a datagram from that remote has been received (which re-arms it: it is
  // reachable again). The engine prints no line for it and keeps the remote
  // registered: one back from a Wi-Fi hiccup would otherwise go deaf without
  // knowing it. What to do with it (Forget it, release what it holds, show
  // it) is the host's choice. RemoteEventCallback is not told of it. A hub
  // that never hears of an unreachable remote sends and prints exactly what
  // it would without this slot, set or not. Where the system cannot tell
  // (see docs/embedding.md) it is never called. Set or not, a remote whose
  // machine has left the link is sent one copy a second until it is back
  // ("Unreachable remotes" in docs/embedding.md).
  CallbackSlot<RemoteUnreachableDelegate> RemoteUnreachableCallback;
  // --- The whole datagram ---
  // Each data packet of a registered remote, whole (see
  // RemoteDatagramDelegate): after SendMidiMessageCallback and
  // RemoteMidiMessageCallback have had its first message (or it had none
  // they are given), before it is relayed to the other remotes. Reported
  // for every data packet of a registered remote, also those whose first
  // message the host is not given (aftertouch, system exclusive, a leading
  // data byte), and never for a control packet or a stranger's datagram.
  // Unset, it costs the engine one lock-free read per datagram.
  CallbackSlot<RemoteDatagramDelegate> RemoteDatagramCallback;
  // --- end of the whole datagram ---

  static CliInstance _cli_instance;

  // Makes this the component that receives every engine's reports.
  KoTU();
  // Disposes of the engine (as Dispose()), then, if this is still the
  // current component, leaves _cli_instance empty: later reports are dropped.
  // From inside a callback: see above.
  virtual ~KoTU();
  KoTU(const KoTU&) = delete;
  KoTU& operator=(const KoTU&) = delete;

  // Creates and starts an engine; returns once its worker threads run (their
  // sockets may not be bound yet). A component that already runs an engine
  // disposes of it first, so no engine is ever left running unowned.
  // Throws what the engine's construction throws, with nothing stored.
  // From inside a callback it returns at once (see above); a new engine that
  // cannot be started there is reported on standard error, as "Cannot start
  // the engine: " and the reason.
  void InitializeInstance();

  // Sends a Note off, Note on or Control Change to every connected remote;
  // anything else is logged and dropped. Does nothing without an engine.
  void ProcessMidiMsg(int status, int data1, int data2);

  // Asks the system for real-time scheduling, as JACK clients have it, for
  // the engine's thread that carries MIDI (the server thread, on which the
  // MIDI and remote callbacks run): SCHED_FIFO at `priority` (1 to 99), at
  // once for a running engine and for every engine InitializeInstance starts
  // from now on. 0 (or less) asks no more for later engines; a running one
  // keeps what it has. The library never changes a thread's scheduling
  // unless asked. Where the system refuses (a user without CAP_SYS_NICE
  // whose RLIMIT_RTPRIO is below `priority`, or a system without SCHED_FIFO,
  // such as Windows), one line on standard error, "Cannot get real-time
  // scheduling (SCHED_FIFO, priority P, RLIMIT_RTPRIO L): " and the reason,
  // for each engine asked for, and the thread runs on as before. Returns
  // false when the system refused a running engine's thread, true otherwise
  // (also with no engine running: the request waits for the next one). On
  // the host thread that calls InitializeInstance and Dispose, not
  // concurrently with them, or from inside a callback, as ProcessMidiMsg.
  bool RequestRealtimeScheduling(int priority);

  // The same, to every connected remote but the one at `except` (its
  // address bytes; port and scope play no part), with the same console line
  // and activity: for what only the others should hear, such as the
  // releases of the notes that remote itself holds. Same threads as
  // ProcessMidiMsg. Does nothing without an engine.
  void ProcessMidiMsgToAllBut(const RemoteAddress& except, int status, int data1, int data2);

  // Sends `length` bytes of raw MIDI (any messages: Pitch Bend, Program
  // Change, SysEx, several in a row) as one datagram to every connected
  // remote, with one console line, "MIDI bytes: <length> (status: <first
  // byte>)", and the output activity, as ProcessMidiMsg. The bytes are sent
  // as they are; their MIDI is not checked. Same threads as ProcessMidiMsg.
  // Throws std::invalid_argument, with nothing sent and nothing printed,
  // when `length` is 0, above 1500 (one datagram), `bytes` is null, or the
  // first byte is not a status byte (0x80 to 0xFF). Does nothing else
  // without an engine.
  void ProcessMidiBytes(const std::uint8_t* bytes, std::size_t length);

  // Forgets the registered remote at `address` (its address bytes; port
  // and scope play no part): sends it "DISCONNECT/KoTU", as at shutdown, and
  // removes it at once, so that it is sent nothing more and no longer counts
  // among the connected (AdmitRemoteDelegate's `connected` drops). Then, on
  // the server thread and in order with the engine's other reports: the
  // event line "<address>/1802 forgotten." (1802: where the goodbye went),
  // RemoteEventCallback's Left with the remote's stored address (port
  // 1802), and a fresh status line, as for a remote that leaves. A remote
  // forgotten that sends again is a stranger, until it joins anew. Returns
  // true when the remote was registered; false, doing nothing, when it was
  // not, without an engine, before the engine's server has bound its port,
  // and once its shutdown has begun. Same threads as ProcessMidiMsg (any
  // host thread, and from inside a callback); calls nothing back on the
  // calling thread.
  bool Forget(const RemoteAddress& address);

  // Shuts the engine down: goodbyes to every remote, threads joined, running
  // activity decays awaited (about 1.3 s at most), and a status line's name
  // lookup under way (as long as the name service takes). A second call does
  // nothing. From inside a callback: see above.
  void Dispose();

 protected:
  // The disposal proper; Dispose() calls it with true. Overrides should call
  // the base. The destructor calls the base version.
  virtual void Dispose(bool disposing);

  // Read also on engine threads (ProcessMidiMsg from inside a callback):
  // accessed only atomically, through std::atomic_ref.
  kotu_native::KoTU* _native_instance;

 private:
  // Hands the current engine's shutdown (and, if `restart`, the start of a
  // new engine) to a thread of its own; see above.
  void HandOff(bool restart);
  // Waits until every shutdown handed off so far has finished.
  void AwaitHandedOff();

  // Shared with the hand-off threads, which may outlive the component.
  std::shared_ptr<HandedOffDisposals> handed_off_;
};

}  // namespace KoTUCLI
