#include "apps/hub/second_hub.h"

namespace kotu_hub {

namespace {
constexpr unsigned kFirstServerPort = 1802;
}

std::string PortName(unsigned server_port) {
  if (server_port == 0 || server_port == kFirstServerPort) return "KoTU Hub";
  return "KoTU Hub " + std::to_string(server_port);
}

std::string SecondHubLine(unsigned server_port, MidiSystem system) {
  if (server_port == 0 || server_port == kFirstServerPort) return {};
  const std::string name = PortName(server_port);
  std::string ports;
  switch (system) {
    case MidiSystem::kJack:
      // JACK gives the second client of one name the suffix "-01".
      ports = "its MIDI ports are \"" + name + ":" + name + "\" (output) and \"" + name + "-01:" + name +
              "\" (input) on JACK";
      break;
    case MidiSystem::kAlsa:
      ports = "its MIDI ports are named \"" + name + "\"";
      break;
    case MidiSystem::kWinmm:  // no virtual ports there, so no names of its own
      ports = "it opens the existing MIDI ports that --midi-in and --midi-out name";
      break;
    case MidiSystem::kNone:
      ports = "it has no MIDI ports";
      break;
  }
  // Discovery answers on the next free port (1813 beside a hub on 1812):
  // remotes that probe every discovery port, as KoTU remotes do, find both.
  return "UDP port " + std::to_string(kFirstServerPort) +
         " is taken (another kotu-hub runs here?), so this hub is on port " + std::to_string(server_port) +
         ": discovery finds both hubs (a remote that probes only port 1812 finds the other one); " + ports;
}

}  // namespace kotu_hub
