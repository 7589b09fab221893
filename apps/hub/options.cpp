/*
 * Builds the hub's Options from the command line and, in the overload that takes ConfigPlaces,
 * from a configuration file as well; it also holds the help and version texts. Both overloads end
 * in ParseArguments, which gives ScanOptions the option tables and a callback. The callback offers
 * an option to TakeMidiOption first and handles the rest itself, reading values from getopt's
 * global optarg, so it works only while a scan is under way. Checks that need the finished choice,
 * such as ports without a MIDI system, come after the scan.
 */
#include "apps/hub/options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "apps/hub/config_file.h"
#include "apps/hub/midi_ports.h"

#ifndef KOTU_VERSION
// Used when the build does not define the macro. A definition from the build must be a quoted
// string, since VersionText appends it to a std::string.
#define KOTU_VERSION "unknown"
#endif

namespace kotu_hub {

// The switch has no default, so a compiler that warns about unhandled enum values points here when
// a system is added. A value that matches no case ends in "none".
const char* MidiSystemName(MidiSystem system) {
  switch (system) {
    case MidiSystem::kAlsa:
      return "ALSA";
    case MidiSystem::kJack:
      return "JACK";
    case MidiSystem::kWinmm:
      return "Windows MIDI";
    case MidiSystem::kNone:
      break;
  }
  return "none";
}

namespace {

// The largest values ParseCount lets through for --max-remotes and --forget-unreachable. Both also
// appear in the error texts, and both must fit an int, because ParseCount casts its result to one.
constexpr long kMaxRemotesLimit = 100000;
constexpr long kForgetUnreachableLimit = 86400;  // a day

// Starts at 256, above the character codes, so that no value here equals the letter of a short
// option. The values must also differ from kMidiInOption and the other shared codes:
// TakeMidiOption is asked first and would swallow an option with the same code.
enum LongOnly { kStdin = 256, kAllow, kMaxRemotes, kLog, kNoRealtime, kAsk, kAdmitUnknown, kForgetUnreachable };

// Entries that end in a letter are the long forms of short options, so -q and --quiet reach the
// same case. The entry of nulls marks the end of the table for getopt_long and must stay last.
const option kLongOptions[] = {
    {"midi", required_argument, nullptr, 'm'},
    {"midi-in", required_argument, nullptr, kMidiInOption},
    {"midi-out", required_argument, nullptr, kMidiOutOption},
    {"list-ports", no_argument, nullptr, kListPortsOption},
    {"stdin", no_argument, nullptr, kStdin},
    {"no-realtime", no_argument, nullptr, kNoRealtime},
    {"log", required_argument, nullptr, kLog},
    {"quiet", no_argument, nullptr, 'q'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"allow", required_argument, nullptr, kAllow},
    {"max-remotes", required_argument, nullptr, kMaxRemotes},
    {"ask", no_argument, nullptr, kAsk},
    {"admit-unknown", no_argument, nullptr, kAdmitUnknown},
    {"forget-unreachable", required_argument, nullptr, kForgetUnreachable},
    {"config", required_argument, nullptr, kConfigOption},
    {nullptr, 0, nullptr, 0},
};
// The leading colon makes getopt return ':' for a missing value and keeps it from printing
// messages of its own. The colon after m says that -m takes a value; q, h and V take none.
constexpr const char* kShortOptions = ":m:qhV";

// What kotu-hub.conf may hold: every option but those that make the hub do
// something else than run.
const ConfigRules kConfigRules = {
    "kotu-hub", kShortOptions, kLongOptions, {"help", "version", "config", "list-ports"}, {"allow"}};

// The words --midi takes on this platform.
struct MidiWord {
  const char* word;
  MidiSystem system;
};
#ifdef _WIN32
// ParseMidiSystem accepts exactly the words in this table, while kMidiWordList just spells them
// out for messages. Neither is derived from the other, so a new word has to go into both, and into
// the platform's help text.
constexpr MidiWord kMidiWords[] = {{"winmm", MidiSystem::kWinmm}, {"none", MidiSystem::kNone}};
constexpr const char* kMidiWordList = "winmm or none";
#else
constexpr MidiWord kMidiWords[] = {
    {"alsa", MidiSystem::kAlsa}, {"jack", MidiSystem::kJack}, {"none", MidiSystem::kNone}};
constexpr const char* kMidiWordList = "alsa, jack or none";
#endif

}  // namespace

// Compares the whole word, case included: "none" matches, "None" does not. `*system` is written
// only on a match, so a refused word leaves the earlier choice as it was.
bool ParseMidiSystem(const char* text, MidiSystem* system) {
  for (const MidiWord& w : kMidiWords) {
    if (std::strcmp(text, w.word) == 0) {
      *system = w.system;
      return true;
    }
  }
  return false;
}

const char* MidiSystemWords() { return kMidiWordList; }

// The result has three states: true when the option was taken, false when its value was refused
// and `error` says why, and nothing when `c` is no MIDI option and the caller has to deal with it.
// A caller that tests only for true would mix up the last two.
std::optional<bool> TakeMidiOption(int c, const char* as_given, MidiChoice* choice, std::string* error) {
  switch (c) {
    case 'm':
      if (!ParseMidiSystem(optarg, &choice->midi)) {
        *error = OptionName(c, as_given) + " must be " + kMidiWordList + ", not '" + optarg + "'";
        return false;
      }
      return true;
    case kMidiInOption:
    case kMidiOutOption:
      // "--midi-in=" arrives as an empty value. It is refused because CheckMidiChoice reads an
      // empty midi_in or midi_out as a port that was not chosen.
      if (*optarg == '\0') {
        *error = "option " + OptionName(c, as_given) + " needs a port number or name";
        return false;
      }
      (c == kMidiInOption ? choice->midi_in : choice->midi_out) = optarg;
      return true;
    case kListPortsOption:
      choice->list_ports = true;
      return true;
  }
  return std::nullopt;
}

// Refuses a named port or --list-ports together with --midi none. It needs the finished choice,
// because options come in any order: "--midi-in=1 --midi=none" has to fail just as the reverse
// order does.
bool CheckMidiChoice(const MidiChoice& choice, const ArgumentList& args, std::string* error) {
  if (choice.midi != MidiSystem::kNone) return true;
  int named;
  if (!choice.midi_in.empty() || !choice.midi_out.empty()) {
    // When both ports are given, the message names --midi-in; --midi-out is named only when
    // midi_in is empty.
    named = choice.midi_in.empty() ? kMidiOutOption : kMidiInOption;
    *error = std::string(named == kMidiInOption ? "--midi-in" : "--midi-out") + " needs local MIDI, not --midi none";
  } else if (choice.list_ports) {  // never from the file
    named = kListPortsOption;
    *error = "--list-ports needs local MIDI, not --midi none";
  } else {
    return true;
  }
  // Puts the place of the offending option in front of the message. The port option is asked about
  // first, then --midi, since either may be the one that has a place to show; if neither has, the
  // message stands alone.
  std::string where = args.WhereOption(named);
  if (where.empty()) where = args.WhereOption('m');
  if (!where.empty()) *error = where + ": " + *error;
  return false;
}

namespace {

// A whole decimal number from 0 to `limit`, or nothing.
std::optional<int> ParseCount(const char* text, long limit) {
  char* end = nullptr;
  // strtol reports overflow through errno but does not clear it on success, so a value left by an
  // earlier call would make a good number look wrong.
  errno = 0;
  const long n = std::strtol(text, &end, 10);
  // Empty text needs its own test: strtol stops at its start, where *end is already the closing
  // zero. "12x" fails on the x, "-1" on n < 0, and 100001 with a limit of 100000 on the last test.
  // Leading blanks pass, as strtol skips them.
  if (*text == '\0' || *end != '\0' || errno != 0 || n < 0 || n > limit) return std::nullopt;
  return static_cast<int>(n);
}

// Shared by both overloads of ParseOptions. Options starts with its defaults, and the callback
// changes just what is given, so what is never mentioned keeps its default.
std::optional<Options> ParseArguments(ArgumentList& args, std::string* error) {
  Options options;
  // Handles one option, with its value in optarg and its spelling in as_given for the messages.
  // False means refused, with `error` filled in; a code without a case changes nothing and counts
  // as accepted.
  const auto take = [&options, error](int c, const char* as_given) {
    // The condition asks whether the optional holds a value, not whether that value is true: a
    // refused --midi holds false and must return here too. `&options` converts to a MidiChoice
    // pointer, so the MIDI fields are set in the same object.
    if (const std::optional<bool> taken = TakeMidiOption(c, as_given, &options, error)) return *taken;
    switch (c) {
      case kNoRealtime:
        options.realtime = false;
        break;
      case kStdin:
        options.script = true;
        break;
      case kLog:
        if (std::strcmp(optarg, "all") == 0) {
          options.log = LogLevel::kAll;
        } else if (std::strcmp(optarg, "events") == 0) {
          options.log = LogLevel::kEvents;
        } else if (std::strcmp(optarg, "none") == 0) {
          options.log = LogLevel::kNone;
        } else {
          *error = OptionName(c, as_given) + " must be all, events or none, not '" + optarg + "'";
          return false;
        }
        break;
      case kAllow: {
        std::string why;
        const auto prefix = ParsePrefix(optarg, &why);
        if (!prefix) {
          *error = "--allow: " + why;
          return false;
        }
        // Prefixes add up over repeated --allow options, while a repeated --max-remotes or --log
        // replaces the earlier value.
        options.admission.allow.push_back(*prefix);
        break;
      }
      case kMaxRemotes: {
        // 0 passes as a valid count; the help gives it the meaning "no limit", so it must not be
        // treated as a missing value.
        const std::optional<int> n = ParseCount(optarg, kMaxRemotesLimit);
        if (!n) {
          *error =
              "--max-remotes must be a number from 0 to " + std::to_string(kMaxRemotesLimit) + ", not '" + optarg + "'";
          return false;
        }
        options.admission.max_remotes = *n;
        break;
      }
      case kAsk:
        options.admission.ask = true;
        break;
      case kAdmitUnknown:
        options.admission.admit_unknown = true;
        break;
      case kForgetUnreachable: {
        // 0 is valid here as well, and by the help it means that an unreachable remote is not
        // forgotten by itself.
        const std::optional<int> n = ParseCount(optarg, kForgetUnreachableLimit);
        if (!n) {
          *error = "--forget-unreachable must be a number of seconds from 0 to " +
                   std::to_string(kForgetUnreachableLimit) + ", not '" + optarg + "'";
          return false;
        }
        options.forget_unreachable = *n;
        break;
      }
      // Sets the log level as well as quiet, so it shares that field with --log, and the later of
      // the two decides the level.
      case 'q':
        options.quiet = true;
        options.log = LogLevel::kNone;
        break;
    }
    return true;
  };
  // The tests run from left to right and stop at the first failure. CheckMidiChoice has to come
  // last, as it judges `options` after the scan has filled it in.
  if (!ScanOptions(args, kShortOptions, kLongOptions, &options.help, &options.version, error, take) ||
      !NoArgumentLeft(args.argc(), args.argv(), error) || !CheckMidiChoice(options, args, error))
    return std::nullopt;
  return options;
}

}  // namespace

// Reads no configuration file: the arguments passed in are all that counts.
std::optional<Options> ParseOptions(int argc, char* const* argv, std::string* error) {
  ArgumentList args(argc, argv);
  return ParseArguments(args, error);
}

std::optional<Options> ParseOptions(int argc, char* const* argv, const ConfigPlaces& places, std::string* error) {
  ArgumentList args(argc, argv);
  // Works on the same list that ParseArguments scans next, so it has to come first for the file's
  // options to count. A failure here ends the parsing before the command line is looked at.
  if (!ReadConfigFile(kConfigRules, places, &args, error)) return std::nullopt;
  return ParseArguments(args, error);
}

namespace {

#ifdef _WIN32
// The parts of the help that differ by platform. Both branches must define the same names, because
// HelpText joins them without an #ifdef of its own.
constexpr const char* kHelpStops = R"(Runs until Ctrl-C or Ctrl-Break, or until its console window is closed or
Windows logs off or shuts down, then says goodbye to every remote and exits.
)";
// The text starts right after the opening parenthesis, so its first line looks shifted in the
// source. In the output, descriptions start after 21 characters, which is why the line below has
// 21 blanks.
constexpr const char* kHelpMidiOption = R"(  -m, --midi=SYSTEM  winmm (Windows' own MIDI ports, the default) or none
                     (network only)
)";
constexpr const char* kHelpPorts = R"(MIDI ports: Windows has no virtual ports, so the hub opens existing ones,
chosen with --midi-in and --midi-out (a DAW is reached through a loopback
MIDI driver); with none chosen it runs network only.
  output  what remotes play: every message of each datagram, in order
          (several in one, SysEx whole, real-time bytes on their own)
  input   played into it, every message goes to every remote: Pitch Bend,
          Program Change, pressure, system exclusive (whole, up to 1500
          bytes) and the rest as they are (the commentary says "MIDI bytes:
          ..."); clock and active sensing are not read
)";
constexpr const char* kHelpFirewall = R"(Allow kotu-hub.exe in Windows Defender Firewall (UDP 1802-1821 in).
)";
constexpr const char* kHelpConfigFiles = R"(Configuration file: kotu-hub reads options from
%APPDATA%\kotu\kotu-hub.conf or, if there is no such file, from
%PROGRAMDATA%\kotu\kotu-hub.conf (one file only), before the command line.
)";
// 130 and 149 follow the rule that the other branch states in words: 128 + 2 for SIGINT and 128 +
// 21 for SIGBREAK.
constexpr const char* kHelpExit = R"(Exit status: 0 after a clean stop; 2 on a usage error; 130 (149 for
Ctrl-Break) when a second Ctrl-C cuts the shutdown short.
)";
#else
constexpr const char* kHelpStops = R"(Runs until SIGINT (Ctrl-C), SIGTERM or SIGHUP, then says goodbye to every
remote and exits.
)";
constexpr const char* kHelpMidiOption = R"(  -m, --midi=SYSTEM  where to open the local MIDI ports: alsa (the ALSA
                     sequencer, the default), jack (a running JACK server),
                     or none (network only)
)";
constexpr const char* kHelpPorts = R"(MIDI ports, both named "KoTU Hub" (--midi-in and --midi-out connect them
to existing ports):
  output  what remotes play: every message of each datagram, in order
          (several in one, SysEx whole, real-time bytes on their own)
  input   played into it, every message goes to every remote: Pitch Bend,
          Program Change, pressure, system exclusive (whole, up to 1500
          bytes) and the rest as they are (the commentary says "MIDI bytes:
          ..."); clock and active sensing are not read
If the chosen MIDI system is not there, kotu-hub says so and runs network
only: remotes still play to each other. A JACK server that is not running
yet, or goes away, is waited for: the ports open (again, with the same
names) once it runs. A second hub (server port 1803 and so on) names its
ports after its port: "KoTU Hub 1803".
)";
constexpr const char* kHelpFirewall = "";
// Describes the search order in words only. The places themselves reach ParseOptions from its
// caller as ConfigPlaces, so a change there has to be repeated here.
constexpr const char* kHelpConfigFiles = R"(Configuration file: kotu-hub reads options from
$XDG_CONFIG_HOME/kotu/kotu-hub.conf (~/.config/kotu/kotu-hub.conf when
XDG_CONFIG_HOME is unset or empty) or, if there is no such file, from
/etc/kotu/kotu-hub.conf (one file only), before the command line.
)";
// For example, 128 + 2 = 130 when the second signal is SIGINT, and 128 + 15 = 143 when it is
// SIGTERM.
constexpr const char* kHelpExit = R"(Exit status: 0 after a clean stop; 2 on a usage error; 128 + the signal's
number when a second signal cuts the shutdown short.
)";
#endif

}  // namespace

