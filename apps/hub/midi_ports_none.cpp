// A kotu-hub built without RtMidi: network only.
#include <cstdio>

#include "apps/hub/midi_ports.h"

namespace kotu_hub {

std::string CompiledMidiSystems() { return "none"; }

std::unique_ptr<MidiPorts> MidiPorts::Open(MidiSystem system, const std::string&, StateChanged) {
  std::fprintf(stderr, "kotu-hub: this kotu-hub was built without local MIDI (no %s); running network-only\n",
               MidiSystemName(system));
  return nullptr;
}

}  // namespace kotu_hub
