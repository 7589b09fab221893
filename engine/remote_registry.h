// The registry of connected remotes: who may send MIDI to the engine and who
// receives relayed and outgoing MIDI.
#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>

#include "net/address.h"

namespace kotu_native {

// A remote's identity: the 16 bytes of its IP address (IPv4 peers in their
// IPv4-mapped form) as two little-endian 64-bit halves. Port, flow
// information and scope id play no part. Keys order by `first`, then
// `second`, as unsigned integers; that order is the order of every iteration.
struct RemoteKey {
  std::uint64_t first = 0;   // address bytes 0..7, byte 0 least significant
  std::uint64_t second = 0;  // address bytes 8..15, byte 8 least significant

  static RemoteKey FromAddress(const std::uint8_t bytes[16]) {
    RemoteKey key;
    for (int i = 7; i >= 0; --i) key.first = (key.first << 8) | bytes[i];
    for (int i = 15; i >= 8; --i) key.second = (key.second << 8) | bytes[i];
    return key;
  }
  static RemoteKey FromAddress(const kotu::net::Address6& a) { return FromAddress(a.bytes); }

  friend auto operator<=>(const RemoteKey&, const RemoteKey&) = default;
};

// Ordered map from RemoteKey to the remote's stored address: a copy of the
// address its connection request came from, port set to 1802. Owns the
// stored addresses. Beside them, the registered remotes whose copies are
// held back (the engine's SendToRemotes), each with the time of the last
// copy that went to it. Not synchronised: the engine's registry_lock guards
// it.
class RemoteRegistry {
 public:
  using Map = std::map<RemoteKey, kotu::net::Address6>;
  using Clock = std::chrono::steady_clock;

  const kotu::net::Address6* find(const RemoteKey& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
  }
  // Adds an entry for a key that is absent; an existing entry stays as it is.
  void insert(const RemoteKey& key, const kotu::net::Address6& address) { entries_.emplace(key, address); }
  // True when there was an entry to remove. Its hold goes with it.
  bool erase(const RemoteKey& key) {
    held_.erase(key);
    return entries_.erase(key) != 0;
  }
  std::size_t size() const { return entries_.size(); }

  // Holds back the copies to a registered remote, the last having gone at
  // `last_copy`; one held already stays as it is.
  void hold(const RemoteKey& key, Clock::time_point last_copy) {
    if (entries_.count(key) != 0) held_.try_emplace(key, last_copy);
  }
  void release(const RemoteKey& key) { held_.erase(key); }
  bool any_held() const { return !held_.empty(); }
  // The time of the last copy to a held remote, or nullptr when it is not
  // held.
  Clock::time_point* held(const RemoteKey& key) {
    auto it = held_.find(key);
    return it == held_.end() ? nullptr : &it->second;
  }

  // Ascending key order.
  Map::const_iterator begin() const { return entries_.begin(); }
  Map::const_iterator end() const { return entries_.end(); }

 private:
  Map entries_;
  std::map<RemoteKey, Clock::time_point> held_;  // keys of entries_ only
};

}  // namespace kotu_native
