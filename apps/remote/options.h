// kotu-remote's command line.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "apps/hub/options.h"

namespace kotu_remote {

using kotu_hub::MidiSystem;

// --midi, --midi-in, --midi-out and --list-ports are kotu-hub's.
struct Options : kotu_hub::MidiChoice {
  bool list = false;                     // --list: print the hubs that answer, then exit
  bool script = false;                   // --stdin: MIDI messages from standard input
  bool print = false;                    // --print: MIDI from the hub as hex lines on standard output
  std::string hub;                       // HUB[:PORT] as given; empty: the first hub found
  std::string local = "::";              // --local: this remote's address
  std::chrono::milliseconds wait{1000};  // --wait: how long hubs may take to answer
  bool realtime = true;                  // --no-realtime: leave the MIDI thread's scheduling alone
  bool help = false;
  bool version = false;
};

// Parses the command line with getopt_long. On a usage error returns nothing
// and puts a one-line reason (without the program name) into `error`.
// Not thread-safe (getopt's state is global).
std::optional<Options> ParseOptions(int argc, char* const* argv, std::string* error);
// The same, after the configuration file that `places` lead to
// (kotu_hub::ReadConfigFile: kotu-remote.conf, which the command line
// overrides); a reason about a line of the file starts with "FILE:LINE: ".
// Called once by main(). (Call it as kotu_remote::ParseOptions: the places'
// namespace brings kotu-hub's in too.)
std::optional<Options> ParseOptions(int argc, char* const* argv, const kotu_hub::ConfigPlaces& places,
                                    std::string* error);

// What --help prints.
std::string HelpText();
// What --version prints.
std::string VersionText();

}  // namespace kotu_remote
