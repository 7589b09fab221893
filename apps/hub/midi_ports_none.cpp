// A kotu-hub (or kotu-remote) built without local MIDI: network only.
#include <cstdio>

#include "apps/hub/midi_ports.h"
#include "apps/hub/program.h"

namespace kotu_hub {

namespace {
// "this kotu-hub was built without local MIDI (no ALSA)"
std::string BuiltWithout(MidiSystem system) {
  return "this " + ThisProgram().name + " was built without local MIDI (no " + MidiSystemName(system) + ")";
}
}  // namespace

std::string CompiledMidiSystems() { return "none"; }

bool MidiPorts::CheckChoices(const Options&) { return true; }

std::unique_ptr<MidiPorts> MidiPorts::Open(const Options& options, const std::string&, StateChanged, bool*) {
  std::fputs(Said(BuiltWithout(options.midi) + "; running network-only\n").c_str(), stderr);
  return nullptr;
}

int MidiPorts::ListPorts(MidiSystem system) {
  std::fputs(Said(BuiltWithout(system) + "\n").c_str(), stderr);
  return 1;
}

}  // namespace kotu_hub
