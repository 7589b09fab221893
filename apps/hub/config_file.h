// kotu-hub's and kotu-remote's configuration file: where it is looked for,
// and how its lines become options, ahead of the command line's.
//
// The file holds one option a line, "NAME = VALUE", NAME being the long
// option's name without its dashes:
//
//     # the studio's hub
//     midi = jack
//     allow = 2001:db8::/64
//     allow = 192.168.1.0/24
//     quiet = true
//
// An option without a value (quiet, stdin, no-realtime) takes true or yes
// (given) or false or no (not given). Spaces around the name and the value
// are dropped; a line whose first character (after spaces) is # is a
// comment, and so is a blank line. A # later in a line is part of the
// value: a MIDI port's name may hold one. CRLF line ends and a UTF-8 byte
// order mark are taken as well. An option given twice in the file is like
// one given twice on the command line: the last one counts, or, for those
// that may be repeated (allow), each one does. Names are spelled out in
// full: a file does not abbreviate.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "apps/hub/command_line.h"

struct option;  // <getopt.h>

namespace kotu_hub {

// What the file of one program may hold, and its command line's options.
struct ConfigRules {
  const char* program;        // "kotu-hub": names the file, kotu-hub.conf
  const char* short_options;  // getopt_long's two tables, as the scan takes them
  const option* long_options;
  // Options that a file may not hold ("help", "version", "config",
  // "list-ports"): those that make the program do something else than run.
  std::vector<std::string> command_line_only;
  // Options that may be given more than once ("allow"): the command line's
  // replace the file's, as the command line's value of any other option
  // replaces the file's.
  std::vector<std::string> repeatable;
};

// Where the file is looked for: the environment, and the system's own
// configuration directory. Tests make their own; main() takes the process's.
struct ConfigPlaces {
  std::string xdg_config_home;  // $XDG_CONFIG_HOME ("" when unset)
  std::string home;             // $HOME
  std::string appdata;          // %APPDATA% (Windows)
  std::string programdata;      // %PROGRAMDATA% (Windows)
  std::string etc = "/etc";     // the system's configuration directory
};

// The places of this process, from its environment. Any thread.
ConfigPlaces ConfigPlacesOfThisProcess();

// The files looked for when no --config is given, in order; only the first
// one that exists is read. On Linux $XDG_CONFIG_HOME/kotu/PROGRAM.conf
// (~/.config/kotu/ when XDG_CONFIG_HOME is unset, empty or not an absolute
// path), then /etc/kotu/PROGRAM.conf; on Windows %APPDATA%\kotu\PROGRAM.conf,
// then %PROGRAMDATA%\kotu\PROGRAM.conf. A place whose variable is not set
// is left out.
std::vector<std::string> ConfigFileCandidates(const std::string& program, const ConfigPlaces& places);

// One line of a file as the option it gives: "--midi=jack", "--quiet".
struct FileArgument {
  std::string argument;
  std::string where;  // "FILE:LINE"
  std::string name;   // the option's long name: "midi"
  int val;            // its value in the long option table
};

// The options in `text`, the contents of `file`, in the order of its lines.
// On a line that is not an option of `rules`, or refused in a file, or a
// flag whose value is not true, false, yes or no, returns nothing and puts
// "FILE:LINE: why" into `error`. The values themselves are checked by the
// program's own scan (ScanOptions), which names the file and line too.
std::optional<std::vector<FileArgument>> ParseConfigText(const std::string& text, const std::string& file,
                                                         const ConfigRules& rules, std::string* error);

// Reads the configuration file into `args` (the command line alone so far),
// ahead of the command line: the one --config names (the last one, if more),
// else the first of ConfigFileCandidates that exists. None is read when the
// command line asks for --help or --version, or has a usage error (which the
// program's own scan then reports). False, with a reason in `error`, when
// the --config file cannot be read, a default one exists but cannot be read,
// or a line is wrong (ParseConfigText). Not thread-safe (getopt's state is
// global); main() calls it once.
bool ReadConfigFile(const ConfigRules& rules, const ConfigPlaces& places, ArgumentList* args, std::string* error);

}  // namespace kotu_hub
