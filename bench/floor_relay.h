// The floor the hub is measured against: the least a relay can do on this
// kernel. One thread receives a datagram and sends it, with one sendto per
// remote, to every remote but its sender. No console, no locks, no callbacks,
// no handshake: the remotes are given.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace kotu::bench {

// Owns its socket (bound to [::]:port in the namespace of the constructing
// thread) and its thread, which runs from construction to destruction.
class FloorRelay {
 public:
  FloorRelay(std::uint16_t port, std::vector<sockaddr_in6> remotes);
  ~FloorRelay();
  FloorRelay(const FloorRelay&) = delete;
  FloorRelay& operator=(const FloorRelay&) = delete;

  // The host path's floor: `n` bytes to every remote, one sendto each, on
  // the calling thread.
  void SendToAll(const std::uint8_t* data, std::size_t n) const;

 private:
  void Run();

  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::vector<sockaddr_in6> remotes_;
  std::thread thread_;
};

}  // namespace kotu::bench
