// The hub engine: the server (handshake and relay), the discovery responder,
// MIDI in and out, the two activity levels and the status line.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/fan_out_crew.h"
#include "engine/line_queue.h"
#include "engine/refusal_log.h"
#include "engine/remote_registry.h"
#include "host/thread_annotations.h"
#include "net/address.h"
#include "net/socket.h"

namespace KoTUCLI {
enum class RemoteEvent;
}

namespace kotu_native {

// A held remote's copies (KoTU::SendToRemotes): one per HELD_COPY_INTERVAL.
inline constexpr std::chrono::seconds HELD_COPY_INTERVAL{1};
// The server socket's send queue is looked at once per HOLD_CHECK_FAN_OUTS
// fan-outs; while it is more than half full, the system is asked which
// remotes it cannot reach at most once per HOLD_CHECK_INTERVAL.
inline constexpr int HOLD_CHECK_FAN_OUTS = 16;
inline constexpr std::chrono::milliseconds HOLD_CHECK_INTERVAL{100};

// One engine per host-facing component. Owns its two worker threads, its two
// sockets, their bind addresses and the registry; the decay threads it starts
// are counted in running_decays and awaited by the destructor. Not copyable,
// not movable. Several engines may run in one process.
class KoTU {
 public:
  // Host thread. Starts the socket library, then the server thread, then the
  // discovery thread, and returns at once. Calls nothing back. Ends the
  // process (status 1) when the socket library cannot be started; throws the
  // standard thread object's error when a worker cannot be started.
  KoTU();
  // Host thread. Says goodbye to every remote, stops and joins both workers,
  // releases the registry, awaits running decays, prints "Exiting master.".
  // While it waits, decay threads may still report activity to the host.
  ~KoTU();
  KoTU(const KoTU&) = delete;
  KoTU& operator=(const KoTU&) = delete;

  // Any host thread, also from inside the MIDI callback. Sends a Note off,
  // Note on or Control Change to every registered remote; logs and drops the
  // rest. May start a decay thread (which calls set_indicator_level).
  // While it runs, the calling thread counts as one of the engine's own
  // (IsOwnThread): the console-line sink runs inside it, and a disposal
  // from there is handed off like one from any other callback. The
  // engine's destruction waits until every such call has returned; a
  // destruction left to this thread (DestroyFromOwnThread) is finished when
  // the outermost call returns.
  void ProcessMidiMsg(int status, int data1, int data2) KOTU_EXCLUDES(registry_lock);
  // The same, to every registered remote but the one whose address bytes
  // are `except` (IPv4 in mapped form); with the same line and activity.
  void ProcessMidiMsgToAllBut(const std::uint8_t except[16], int status, int data1, int data2)
      KOTU_EXCLUDES(registry_lock);
  // Any host thread, also from inside the MIDI callback. Sends `length`
  // bytes of raw MIDI as one datagram to every registered remote, with the
  // line "MIDI bytes: <length> (status: <first byte>)" and the output
  // activity. Nothing is checked here: the caller has found the bytes
  // acceptable (MidiBytesProblem).
  void ProcessMidiBytes(const std::uint8_t* bytes, std::size_t length) KOTU_EXCLUDES(registry_lock);
  // Any host thread, also from inside a callback. Forgets the registered
  // remote whose address bytes are `address` (IPv4 in mapped form): sends
  // it "DISCONNECT/KoTU", as at shutdown, and removes it from the registry
  // at once, so that it receives nothing more and no longer counts among the
  // connected. The rest follows on the server thread, woken for it, in order
  // with its other reports: the line "%s/%hu forgotten." (the port is 1802,
  // where the goodbye went), RemoteEvent::Left with the remote's stored
  // address, and the status line. True when the remote was registered;
  // false (and nothing done) when it was not, before the server has bound
  // and once the goodbyes of the engine's destruction have gone out. Calls
  // nothing back on the calling thread.
  bool Forget(const std::uint8_t address[16]) KOTU_EXCLUDES(registry_lock);

  // Why `length` bytes at `bytes` cannot go out as one MIDI datagram, or
  // null when they can: there must be 1 to MAX_DATAGRAM of them, and the
  // first must be a status byte (a first byte of 0 would make it a control
  // packet).
  static const char* MidiBytesProblem(const std::uint8_t* bytes, std::size_t length);

