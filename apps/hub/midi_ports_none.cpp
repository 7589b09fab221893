// A kotu-hub (or kotu-remote) built without RtMidi: network only.
#include <cstdio>

#include "apps/hub/midi_ports.h"
#include "apps/hub/program.h"

namespace kotu_hub {

std::string CompiledMidiSystems() { return "none"; }

std::unique_ptr<MidiPorts> MidiPorts::Open(MidiSystem system) {
  const std::string line = Said("this " + ThisProgram().name + " was built without local MIDI (no " +
                                MidiSystemName(system) + "); running network-only\n");
  std::fputs(line.c_str(), stderr);
  return nullptr;
}

}  // namespace kotu_hub
