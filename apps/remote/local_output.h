// What kotu-remote puts out of its local MIDI output port: every message
// the hub sends, and the notes among them still held there, so
// that none is left sounding when the hub goes or kotu-remote stops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "apps/hub/held_notes.h"
#include "apps/hub/midi_ports.h"
#include "apps/hub/midi_stream.h"
#include "apps/hub/midi_text.h"

namespace kotu_remote {

// Does not own the ports (which must outlive it); with none it only keeps
// count. Thread-safe: the endpoint's receive thread plays, its connection
// thread and the main thread release; one send at a time reaches the port.
class LocalOutput {
 public:
  explicit LocalOutput(kotu_hub::MidiPorts* ports) : ports_(ports) {}

  // A datagram from the hub: every message of it, as far as it is valid
  // MIDI, put out and noted. Returns where it stopped being valid MIDI.
  kotu_hub::MidiStreamEnd Play(const std::uint8_t* data, std::size_t n);
  // Ends everything the hub's messages hold down at the port: a Note off
  // (velocity 0) per held note, in channel and note order, then the pedal
  // up (CC 64 0) on each channel where it is down. Nothing when nothing is.
  void ReleaseAll();

 private:
  kotu_hub::MidiPorts* const ports_;
  std::mutex sending_;  // one message at a time to the port
  kotu_hub::HeldNotes held_;
};

}  // namespace kotu_remote
