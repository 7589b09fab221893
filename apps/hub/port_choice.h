// Choosing existing MIDI ports by number or name, and listing them.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kotu_hub {

// The port `wanted` names among `names` (in the MIDI system's order): a
// number is the port's index; otherwise the first name that equals `wanted`
// ignoring case, else the first that contains it ignoring case (ASCII).
std::optional<std::size_t> ChoosePort(const std::vector<std::string>& names, const std::string& wanted);

// Whether `port` (as the MIDI system lists it) is one of the ports this
// program opens under `own` (PortName): on JACK "<own>:<own>" or
// "<own>-NN:<own>" (JACK numbers a client name that is taken), on the ALSA
// sequencer "<own>:<own> C:P".
bool IsOwnPort(const std::string& port, const std::string& own);

// The port `wanted` names among `names` as ChoosePort chooses it, with this
// program's own ports (`own`) left out of the choice and of the numbering:
// an index into `names`.
std::optional<std::size_t> ChooseOtherPort(const std::vector<std::string>& names, const std::string& wanted,
                                           const std::string& own);

// The line for a `wanted` that names no port, for example
//   kotu-hub: no MIDI input port matches "keys"; the input ports are: 0 "Thru", 1 "Synth"
// `direction` is "input" or "output"; names are escaped.
std::string UnknownPortLine(const char* direction, const std::string& wanted, const std::vector<std::string>& names);

// What --list-ports prints for the ports of `system` (a name such as "ALSA").
std::string PortListText(const std::string& system, const std::vector<std::string>& inputs,
                         const std::vector<std::string>& outputs);

}  // namespace kotu_hub
