// kotu-hub's command line.
#pragma once

#include <optional>
#include <string>

#include "apps/hub/commentary.h"

namespace kotu_hub {

// The MIDI system that the local ports are opened on.
enum class MidiSystem { kAlsa, kJack, kNone };

// "ALSA", "JACK" or "none".
const char* MidiSystemName(MidiSystem system);

struct Options {
  MidiSystem midi = MidiSystem::kAlsa;
  LogLevel log = LogLevel::kAll;  // --log; --quiet is --log none
  bool quiet = false;             // --quiet was given
  bool script = false;            // --stdin: MIDI messages from standard input
  bool help = false;
  bool version = false;
};

// Parses the command line with getopt_long. On a usage error returns nothing
// and puts a one-line reason (without the program name) into `error`.
// Not thread-safe (getopt's state is global); called once by main().
std::optional<Options> ParseOptions(int argc, char* const* argv, std::string* error);

// What --help prints.
std::string HelpText();
// What --version prints; names the MIDI systems this build can open.
std::string VersionText();

}  // namespace kotu_hub
