// The benchmark's network: the hub's namespace with its bridge (the calling
// thread's, from construction on), one sender and up to K receivers, each a
// host in a namespace of its own on that bridge. Built on the test suite's
// NetLab; nothing here reaches any network but the ones it makes.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/netlab.h"

namespace kotu::bench {

// An IPv6 socket address for `text` (an IPv6 literal) and `port`.
sockaddr_in6 MakeAddress(const std::string& text, std::uint16_t port);

// Owns the namespaces (through NetLab). Not copyable.
class Testbed {
 public:
  // Moves the calling thread into the hub's namespace and makes the sender
  // and `receivers` receiving hosts. Throws std::runtime_error on failure.
  explicit Testbed(int receivers);

  kotu::testing::NetLab& lab() { return lab_; }
  const kotu::testing::NetLab::Host& sender() const { return *sender_; }
  const kotu::testing::NetLab::Host& receiver(std::size_t i) const { return *receivers_[i]; }
  std::size_t receivers() const { return receivers_.size(); }
  // Each host's link takes what arrives on it in on any CPU (receive packet
  // steering), not on the CPU of the sending thread, as remotes on machines
  // of their own would. Set inside each host's namespace only.
  void SpreadReceiving();
  // One more host, for the registry probes.
  const kotu::testing::NetLab::Host& AddHost() { return lab_.AddHost(); }

 private:
  kotu::testing::NetLab lab_;
  const kotu::testing::NetLab::Host* sender_ = nullptr;
  std::vector<const kotu::testing::NetLab::Host*> receivers_;
};

struct SocketOptions {
  int receive_buffer = 0;   // bytes, forced (root); 0 keeps the default
  bool timestamps = false;  // SO_TIMESTAMPNS: the kernel's arrival time on every datagram
  bool free_bind = false;   // may send from addresses the host routes locally but does not hold
};

// A dual-stack UDP socket created inside `host`'s namespace (it stays there
// whatever thread uses it), bound to [::]:port. Returns the descriptor, which
// the caller owns; throws on failure.
int OpenSocketIn(const kotu::testing::NetLab::Host& host, std::uint16_t port, const SocketOptions& options);

}  // namespace kotu::bench
