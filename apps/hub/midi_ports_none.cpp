// A kotu-hub built without local MIDI: network only.
#include <cstdio>

#include "apps/hub/midi_ports.h"

namespace kotu_hub {

std::string CompiledMidiSystems() { return "none"; }

bool MidiPorts::CheckChoices(const Options&) { return true; }

std::unique_ptr<MidiPorts> MidiPorts::Open(const Options& options, const std::string&, StateChanged, bool*) {
  std::fprintf(stderr, "kotu-hub: this kotu-hub was built without local MIDI (no %s); running network-only\n",
               MidiSystemName(options.midi));
  return nullptr;
}

int MidiPorts::ListPorts(MidiSystem system) {
  std::fprintf(stderr, "kotu-hub: this kotu-hub was built without local MIDI (no %s)\n", MidiSystemName(system));
  return 1;
}

}  // namespace kotu_hub