// Joins the common text with the platform's parts in reading order. The figures in it, such as 256
// remotes, 64 waiting, 10 seconds or ports 1802-1821, are typed in rather than taken from
// constants, so a changed default or limit has to be changed here by hand.
std::string HelpText() {
  // The first piece must be a std::string: + does not work on two string literals, and from here
  // on it appends to the string on its left.
  return std::string(R"(Usage: kotu-hub [OPTION]...
Makes this computer the hub of a KoTU MIDI network. Remotes (phone apps,
devices) on the local network find the hub by themselves, connect and play:
what a remote plays reaches this computer's MIDI system and every other
remote, and what is played into the hub's MIDI input goes to all of them.
)") + kHelpStops +
         R"(
Options:
)" + kHelpMidiOption +
         R"(      --midi-in=PORT
                     take MIDI from the existing input port PORT: its
                     number in --list-ports, or a part of its name (any case)
      --midi-out=PORT
                     send MIDI to the existing output port PORT (the same)
      --list-ports   show the MIDI ports there are to choose from and exit
      --stdin        also read MIDI messages from standard input, one per
                     line, as hex bytes with the status byte first
                     ("90 3C 64" is a Note on); text from a # on is a
                     comment, a line that is not a message is reported and
                     skipped, the line "panic" ends every note (below),
                     "admit ADDRESS" admits a remote (--ask), "forget
                     ADDRESS" forgets a connected one (it is sent its
                     goodbye), and the end of the input leaves the hub
                     running
      --allow=PREFIX/LEN
                     admit only remotes from this network (IPv6 like
                     2001:db8::/64 or fe80::/10, IPv4 like 192.168.1.0/24);
                     give it again for more networks; by default every
                     address is admitted
      --max-remotes=N
                     admit at most N remotes at once (a connected remote
                     may always connect again); by default 256, 0 for no
                     limit; a refused remote gets no reply, and the
                     commentary says "Refused remote ADDRESS/PORT: why"
      --ask          let a new remote join only once it is admitted: it
                     waits (gets no reply, so it keeps asking), a line says
                     it wants to join, and the remotes table shows it; a
                     in the table (or the line "admit ADDRESS" with --stdin)
                     admits it, and what is admitted stays admitted until
                     the hub stops; at most 64 remotes are listed as
                     waiting at once, others are refused until there is
                     room (one that stops asking leaves the list after 10
                     seconds); --allow and --max-remotes still apply
      --admit-unknown
                     also admit a remote on this computer's network whose
                     link-layer address the system does not know yet; by
                     default such a request gets no reply until the
                     system knows it (a remote on the network looks this
                     computer up before it sends, which teaches it), so
                     that requests from forged addresses never join
      --forget-unreachable=SECONDS
                     forget a remote that has stayed unreachable (the
                     system reports that nobody receives at its address:
                     its app was closed, or a router says its host is
                     gone) for SECONDS, so that its place under
                     --max-remotes is free; by default (0) such a remote stays, marked
                     "unreachable" in the remotes table, until it is heard
                     from again or forgotten (d, or "forget ADDRESS")
      --no-realtime  leave the scheduling of the thread that carries the
                     MIDI as it is; by default kotu-hub asks for real-time
                     scheduling (SCHED_FIFO, priority 5, below JACK's) for
                     it and says in one line if the system refuses (a user
                     needs an RLIMIT_RTPRIO of 5 or more: the audio group's
                     limits, or LimitRTPRIO= in a systemd unit); not asked
                     on Windows
      --log=LEVEL    how much commentary (the hub's account of what it does)
                     to show: all (the default), events (all but the lines
                     for every message: received sizes, decoded and outgoing
                     messages), or none; error lines are always shown
  -q, --quiet        no commentary: the same as --log=none
      --config=FILE  read the options in FILE rather than in the usual
                     configuration file (below); one that cannot be read is
                     an error
  -h, --help         show this help and exit
  -V, --version      show the version and exit

)" + kHelpConfigFiles +
         R"(The command line wins: an option given there replaces the file's (its
--allow replace all of the file's). One option a line, its long name
without the dashes, "=" and its value: "midi = none", "log = events",
"allow = 2001:db8::/64"; an option without a value takes true or false
(yes or no): "quiet = true". A line that starts with # is a comment; a #
after the start is part of the value. An unknown name or a wrong value is
a usage error that names the file and the line. --help, --version,
--config and --list-ports are for the command line only.

)" + kHelpPorts +
         R"(Notes that a remote holds when it leaves, or when the hub stops, are ended