  // The host thread that made the engine (or the component's hand-off
  // thread that did), not concurrently with its destruction. Asks for
  // SCHED_FIFO at `priority` (1 to 99) for the engine's thread that carries
  // MIDI, the server thread (it receives, delivers to the host and relays);
  // the discovery and decay threads keep theirs. Asked with the calling
  // thread's privileges. True when granted; otherwise prints one line on
  // standard error ("Cannot get real-time scheduling (SCHED_FIFO, priority
  // P, RLIMIT_RTPRIO L): " and the reason) and changes nothing. Never called
  // unless the host asks.
  bool RequestRealtime(int priority);

  // True on this engine's own threads (server, discovery, decay), where the
  // engine's destruction cannot wait for the thread it runs on.
  bool IsOwnThread() const;

  // The destruction for a caller on one of this engine's own threads (inside
  // a host callback) when no other thread can be had to run ~KoTU: says
  // goodbye to every remote and closes both sockets now; the calling thread,
  // when it has left the engine's code, joins the other threads, awaits the
  // decays, prints "Exiting master.", frees the engine (which must have
  // been allocated with new) and then calls `when_done`. Nobody else may
  // destroy the engine afterwards.
  void DestroyFromOwnThread(std::function<void()> when_done);

  // The engine's own console (MakeEngineConsole), where the lines of its
  // threads go that no sink takes. Lives as long as the engine.
  LineQueue* Console() const { return console_queue.get(); }

 private:
  // Test and fuzzing access to the private steps (tests/support, fuzz/).
  friend struct EngineProbe;

  // The decay threads that run: counted up by the thread that starts one,
  // down by each as its last action; the destructor waits for zero.
  struct DecayCounter {
    kotu::Mutex mutex;
    std::condition_variable_any ended;  // signalled with mutex held, when count drops
    int count KOTU_GUARDED_BY(mutex) = 0;
  };

