// Datagrams the kernel dropped on the way, counted where it counts them: a
// relay's own receive buffer and its failed sends (the hub's namespace),
// every CPU's input backlog (the veth links), and the receivers' sockets. A
// dropped copy is lost MIDI; the bench reports them beside what arrived.
#pragma once

#include <cstdint>
#include <vector>

namespace kotu::bench {

struct KernelDrops {
  std::uint64_t relay_receive = 0;  // Udp6RcvbufErrors: a relay's socket was full
  std::uint64_t relay_send = 0;     // Udp6SndbufErrors + Ip6OutDiscards: a send refused (ENOBUFS, EAGAIN)
  std::uint64_t backlog = 0;        // /proc/net/softnet_stat: a CPU's input backlog was full
  std::uint64_t receivers = 0;      // SK_MEMINFO_DROPS of the receivers' sockets

  std::uint64_t Total() const { return relay_receive + relay_send + backlog + receivers; }
  KernelDrops Since(const KernelDrops& before) const {
    return {relay_receive - before.relay_receive, relay_send - before.relay_send, backlog - before.backlog,
            receivers - before.receivers};
  }
  void Add(const KernelDrops& d) {
    relay_receive += d.relay_receive;
    relay_send += d.relay_send;
    backlog += d.backlog;
    receivers += d.receivers;
  }
};

// The counters as they stand. Call on a thread in the relays' namespace.
KernelDrops ReadKernelDrops(const std::vector<int>& receiver_fds);

}  // namespace kotu::bench
