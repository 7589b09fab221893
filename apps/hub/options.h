// kotu-hub's command line.
#pragma once

#include <optional>
#include <string>

#include "apps/hub/admission_rules.h"
#include "apps/hub/command_line.h"
#include "apps/hub/commentary.h"
#include "apps/hub/config_file.h"

namespace kotu_hub {

// The MIDI system that the local ports are opened on: on Linux the ALSA
// sequencer or JACK, on Windows its multimedia MIDI (winmm).
enum class MidiSystem { kAlsa, kJack, kWinmm, kNone };

#ifdef _WIN32
constexpr MidiSystem kDefaultMidiSystem = MidiSystem::kWinmm;
#else
constexpr MidiSystem kDefaultMidiSystem = MidiSystem::kAlsa;
#endif

// "ALSA", "JACK", "Windows MIDI" or "none".
const char* MidiSystemName(MidiSystem system);

// The SCHED_FIFO priority both programs ask for their MIDI threads: above
// every ordinary thread, below JACK's own (10 by default), so that the audio
// engine keeps the upper hand.
inline constexpr int kRealtimePriority = 5;

struct Options {
  MidiSystem midi = kDefaultMidiSystem;
  // --midi-in, --midi-out: an existing port by number or part of its name,
  // or empty. On Windows the ports opened; on Linux those that the hub's
  // own ports are connected to.
  std::string midi_in, midi_out;
  bool list_ports = false;        // --list-ports: show the ports and exit
  LogLevel log = LogLevel::kAll;  // --log; --quiet is --log none
  bool quiet = false;             // --quiet was given
  bool script = false;            // --stdin: MIDI messages from standard input
  // --no-realtime: leave the MIDI thread's scheduling alone. Windows has no
  // SCHED_FIFO to ask for, so there it is never asked.
#ifdef _WIN32
  bool realtime = false;
#else
  bool realtime = true;
#endif
  AdmissionRules admission;  // --allow, --max-remotes, --ask
  bool help = false;
  bool version = false;
};

// A --midi value of this platform ("alsa", "jack", "none"; on Windows
// "winmm", "none") into `system`. False for anything else.
bool ParseMidiSystem(const char* text, MidiSystem* system);
// Those values, for a message: "alsa, jack or none".
const char* MidiSystemWords();

// Parses the command line with getopt_long. On a usage error returns nothing
// and puts a one-line reason (without the program name) into `error`.
// Not thread-safe (getopt's state is global).
std::optional<Options> ParseOptions(int argc, char* const* argv, std::string* error);
// The same, after the configuration file that `places` lead to
// (ReadConfigFile: kotu-hub.conf, which the command line overrides); a
// reason about a line of the file starts with "FILE:LINE: ". Called once by
// main().
std::optional<Options> ParseOptions(int argc, char* const* argv, const ConfigPlaces& places, std::string* error);

// What --help prints.
std::string HelpText();
// What --version prints; names the MIDI systems this build can open.
std::string VersionText();

}  // namespace kotu_hub