  // A host thread: ProcessMidiMsg's and ProcessMidiMsgToAllBut's entry,
  // which counts the call in host_calls and marks the thread as inside the
  // engine while SendMidiMsg runs.
  void SendHostMessage(const RemoteKey* except, int status, int data1, int data2) KOTU_EXCLUDES(registry_lock);
  // Their work, sent to every remote but the one with key `except` (none
  // when null); it uncounts the call as its last touch of the engine.
  void SendMidiMsg(const RemoteKey* except, int status, int data1, int data2) KOTU_EXCLUDES(registry_lock);
  // Server thread: binds, publishes the registry and the first status line,
  // then receives until the destructor stops the socket.
  void RunServer();
  // Server thread, no lock held: one received datagram of n >= 1 bytes.
  // `buffer` must have room for n + 1 bytes: a control packet's text is
  // terminated in place, after its last byte.
  void HandleDatagram(std::uint8_t* buffer, int n, const kotu::net::Address6& source) KOTU_EXCLUDES(registry_lock);
  // Server thread, no lock held: the reports of the remotes Forget has
  // removed (their lines, Left, one status line), until none is left. Runs
  // when the server is woken for them and before each report about a
  // remote, so that a forgotten remote's Left always comes before anything
  // reported about it afterwards.
  void ReportForgotten() KOTU_EXCLUDES(registry_lock);
  // Server thread, no lock held: the system says that a datagram sent to
  // `about` (address and port) found nobody there. Reported through
  // RemoteUnreachableCallback if that is a registered remote's stored
  // address, once until it is heard from again.
  void ReportUnreachable(const kotu::net::Address6& about) KOTU_EXCLUDES(registry_lock);
  // Server thread, no lock held: a report about a remote, after those of
  // the remotes forgotten so far.
  void ReportRemoteEvent(KoTUCLI::RemoteEvent event, const kotu::net::Address6& address) KOTU_EXCLUDES(registry_lock);
  // Server thread, no lock held: decodes and hands the first message of a
  // data packet from `source` to the host's MIDI callback, which runs inside it.
  void DeliverMidi(const std::uint8_t* buffer, int n, const kotu::net::Address6& source) KOTU_EXCLUDES(registry_lock);
  // Server thread, no lock held (the host's admission callback runs inside
  // it): whether a new remote at `source` may join `connected` others.
  bool Admit(const kotu::net::Address6& source, int connected) KOTU_EXCLUDES(registry_lock);
  // With registry_lock held: sends `n` bytes to every registered remote but
  // the one whose key is `except` (none when null), in key order, batched
  // where the platform allows (UdpSocket::SendToEach). A copy that cannot be
  // sent is skipped. Allocates nothing once RoomForFanOut has run, but for
  // the list of neighbours asked for while the send queue is more than half
  // full (below). `relay` (the server thread's relay only): when the room is large and
  // the server thread falls behind (RelayFallsBehind), the copies are
  // shared out over fan_out_crew's helpers, each sending its run of the
  // key order; every copy has gone when it returns either way.
  //
  // A remote that the system cannot reach on its link now (it has no
  // link-layer address for it: its machine has left the link) is held:
  // each copy to it would wait in the system, charged to the server socket,
  // until the system gave up on it seconds later, and a few hundred would
  // fill the socket's send buffer, after which every send, to any remote,
  // waits. A held remote gets one copy a second, which makes the system
  // look it up again, and is let go as soon as it is reachable again (or
  // is heard from). Held are the remotes reported unreachable that the
  // system cannot reach, and, whenever the server socket's send queue is
  // more than half full, every registered remote it cannot reach.
  void SendToRemotes(const std::uint8_t* data, std::size_t n, const RemoteKey* except, bool relay = false)
      KOTU_REQUIRES(registry_lock);
  // With registry_lock held: sends `n` bytes to the addresses in fan_out,
  // shared out over the crew for a large room (`relay`, see SendToRemotes).
  void SendFanOut(const std::uint8_t* data, std::size_t n, bool relay) KOTU_REQUIRES(registry_lock);
  // With registry_lock held: whether a copy sent `now` goes to the remote
  // `key` at `address` (see SendToRemotes).
  bool TakesCopy(const RemoteKey& key, const kotu::net::Address6& address, std::chrono::steady_clock::time_point now)
      KOTU_REQUIRES(registry_lock);
  // With registry_lock held, after a fan-out: if the server socket's send
  // queue is more than half full, holds every registered remote the system
  // cannot reach (see HOLD_CHECK_FAN_OUTS).
  void HoldUnreachableIfFilling() KOTU_REQUIRES(registry_lock);
  // With registry_lock held, after the registry has grown: makes room in
  // fan_out for every registered remote.
  void RoomForFanOut() KOTU_REQUIRES(registry_lock);
  // Server thread, no lock held, after a remote has joined `remotes`
  // others: starts the relay's helpers such a room can use.
  void GrowFanOutCrew(std::size_t remotes);
  // Server thread: true when a datagram waits behind the one being relayed
  // now, or did in the last RELAY_SHARED_HOLD: one thread's fan-out does
  // not keep up with the room.
  bool RelayFallsBehind();
  // Discovery thread: joins the group, binds, answers probes until stopped.
  void RunDiscovery();
  // Discovery thread: one received datagram of n >= 1 bytes, with room for a
  // terminator after it; `pong_text` has PONG_CAPACITY bytes.
  void HandleProbe(std::uint8_t* buffer, int n, kotu::net::Address6& source, char* pong_text);
  // Server thread (INPUT_INDICATOR) or a host thread (OUTPUT_INDICATOR); may
  // start a decay thread.
  void BumpActivity(int which) KOTU_EXCLUDES(running_decays.mutex);
  // A decay thread of its own: walks `level` down, reporting each step.
  void DecayActivity(int which, std::atomic<std::int32_t>& level) KOTU_EXCLUDES(running_decays.mutex);
  // Server thread, no lock held: asks for the status line of the registry
  // as it is now. The line is made and reported on the names thread (below),
  // so the server never waits for a name lookup.
  void UpdateStatusText() KOTU_EXCLUDES(registry_lock, status_requests.mutex);
  // The names thread: makes and reports the status line of each request, in
  // the order they were made, until none is left; then ends. Started by
  // UpdateStatusText when none runs; awaited by the destruction.
  void RunStatusNames() KOTU_EXCLUDES(status_requests.mutex);
  // The status line for `connected` (empty: the listening line), with the
  // names from the cache or looked up now. The names thread (or, where none
  // could be started, the server thread), one at a time.
  std::string StatusLineFor(const std::vector<kotu::net::Address6>& connected);
  // The steps of destruction, on the destroying thread (the host's, or the
  // engine thread a destruction was left to); each may run more than once.
  void SayGoodbye() KOTU_EXCLUDES(registry_lock);
  void StopWorkers();
  void JoinWorkers();
  void ReleaseAndAwaitDecays() KOTU_EXCLUDES(registry_lock, running_decays.mutex);
  // The last step: "Exiting master.", then the console written out (within
  // CONSOLE_FLUSH_LIMIT).
  void SayExitingAndCloseConsole();
  // The last step of each worker and decay thread: finishes the destruction
  // of `engine` if DestroyFromOwnThread left it to this thread. Only compares
  // the pointer otherwise, so `engine` may already be gone.
  static void FinishDestructionLeftHere(const KoTU* engine);

