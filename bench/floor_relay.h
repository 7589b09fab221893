// The floors the hub is measured against: the least a relay can do on this
// kernel. One thread receives a datagram and sends it to every remote but its
// sender: the naive floor with one sendto per remote, the batched floor with
// sendmmsg (every copy of a datagram in as few calls as the kernel takes). No
// console, no locks, no callbacks, no handshake: the remotes are given.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace kotu::bench {

// Owns its socket (bound to [::]:port in the namespace of the constructing
// thread) and its thread, which runs from construction to destruction.
class FloorRelay {
 public:
  enum class Sends { kOneByOne, kBatched };
  FloorRelay(std::uint16_t port, std::vector<sockaddr_in6> remotes, Sends sends = Sends::kOneByOne);
  ~FloorRelay();
  FloorRelay(const FloorRelay&) = delete;
  FloorRelay& operator=(const FloorRelay&) = delete;

  // The host path's floor: `n` bytes to every remote, one sendto each (or
  // batched), on the calling thread. One calling thread at a time.
  void SendToAll(const std::uint8_t* data, std::size_t n);

 private:
  void Run();
  // Sends `n` bytes at `data` to every remote but the one at `skip` (none
  // when null), with `msgs` as the batch's room (one entry per remote).
  void SendBatched(const std::uint8_t* data, std::size_t n, const in6_addr* skip, std::vector<mmsghdr>& msgs);

  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::vector<sockaddr_in6> remotes_;
  Sends sends_;
  std::vector<mmsghdr> host_msgs_;  // the host path's batch room
  std::thread thread_;
};

}  // namespace kotu::bench
