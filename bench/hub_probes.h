// The hub's costs beyond the relay: CPU while idle, how long Dispose takes,
// and memory per registered remote.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "bench/report.h"
#include "bench/testbed.h"

namespace kotu::bench {

// The CPU time (ms) and context switches of the process's other threads
// (the engine's, the receivers', the floor's) over `seconds` of sleep.
void MeasureIdle(double seconds, ProbeResults& out);

// The remotes a hub is given: the sender and the receivers, whose control
// packets (acceptances) the receivers' readers count.
struct JoinSet {
  int sender_fd = -1;
  std::vector<int> receiver_fds;
  std::function<std::uint64_t(std::size_t)> control_packets;  // seen so far by receiver i
};

// Runs `plain` hubs that are disposed of once their handshake decays have
// ended, and `decaying` ones disposed of right after a datagram.
void MeasureDispose(const JoinSet& remotes, int plain, int decaying, ProbeResults& out);

// Joins ever more remotes (one host that routes a /64 to itself and sends
// from one of its addresses per remote) to a fresh hub, measuring heap and
// resident memory at each count of `counts` (ascending).
void MeasureMemory(Testbed& bed, const std::vector<int>& counts, ProbeResults& out);

// Joins `sender_fd` and the receivers to the hub at [2001:db8::1]:1802.
void JoinAll(const JoinSet& remotes, std::size_t receivers);

}  // namespace kotu::bench
