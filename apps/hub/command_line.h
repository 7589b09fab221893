// What kotu-hub's and kotu-remote's command lines have in common: the
// getopt_long scan with -h/--help, -V/--version and getopt's usage errors in
// its own words, and what main() answers without running.
#pragma once

#include <functional>
#include <optional>
#include <string>

struct option;  // <getopt.h>

namespace kotu_hub {

// The name under which getopt_long's option `c` was given (`as_given` is
// the argument it came in), for a message about its value: "--midi", "-m".
std::string OptionName(int c, const char* as_given);

// getopt's own message for a usage error it found (it is told to print
// none, so that every message starts with the program's name), in its
// words: `c` is what getopt_long returned (':' or '?'), `as_given` the
// argument it was looking at, `missing` the option getopt names in optopt,
// `long_options` the table given to getopt_long.
std::string GetoptMessage(int c, const char* as_given, int missing, const option* long_options);

// Scans the options of `argv` with getopt_long from the start, with
// `short_options` (starting with ':') and `long_options`. 'h' and 'V' set
// `help` and `version`; a usage error that getopt finds is put into `error`
// in its words. Every other option goes to `take`, with what getopt_long
// returned and the argument it came in (optarg is its value); `take`
// returns false after putting a reason into `error`. Returns false on the
// first usage error; otherwise optind is the first argument that is not an
// option. Not thread-safe (getopt's state is global).
bool ScanOptions(int argc, char* const* argv, const char* short_options, const option* long_options, bool* help,
                 bool* version, std::string* error, const std::function<bool(int c, const char* as_given)>& take);

// False, with "unexpected argument '...'" in `error`, when an argument is
// left at optind.
bool NoArgumentLeft(int argc, char* const* argv, std::string* error);

// What main() does before it runs: when the command line could not be
// parsed (`parsed` false), the usage error `error` and a pointer to --help
// on standard error, with the program's name in front; otherwise the help
// or the version on standard output when asked for. Returns the exit status
// then (2 for the usage error, 0 for the others), nothing when the program
// is to run.
std::optional<int> AnswerWithoutRunning(bool parsed, const std::string& error, bool help, bool version,
                                        std::string (*help_text)(), std::string (*version_text)());

}  // namespace kotu_hub
