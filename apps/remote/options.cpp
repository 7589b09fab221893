/*
 * Builds the Options that main runs on from the command line and, in one of the two ParseOptions,
 * a configuration file. Both overloads wrap the arguments in an ArgumentList and end in
 * ParseArguments, so the same checks apply either way. The option table serves the command line
 * and the file's rules alike. Any failure gives an empty result with one message in `error`. The
 * help and version texts are built here too.
 */
#include "apps/remote/options.h"

#include <getopt.h>

#include <cstdlib>

#include "apps/hub/config_file.h"
#include "apps/hub/midi_ports.h"
#include "remote/remote_endpoint.h"

#ifndef KOTU_VERSION
// Used when the build does not define the version; a definition has to be text, as VersionText
// appends it to a string.
#define KOTU_VERSION "unknown"
#endif

namespace kotu_remote {

namespace {

// Values for options without a short letter. They start at 256, above any character code, so that
// none can be taken for a letter such as 'l' or 'w'.
enum LongOnly { kStdin = 256, kPrint, kLocal, kNoRealtime };

// With a null flag, getopt_long returns the last field, which is what `take` switches on. Options
// with a short letter carry that letter, so -w and --wait arrive as the same case. The row of
// zeros ends the table and must stay last.
const option kLongOptions[] = {
    {"list", no_argument, nullptr, 'l'},
    {"midi", required_argument, nullptr, 'm'},
    {"midi-in", required_argument, nullptr, kotu_hub::kMidiInOption},
    {"midi-out", required_argument, nullptr, kotu_hub::kMidiOutOption},
    {"list-ports", no_argument, nullptr, kotu_hub::kListPortsOption},
    {"stdin", no_argument, nullptr, kStdin},
    {"no-realtime", no_argument, nullptr, kNoRealtime},
    {"print", no_argument, nullptr, kPrint},
    {"local", required_argument, nullptr, kLocal},
    {"wait", required_argument, nullptr, 'w'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"config", required_argument, nullptr, kotu_hub::kConfigOption},
    {nullptr, 0, nullptr, 0},
};
// The leading colon makes getopt return ':' for a missing argument, apart from '?' for an unknown
// option, and keeps it from printing messages itself. A colon after a letter means that it takes a
// value: m and w do.
constexpr const char* kShortOptions = ":lm:w:hV";

// What kotu-remote.conf may hold: every option but those that make the
// remote do something else than run.
const kotu_hub::ConfigRules kConfigRules = {
    "kotu-remote", kShortOptions, kLongOptions, {"help", "version", "config", "list-ports", "list"}, {}};

// Seconds, from 0.1 to 60, with up to three decimals.
bool ParseSeconds(const char* text, std::chrono::milliseconds* wait) {
  char* end = nullptr;
  // strtod follows LC_NUMERIC. main takes only LC_CTYPE from the environment, so the decimal point
  // is a dot whatever the user's language.
  const double seconds = std::strtod(text, &end);
  // Refuses text with no number in it and text with something after the number, such as "2s". The
  // range is written as a negated test so that "nan", which fails every comparison, is refused as
  // well. `wait` keeps its value on failure.
  if (end == text || *end != '\0' || !(seconds >= 0.1 && seconds <= 60)) return false;
  *wait = std::chrono::milliseconds(static_cast<long>(seconds * 1000 + 0.5));
  // The half added above rounds to the nearest millisecond: "0.25" gives 250.5 and so 250,
  // "1.2346" gives 1235.1 and so 1235.
  return true;
}

// Reads the options first, then the one optional hub, then checks the combinations, which can be
// judged only when everything has been read. `error` must not be null.
std::optional<Options> ParseArguments(kotu_hub::ArgumentList& args, std::string* error) {
  const int argc = args.argc();
  char* const* argv = args.argv();
  Options options;
  // Called with one option at a time; false ends the parse with `error` set. optarg holds the
  // value of the option in hand, so it has to be used before the next one is scanned.
  const auto take = [&options, error](int c, const char* as_given) {
    // An empty result means that the option is not one of the shared MIDI options and is left to
    // the switch below; otherwise the answer, good or bad, is final.
    if (const std::optional<bool> taken = kotu_hub::TakeMidiOption(c, as_given, &options, error)) return *taken;
    switch (c) {
      case 'l':
        options.list = true;
        break;
      case kNoRealtime:
        options.realtime = false;
        break;
      case kStdin:
        options.script = true;
        break;
      case kPrint:
        options.print = true;
        break;
      case kLocal:
        options.local = optarg;  // checked when the remote opens its port
        break;
      case 'w':
        if (!ParseSeconds(optarg, &options.wait)) {
          *error =
              kotu_hub::OptionName(c, as_given) + " must be a number of seconds from 0.1 to 60, not '" + optarg + "'";
          return false;
        }
        break;
    }
    return true;
  };
  // Help and version are handed over as flags of their own, which is why the switch above has no
  // case for 'h' or 'V'.
  if (!kotu_hub::ScanOptions(args, kShortOptions, kLongOptions, &options.help, &options.version, error, take))
    return std::nullopt;
  if (optind < argc) {
    // Stepping optind past the hub leaves only surplus arguments for the check further down: in
    // "kotu-remote studio.local other", "other" is what remains.
    options.hub = argv[optind++];  // an address, or a name looked up when kotu-remote starts
    // An empty hub in Options means that none was named, and kotu-remote then joins the first one
    // that answers. An explicit "", perhaps from an unset shell variable, must therefore stop here
    // rather than join some other hub.
    if (options.hub.empty()) {
      *error = "the hub's address is empty";
      return std::nullopt;
    }
  }
  if (!kotu_hub::NoArgumentLeft(argc, argv, error)) return std::nullopt;
  // Listing probes for every hub, so a named one would have no effect; it is refused rather than
  // ignored.
  if (options.list && !options.hub.empty()) {
    *error = "--list takes no hub address";
    return std::nullopt;
  }
  if (options.list_ports && !options.hub.empty()) {
    *error = "--list-ports takes no hub address";
    return std::nullopt;
  }
  if (!kotu_hub::CheckMidiChoice(options, args, error)) return std::nullopt;
  return options;
}

}  // namespace

// Reads the command line alone, without looking for a configuration file.
std::optional<Options> ParseOptions(int argc, char* const* argv, std::string* error) {
  kotu_hub::ArgumentList args(argc, argv);
  return ParseArguments(args, error);
}

// The file is read into the argument list before the scan, so its options pass through the same
// `take` and get the same value checks as typed ones. A file that cannot be accepted ends the
// parse before the command line is looked at.
std::optional<Options> ParseOptions(int argc, char* const* argv, const kotu_hub::ConfigPlaces& places,
                                    std::string* error) {
  kotu_hub::ArgumentList args(argc, argv);
  if (!kotu_hub::ReadConfigFile(kConfigRules, places, &args, error)) return std::nullopt;
  return ParseArguments(args, error);
}

// The raw string is printed as it stands, line breaks and quotes included, and ends at the first
// closing parenthesis followed directly by a double quote, so the text must not contain that pair.
// Its option list, ranges and exit statuses are plain text: a change to kLongOptions, to
// ParseSeconds' limits or to what main returns has to be made here as well.
std::string HelpText() {
  return R"(Usage: kotu-remote [OPTION]... [HUB[:PORT]]
       kotu-remote --list [OPTION]...
       kotu-remote --list-ports [--midi=SYSTEM]
Makes this computer a remote of a KoTU hub: joins the hub named (its host
name, IPv4 or IPv6 address, with its server port if not 1802: studio.local,
192.0.2.1:1803, [fe80::1%eth0]:1803), or the first hub that answers a probe
on the local links. What is played into the local MIDI input goes to the hub, and so to
the hub's computer and every other remote; what the hub sends comes out of
the local MIDI output. Stays joined when the hub restarts. Runs until SIGINT
(Ctrl-C), SIGTERM or SIGHUP, then says goodbye to the hub and exits.

Options:
  -l, --list          probe the local links, print one line per hub that
                      answers (its address, its server port and, where a
                      name lookup gives one, its name), and exit
  -m, --midi=SYSTEM   where to open the local MIDI ports: alsa (the ALSA
                      sequencer, the default), jack (a running JACK server),
                      or none (network only)
      --midi-in=PORT  connect the input port to the existing port PORT,
                      which plays into it: its number in --list-ports, or a
                      part of its name (any case)
      --midi-out=PORT connect the output port to the existing port PORT
                      (the same)
      --list-ports    show the MIDI ports there are to choose from and exit
      --stdin         also send MIDI messages from standard input, one per
                      line, as hex bytes with the status byte first
                      ("90 3C 64" is a Note on); text from a # on is a
                      comment, a line that is not a message is reported and
                      skipped, and the end of the input leaves the remote
                      running
      --print         write every MIDI datagram from the hub on standard
                      output as one line of hex bytes ("90 3C 64")
      --local=ADDRESS this remote's own address (default: all of them);
                      one remote per address, as the hub sends to port 1802
  -w, --wait=SECONDS  how long hubs may take to answer a probe (default 1)
      --no-realtime   leave the scheduling of the thread that receives the
                      hub's MIDI as it is; by default kotu-remote asks for
                      real-time scheduling (SCHED_FIFO, priority 5) for it
                      and says in one line if the system refuses (a user
                      needs an RLIMIT_RTPRIO of 5 or more: the audio group's
                      limits, or LimitRTPRIO= in a systemd unit)
      --config=FILE   read the options in FILE rather than in the usual
                      configuration file (below); one that cannot be read
                      is an error
  -h, --help          show this help and exit
  -V, --version       show the version and exit

Configuration file: kotu-remote reads options from
$XDG_CONFIG_HOME/kotu/kotu-remote.conf (~/.config/kotu/kotu-remote.conf
when XDG_CONFIG_HOME is unset or empty) or, if there is no such file, from
/etc/kotu/kotu-remote.conf (one file only), before the command line. The
command line wins: an option given there replaces the file's. One option a
line, its long name without the dashes, "=" and its value: "midi = jack",
"wait = 2"; an option without a value takes true or false (yes or no):
"print = true". A line that starts with # is a comment; a # after the
start is part of the value. An unknown name or a wrong value is a usage
error that names the file and the line. --help, --version, --config,
--list and --list-ports are for the command line only, and so is the hub's
address.

MIDI ports, both named "KoTU Remote":
  output  what the hub sends: every message of each datagram, in order
          (several in one, SysEx whole, real-time bytes on their own)
  input   every channel message played into it goes to the hub as one
          datagram; system exclusive, clock and active sensing are not read
If the chosen MIDI system is not there, kotu-remote says so and runs
network only. Notes the hub holds down at the output end there when the hub
says goodbye or stops answering, and when kotu-remote stops; notes played
into the input and still held end at the hub when kotu-remote stops.

Network (UDP, IPv6 and IPv4): kotu-remote receives at port 1802 (from the
hub) and, while it probes, at port 1812 (the hubs' answers); probes go to
the IPv6 all-nodes group ff02::1 and each IPv4 broadcast address, at ports
1812-1821.

On a terminal the last line shows the hub, the connection's state and two
activity meters: in (datagrams from the hub) and out (to it). Otherwise each
status change is a line "status: ..." on standard error.

Exit status: 0 after a clean stop (and for --list when a hub answered); 1
when kotu-remote cannot run (port 1802 or 1812 taken, the hub's name not
found, no hub answered --list, --list-ports without the MIDI system); 2 on
a usage error or a port name that matches no port; 128 + the signal's number when a second signal
cuts the shutdown short.
)";
}

// Two lines: the program with its version, then the MIDI systems this build was compiled with,
// which tells a user whether a --midi choice can work at all.
std::string VersionText() {
  return std::string("kotu-remote ") + KOTU_VERSION + "\nMIDI systems: " + kotu_hub::CompiledMidiSystems() + "\n";
}

}  // namespace kotu_remote
