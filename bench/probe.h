// What the benchmark's remotes send, and the clock they stamp it with.
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kotu::bench {

// The kernel stamps arriving datagrams (SO_TIMESTAMPNS) on this clock, so the
// sender stamps its probes on it too; sender and receivers share one machine.
inline std::uint64_t NowNs() {
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}

// A data packet the hub relays whole: Note on (channel 1, note 60, velocity
// 100), then the run it belongs to, its sequence number and its send time,
// little-endian.
//
//   90 3C 64 | run (4) | seq (8) | sent_ns (8)      23 bytes
inline constexpr std::size_t kProbeSize = 23;
inline constexpr std::uint8_t kProbeHead[3] = {0x90, 0x3C, 0x64};

inline void EncodeProbe(std::uint8_t* p, std::uint32_t run, std::uint64_t seq, std::uint64_t sent_ns) {
  std::memcpy(p, kProbeHead, 3);
  std::memcpy(p + 3, &run, 4);
  std::memcpy(p + 7, &seq, 8);
  std::memcpy(p + 15, &sent_ns, 8);
}

struct Probe {
  std::uint32_t run;
  std::uint64_t seq;
  std::uint64_t sent_ns;
};

inline bool DecodeProbe(const std::uint8_t* p, std::size_t n, Probe& out) {
  if (n != kProbeSize || std::memcmp(p, kProbeHead, 3) != 0) return false;
  std::memcpy(&out.run, p + 3, 4);
  std::memcpy(&out.seq, p + 7, 8);
  std::memcpy(&out.sent_ns, p + 15, 8);
  return true;
}

// The host path sends plain 3-byte Note on messages, so its sequence number
// travels in the message itself: 4 bits in the channel, 7 in the note, 7 in
// the velocity. The send times wait in a ring of that many slots.
inline constexpr unsigned kHostSeqBits = 18;
inline constexpr std::uint32_t kHostRingSize = 1u << kHostSeqBits;

struct HostMessage {
  int status, data1, data2;
};
inline HostMessage EncodeHostMessage(std::uint32_t seq) {
  return {0x90 | static_cast<int>(seq & 0xF), static_cast<int>((seq >> 4) & 0x7F),
          static_cast<int>((seq >> 11) & 0x7F)};
}
// The slot of a received 3-byte host message, or -1 for anything else.
inline long DecodeHostMessage(const std::uint8_t* p, std::size_t n) {
  if (n != 3 || (p[0] & 0xF0) != 0x90 || p[1] > 0x7F || p[2] > 0x7F) return -1;
  return static_cast<long>((p[0] & 0xFu) | (unsigned{p[1]} << 4) | (unsigned{p[2]} << 11));
}

}  // namespace kotu::bench