(Note off, sustain pedal released) at the output and at every remote, and
so are those of a remote that the system reports unreachable. The
panic also sends All Notes Off and the pedal release on all 16 channels,
to every remote as one datagram, said in one line ("Panic: ...").

Network (UDP, IPv6 and IPv4, every interface):
  1802-1811  the server, on the first free port: handshake and MIDI
  1812-1821  discovery, on the first free port: answers probes that remotes
             send to the IPv6 all-nodes group ff02::1
Remotes must be able to reach UDP ports 1802-1821 on this machine; the hub
sends to each remote's UDP port 1802 (discovery replies to port 1812).
)" + kHelpFirewall +
         R"(
At the start kotu-hub names the addresses remotes can reach it at. On a
terminal the last line shows them and the port while nobody is connected,
or who is connected, the MIDI system, and two activity meters: in
(datagrams from remotes) and out (MIDI from this computer to the remotes);
the commentary scrolls above it. Without --stdin the key r shows or hides
the table of connected remotes (with --ask, also those that want to join),
up and down select a row of it, a admits the selected remote (--ask), d
forgets it (it is sent its goodbye), and p sends a MIDI panic. Otherwise each
status change is a line "status: ..." on standard error, each join and
leave a line "joined: ADDRESS" or "left: ADDRESS" there too, and the
commentary goes to standard output line by line. The hub never waits for
its output: if the output cannot keep up (a paused terminal, a pipe nobody
reads), lines are dropped, and once it takes lines again one line says how
many.

)" + kHelpExit;
}

std::string VersionText() {
  // CompiledMidiSystems comes from the MIDI port code that is built in. In a build without local
  // MIDI it returns "none", and the second line reads "MIDI systems: none".
  return std::string("kotu-hub ") + KOTU_VERSION + "\nMIDI systems: " + CompiledMidiSystems() + "\n";
}

}  // namespace kotu_hub
