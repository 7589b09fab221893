// Sending at a steady rate, or as fast as possible.
#pragma once

#include <sys/prctl.h>
#include <time.h>

#include <cstdint>

namespace kotu::bench {

struct Paced {
  std::uint64_t sent = 0;
  double seconds = 0;  // from the first send to the end of the last
};

inline std::uint64_t MonotonicNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}

// Calls emit(seq) for seq = 0, 1, ... at `rate` per second (0: back to back)
// for `seconds`. Message i is due at start + i / rate; the loop sleeps until
// then on an absolute deadline, so a late wake-up does not shift the rest.
// emit returns how many messages it sent (a batch may send several).
template <class Emit>
Paced PaceLoop(double rate, double seconds, Emit&& emit) {
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);  // wake on time, not up to 50 us late
  const std::uint64_t start = MonotonicNs();
  const auto span = static_cast<std::uint64_t>(seconds * 1e9);
  std::uint64_t seq = 0;
  for (;;) {
    if (rate > 0) {
      const auto due = start + static_cast<std::uint64_t>(static_cast<double>(seq) * 1e9 / rate);
      if (due - start >= span) break;
      timespec t{static_cast<time_t>(due / 1000000000u), static_cast<long>(due % 1000000000u)};
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) != 0) {
      }
    } else if (MonotonicNs() - start >= span) {
      break;
    }
    seq += emit(seq);
  }
  return {seq, static_cast<double>(MonotonicNs() - start) / 1e9};
}

}  // namespace kotu::bench
