// A second hub on one machine: the server port it took, its ports' names.
#pragma once

#include <string>

#include "apps/hub/options.h"

namespace kotu_hub {

// The name of the MIDI ports of a hub whose server is on `server_port`:
// "KoTU Hub" on 1802 (and on 0, not known), "KoTU Hub 1803" on 1803 and so
// on, so that each hub on a machine has ports of its own names.
std::string PortName(unsigned server_port);

// What a hub that did not get port 1802 says (without "kotu-hub: "), naming
// its ports as `system` shows them; empty on port 1802.
std::string SecondHubLine(unsigned server_port, MidiSystem system);

}  // namespace kotu_hub