  // Made first and destroyed last, so that every line of the engine's
  // threads finds it; closed (within CONSOLE_FLUSH_LIMIT) after the last.
  std::unique_ptr<LineQueue> console_queue;
  // Written by the constructor; joined by the destructor.
  std::thread server_thread;
  std::thread discovery_thread;
  // Set by BumpActivity (server or host thread), lowered by decay threads.
  std::atomic<std::int32_t> input_level;
  std::atomic<std::int32_t> output_level;
  kotu::net::UdpSocket server_socket;                      // Send from any thread; the rest on the server thread
  kotu::net::UdpSocket discovery_socket;                   // discovery thread; Stop from the destroying thread
  kotu::net::SocketLibraryData wsa_data;                   // the constructor
  std::unique_ptr<kotu::net::Address6> server_address;     // server thread only
  std::unique_ptr<kotu::net::Address6> discovery_address;  // discovery thread only
  // Cleared by the destructor; read by the worker each names.
  std::atomic<bool> server_running;
  std::atomic<bool> discovery_running;
  // Created by the server thread once bound, released by the destructor
  // after the join; read and changed by the server thread, ProcessMidiMsg's
  // threads and the destructor.
  std::unique_ptr<RemoteRegistry> remotes KOTU_GUARDED_BY(registry_lock);
  // The addresses one fan-out sends to, in key order: filled afresh for each
  // relayed datagram and each outgoing message, with room kept for the whole
  // registry (grown when a remote joins), so that no send allocates.
  std::vector<const kotu::net::Address6*> fan_out KOTU_GUARDED_BY(registry_lock);
  // The relay's helpers for a large room, started by the server thread as
  // the room grows, joined by the destruction after the server thread.
  FanOutCrew fan_out_crew{server_socket};
  // Server thread only: until when the relay shares its fan-outs.
  std::chrono::steady_clock::time_point relay_shared_until{};
  // When HoldUnreachableIfFilling last asked the system about the remotes,
  // and the fan-outs since it last looked at the send queue.
  std::chrono::steady_clock::time_point last_hold_check KOTU_GUARDED_BY(registry_lock){};
  int fan_outs_unchecked KOTU_GUARDED_BY(registry_lock) = 0;
  kotu::Mutex registry_lock;
  // Written by the server thread once bound; read by the discovery thread.
  std::atomic<std::uint16_t> server_port;
  DecayCounter running_decays;
  // The status lines asked for and not yet reported, each the registry's
  // addresses at the time (empty: the listening line), and whether the
  // names thread runs. The thread's last touch of the engine is to clear
  // `running` with the mutex held.
  struct StatusRequests {
    kotu::Mutex mutex;
    std::condition_variable_any ended;  // signalled with mutex held, when running is cleared
    std::deque<std::vector<kotu::net::Address6>> pending KOTU_GUARDED_BY(mutex);
    bool running KOTU_GUARDED_BY(mutex) = false;
    bool stopping KOTU_GUARDED_BY(mutex) = false;
  };
  StatusRequests status_requests;
  // Names per address (16 bytes), looked up once while the remote stays
  // registered: an address without a name is kept with its address text.
  // Read and written only by the one thread that makes status lines.
  std::map<RemoteKey, std::string> status_names;
  RefusalLog refusals;  // server thread only
  // The stored addresses of the remotes Forget has removed and the server
  // thread has not yet reported, in the order they were forgotten; and
  // whether there are any, which the server reads once per datagram
  // without the lock (set and cleared under it).
  std::vector<kotu::net::Address6> forgotten KOTU_GUARDED_BY(registry_lock);
  std::atomic<bool> forgotten_pending{false};
  // The registered remotes reported unreachable and not heard from since
  // (any datagram from one takes it out again). Server thread only.
  std::set<RemoteKey> unreachable_reported;
  // The calls of ProcessMidiMsg under way: counted up on entry without a
  // lock, down under registry_lock as each call's last touch of the engine;
  // the destruction waits (host_calls_ended, with registry_lock) for zero
  // before it releases anything those calls use.
  std::atomic<int> host_calls{0};
  std::condition_variable_any host_calls_ended;
  // Set with the goodbyes (guarded by registry_lock): from then on no remote
  // is accepted or answered again, since none would hear a goodbye after.
  bool goodbyes_sent KOTU_GUARDED_BY(registry_lock) = false;
  // Set once RequestRealtime has raised the server thread: the decays and
  // the name lookups it starts go back to normal scheduling instead of
  // inheriting its own.
  std::atomic<bool> realtime_granted{false};
  // The destroying thread's own: StopWorkers has run.
  bool workers_stopped = false;
  // DestroyFromOwnThread's `when_done`; written and read by the thread that
  // finishes that destruction.
  std::function<void()> after_destruction;
};

}  // namespace kotu_native
