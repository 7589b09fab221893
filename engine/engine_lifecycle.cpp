// Construction and destruction of the engine.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "engine/console.h"
#include "engine/kotu_native.h"
#include "engine/wire.h"

namespace kotu_native {

KoTU::KoTU()
    : input_level(0), output_level(0), server_running(true), discovery_running(true), remotes(nullptr), server_port(0) {
  if (!kotu::net::StartSocketLibrary(wsa_data)) {
    PrintErrorLine("Failed to initialize Winsock", errno);
    std::exit(1);
  }
  try {
    server_thread = std::thread(&KoTU::RunServer, this);
    discovery_thread = std::thread(&KoTU::RunDiscovery, this);
  } catch (...) {
    // A worker could not be started: stop and join what did start before the
    // error reaches the caller, who releases this object's memory.
    StopWorkers();
    if (server_thread.joinable()) server_thread.join();
    server_socket.Release();
    discovery_socket.Release();
    throw;
  }
}

// Destruction steps 2 to 4: clear the running flags, close both sockets
// (which ends a receive blocked in either, and any later one), stop the
// socket library.
void KoTU::StopWorkers() {
  discovery_running.store(false);
  server_running.store(false);
  server_socket.Stop();
  discovery_socket.Stop();
  kotu::net::StopSocketLibrary();
}

KoTU::~KoTU() {
  {
    kotu::MutexLock hold(registry_lock);
    if (remotes) {
      for (const auto& [key, address] : *remotes)
        server_socket.SendTo(DISCONNECT_PACKET.bytes, DISCONNECT_PACKET.size(), address);
    }
  }
  StopWorkers();
  server_thread.join();
  discovery_thread.join();
  // Both workers are gone: nothing can use the descriptors any more.
  server_socket.Release();
  discovery_socket.Release();
  {
    kotu::MutexLock hold(registry_lock);
    remotes.reset();
  }
  {
    kotu::MutexLock hold(running_decays.mutex);
    while (running_decays.count != 0) running_decays.ended.wait(hold);
  }
  std::printf("Exiting master.");
  std::fflush(stdout);
}

}  // namespace kotu_native
