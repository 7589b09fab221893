// What one side (hub or floor) of one scenario measured, summed over its
// rounds, and the scenario it belongs to.
#pragma once

#include <cstdint>
#include <string>

#include "bench/kernel_drops.h"
#include "bench/latency_histogram.h"

namespace kotu::bench {

struct Figures {
  std::uint64_t sent = 0;
  std::uint64_t slowest = 0;    // received by the slowest receiver
  std::uint64_t unmatched = 0;  // host messages whose send time was lost (see Receivers)
  double seconds = 0;           // sending time
  LatencyHistogram latency;
  std::uint64_t allocations = 0;  // operator new calls during the runs
  std::uint64_t writes = 0;       // write calls during the runs
  std::uint64_t lines = 0;        // commentary lines written during the runs (file only)
  std::uint64_t dropped = 0;      // commentary lines kotu-hub's queue dropped (hub-* consoles)
  KernelDrops drops;              // datagrams the kernel dropped during the runs

  void Add(const Figures& run) {
    sent += run.sent;
    slowest += run.slowest;
    unmatched += run.unmatched;
    seconds += run.seconds;
    latency.Merge(run.latency);
    allocations += run.allocations;
    writes += run.writes;
    lines += run.lines;
    dropped += run.dropped;
    drops.Add(run.drops);
  }
  double Loss() const { return sent ? 1.0 - static_cast<double>(slowest) / static_cast<double>(sent) : 0.0; }
  double DeliveredPerSecond() const { return seconds > 0 ? static_cast<double>(slowest) / seconds : 0.0; }
};

struct Scenario {
  // "relay": remote to remotes; "host": ProcessMidiMsg to remotes; "room":
  // every one of `receivers` remotes plays `rate` messages a second and each
  // goes to all the others (sent and received then count copies).
  std::string path;
  int receivers = 0;      // K, or the remotes in the room
  double rate = 0;        // messages per second (per remote in a room); 0: flood
  std::string console;    // "file" or "quiet"
  bool busy = false;      // measured with a busy loop on every CPU
  bool realtime = false;  // the hub's MIDI thread asked for SCHED_FIFO (the floors never are)
  // The hub, the naive floor (one sendto per copy) and the batched floor
  // (sendmmsg); a side that did not run has sent == 0.
  Figures hub, floor, batched;
};

}  // namespace kotu::bench
