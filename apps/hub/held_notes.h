// The notes and sustain pedals that remotes hold down, so that a remote that
// leaves (or a hub that stops) leaves no note sounding.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "apps/hub/midi_text.h"

namespace kotu_hub {

// A remote's identity: the 16 bytes of its address (IPv4 in mapped form).
using RemoteId = std::array<std::uint8_t, 16>;

// Per remote and channel: the notes with a Note on and no Note off yet (a
// Note on with velocity 0 is a Note off), and whether the sustain pedal
// (CC 64) is down (value 64 or more). Thread-safe: the hub's server thread
// notes what remotes play, other threads take what ends it; no call waits
// for anything but the short hold of its own mutex.
class HeldNotes {
 public:
  // A message delivered from `remote` (status, data1, data2 as the
  // component gives them). Other messages are ignored.
  void Played(const RemoteId& remote, int status, int data1, int data2);

  // What ends everything `remote` holds, and forgets it: a Note off
  // (velocity 0) for each held note in channel and note order, then CC 64 0
  // on each channel where its pedal is down.
  std::vector<MidiMessage> Release(const RemoteId& remote);
  // The same for every remote, in the order of their identities.
  std::vector<MidiMessage> ReleaseAll();
  // The same, each remote's messages apart, in the order of their
  // identities (only remotes that held something).
  std::vector<std::pair<RemoteId, std::vector<MidiMessage>>> ReleaseEach();
  // MIDI panic: a Note off for every held note of every remote, then on each
  // of the 16 channels All Notes Off (CC 123 0) and the pedal released
  // (CC 64 0). Forgets everything.
  std::vector<MidiMessage> Panic();

  // How many notes `remote` holds now.
  int Count(const RemoteId& remote) const;

 private:
  struct Channel {
    std::bitset<128> notes;
    bool pedal = false;
  };
  using State = std::array<Channel, 16>;
  static void AppendNoteOffs(const State& state, std::vector<MidiMessage>& out);
  static void AppendRelease(const State& state, std::vector<MidiMessage>& out);

  mutable std::mutex mutex_;
  std::map<RemoteId, State> held_;  // guarded by mutex_; only remotes holding something
};

}  // namespace kotu_hub
