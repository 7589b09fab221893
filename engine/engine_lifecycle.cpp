// Construction and destruction of the engine.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "engine/console.h"
#include "engine/engine_thread.h"
#include "engine/kotu_native.h"
#include "engine/thread_start.h"
#include "engine/wire.h"

namespace kotu_native {

namespace {
// The engine whose destruction DestroyFromOwnThread left to this thread.
thread_local KoTU* tls_destruction_left_here = nullptr;
}  // namespace

KoTU::KoTU()
    : console_queue(MakeEngineConsole()),
      input_level(0),
      output_level(0),
      server_running(true),
      discovery_running(true),
      remotes(nullptr),
      server_port(0) {
  if (!kotu::net::StartSocketLibrary(wsa_data)) {
    PrintErrorLine("Failed to initialize Winsock", errno);
    std::exit(1);
  }
  try {
    server_thread = StartThread(ThreadRole::kServer, [this] {
      RunServer();
      FinishDestructionLeftHere(this);
    });
    discovery_thread = StartThread(ThreadRole::kDiscovery, [this] {
      RunDiscovery();
      FinishDestructionLeftHere(this);
    });
  } catch (...) {
    // A worker could not be started. The one that did may already have
    // accepted remotes and started decays: all of it is stopped, joined and
    // awaited, as in destruction, before the error reaches the caller, who
    // releases this object's memory.
    SayGoodbye();
    StopWorkers();
    JoinWorkers();
    ReleaseAndAwaitDecays();
    console_queue->CloseWithin(CONSOLE_FLUSH_LIMIT);
    throw;
  }
}

// Destruction step 1. Once the goodbyes have gone, the server answers no
// connection request any more (see HandleDatagram).
void KoTU::SayGoodbye() {
  kotu::MutexLock hold(registry_lock);
  if (goodbyes_sent) return;
  goodbyes_sent = true;
  if (remotes) {
    for (const auto& [key, address] : *remotes)
      server_socket.SendTo(DISCONNECT_PACKET.bytes, DISCONNECT_PACKET.size(), address);
  }
}

// Destruction steps 2 to 4: clear the running flags, close both sockets
// (which ends a receive blocked in either, and any later one), stop the
// socket library.
void KoTU::StopWorkers() {
  if (std::exchange(workers_stopped, true)) return;
  {
    // No status line is asked for or reported any more.
    kotu::MutexLock hold(status_requests.mutex);
    status_requests.stopping = true;
  }
  discovery_running.store(false);
  server_running.store(false);
  server_socket.Stop();
  discovery_socket.Stop();
  kotu::net::StopSocketLibrary();
}

// Destruction step 5, for the workers that were started. A worker that is
// the calling thread (finishing a destruction left to it) is let go: it ends
// as soon as it returns.
void KoTU::JoinWorkers() {
  for (std::thread* worker : {&server_thread, &discovery_thread}) {
    if (!worker->joinable()) continue;
    if (worker->get_id() == std::this_thread::get_id())
      worker->detach();
    else
      worker->join();
  }
  // The relay's helpers, once the server thread relays no more (it has
  // ended, or is the calling thread, past its last relay).
  fan_out_crew.Stop();
}

// Destruction steps 6 and 7; both workers are gone.
void KoTU::ReleaseAndAwaitDecays() {
  // Nothing can use the descriptors any more.
  server_socket.Release();
  discovery_socket.Release();
  {
    // A host thread still inside ProcessMidiMsg (its console-line sink may
    // have disposed of this engine) uses the registry and the socket.
    kotu::MutexLock hold(registry_lock);
    while (host_calls.load() != 0) host_calls_ended.wait(hold);
    remotes.reset();
  }
  {
    // A name lookup under way is waited for: it cannot be cut short.
    kotu::MutexLock hold(status_requests.mutex);
    while (status_requests.running) status_requests.ended.wait(hold);
  }
  kotu::MutexLock hold(running_decays.mutex);
  while (running_decays.count != 0) running_decays.ended.wait(hold);
}

KoTU::~KoTU() {
  if (tls_destruction_left_here == this) return;  // FinishDestructionLeftHere has done it all
  SayGoodbye();
  StopWorkers();
  JoinWorkers();
  ReleaseAndAwaitDecays();
  SayExitingAndCloseConsole();
}

void KoTU::SayExitingAndCloseConsole() {
  // The last line waits for room in the queue, but not for ever.
  const auto deadline = std::chrono::steady_clock::now() + CONSOLE_FLUSH_LIMIT;
  {
    ConsoleScope console(Console(), deadline);
    PrintLine(LineKind::Event, "Exiting master.");
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // A stalled output holds the C library's lock on it: not touched then.
  if (console_queue->CloseWithin(std::max(left, std::chrono::milliseconds(0)))) std::fflush(stdout);
}

void KoTU::DestroyFromOwnThread(std::function<void()> when_done) {
  SayGoodbye();
  StopWorkers();
  after_destruction = std::move(when_done);
  tls_destruction_left_here = this;
}

void KoTU::FinishDestructionLeftHere(const KoTU* engine) {
  KoTU* self = tls_destruction_left_here;
  if (self == nullptr || self != engine) return;
  self->JoinWorkers();
  self->ReleaseAndAwaitDecays();
  {
    // Still inside the engine for the host's console-line sink: a disposal
    // from there is handed off, not waited for on this thread, which is
    // itself the end of one.
    EngineThreadMark mark(self);
    self->SayExitingAndCloseConsole();
  }
  std::function<void()> done = std::move(self->after_destruction);
  delete self;  // ~KoTU sees that nothing is left to do
  tls_destruction_left_here = nullptr;
  if (done) done();
}

}  // namespace kotu_native
