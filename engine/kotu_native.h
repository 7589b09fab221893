// The hub engine: the server (handshake and relay), the discovery responder,
// MIDI in and out, the two activity levels and the status line.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/refusal_log.h"
#include "engine/remote_registry.h"
#include "net/address.h"
#include "net/socket.h"

namespace kotu_native {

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
  void ProcessMidiMsg(int status, int data1, int data2);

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

 private:
  // Test and fuzzing access to the private steps (tests/support, fuzz/).
  friend struct EngineProbe;

  struct DecayCounter {
    std::mutex mutex;
    std::condition_variable ended;
    int count = 0;  // guarded by mutex
  };

  void RunServer();
  void HandleDatagram(std::uint8_t* buffer, int n, const kotu::net::Address6& source);
  void DeliverMidi(const std::uint8_t* buffer, int n, const kotu::net::Address6& source);
  bool Admit(const kotu::net::Address6& source, int connected);
  void RunDiscovery();
  void HandleProbe(std::uint8_t* buffer, int n, kotu::net::Address6& source, char* pong_text);
  void BumpActivity(int which);
  void DecayActivity(int which, std::atomic<std::int32_t>& level);
  void UpdateStatusText();
  // The steps of destruction; each may run more than once.
  void SayGoodbye();
  void StopWorkers();
  void JoinWorkers();
  void ReleaseAndAwaitDecays();
  // The last step of each worker and decay thread: finishes the destruction
  // of `engine` if DestroyFromOwnThread left it to this thread. Only compares
  // the pointer otherwise, so `engine` may already be gone.
  static void FinishDestructionLeftHere(const KoTU* engine);

  std::thread server_thread;
  std::thread discovery_thread;
  std::atomic<std::int32_t> input_level;
  std::atomic<std::int32_t> output_level;
  kotu::net::UdpSocket server_socket;     // Send from any thread; the rest on the server thread
  kotu::net::UdpSocket discovery_socket;  // discovery thread; Stop from the destroying thread
  kotu::net::SocketLibraryData wsa_data;
  std::unique_ptr<kotu::net::Address6> server_address;     // server thread only
  std::unique_ptr<kotu::net::Address6> discovery_address;  // discovery thread only
  std::atomic<bool> server_running;
  std::atomic<bool> discovery_running;
  std::unique_ptr<RemoteRegistry> remotes;  // guarded by registry_lock
  std::mutex registry_lock;
  std::atomic<std::uint16_t> server_port;
  DecayCounter running_decays;
  RefusalLog refusals;  // server thread only
  // Set with the goodbyes (guarded by registry_lock): from then on no remote
  // is accepted or answered again, since none would hear a goodbye after.
  bool goodbyes_sent = false;
  // The destroying thread's own: StopWorkers has run.
  bool workers_stopped = false;
  // DestroyFromOwnThread's `when_done`; written and read by the thread that
  // finishes that destruction.
  std::function<void()> after_destruction;
};

}  // namespace kotu_native
