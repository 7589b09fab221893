// Which program the shared parts serve (kotu-hub, kotu-remote): the name its
// messages start with and the name of its MIDI ports.
#pragma once

#include <string>

namespace kotu_hub {

struct Program {
  std::string name = "kotu-hub";       // "kotu-hub: stdin line 3: ..."
  std::string port_name = "KoTU Hub";  // both local MIDI ports
  // The program's own words in the lines of the shared parts:
  // "MIDI from a remote not put out ..."
  std::string output_source = "a remote";
  // "... MIDI input messages dropped: they came faster than the hub sent them"
  std::string input_sender = "the hub";
  // What goes on while the JACK server is away: "the JACK server has gone
  // away: remotes still play to each other, and ..."
  std::string while_jack_away = "remotes still play to each other";
  // "...: the MIDI ports open when it runs, and remotes play to each other
  // meanwhile"
  std::string until_jack_runs = "remotes play to each other meanwhile";
};

// Set once, by main(), before any other thread starts; read afterwards from
// any thread. Until then it is kotu-hub.
void SetProgram(const Program& program);
const Program& ThisProgram();

// `line` with the program's name in front ("kotu-hub: " + line).
std::string Said(const std::string& line);
// The error printer's line for the current C error code, with the program's
// name in front: "kotu-hub: <line>: <error text>" on standard error.
void SayError(const std::string& line);

}  // namespace kotu_hub
