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

// The local MIDI options that both programs take, by these values in their
// getopt tables: -m/--midi ('m'), --midi-in, --midi-out, --list-ports.
inline constexpr int kMidiInOption = 0x4001;
inline constexpr int kMidiOutOption = 0x4002;
inline constexpr int kListPortsOption = 0x4003;

// The choice of local MIDI that those options make.
struct MidiChoice {
  MidiSystem midi = kDefaultMidiSystem;  // --midi
  // --midi-in, --midi-out: an existing port by number or part of its name,
  // or empty. On Windows the ports opened; on Linux those that the
  // program's own ports are connected to.
  std::string midi_in, midi_out;
  bool list_ports = false;  // --list-ports: show the ports and exit
};

// Takes getopt_long's option `c` into `choice` when it is one of those
// (optarg is its value, `as_given` the argument it came in): true, or false
// with the reason in `error` when the value is wrong. Nothing for any other
// option.
std::optional<bool> TakeMidiOption(int c, const char* as_given, MidiChoice* choice, std::string* error);
// False, with the reason in `error`, when the options together make no
// sense: --midi-in, --midi-out or --list-ports with --midi none. The reason
// starts with the file and line ("FILE:3: ") of the first option it names
// that came from the configuration file (ScanOptions over `args` noted it).
bool CheckMidiChoice(const MidiChoice& choice, const ArgumentList& args, std::string* error);

struct Options : MidiChoice {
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
  // --forget-unreachable SECONDS: forget a remote that has stayed
  // unreachable that long; 0 (the default): never.
  int forget_unreachable = 0;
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
