// What kotu-hub's and kotu-remote's command lines have in common: the
// getopt_long scan with -h/--help, -V/--version and getopt's usage errors in
// its own words, and what main() answers without running.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct option;  // <getopt.h>

namespace kotu_hub {

// The value in the option tables of --config FILE, which both programs take:
// the configuration file is read before the scan (config_file.h), which
// passes it by.
inline constexpr int kConfigOption = 0x4000;

// The arguments that options are scanned from: the program's name, the lines
// of its configuration file as long options ("--midi=jack", "--quiet"), then
// the command line's arguments, so that the command line wins. Owns their
// texts; argv() is the view getopt scans (and reorders). Not copyable: argv()
// points into it.
class ArgumentList {
 public:
  // The command line alone: a copy of `argv`, argv[0] being the program.
  ArgumentList(int argc, char* const* argv);
  ArgumentList(const ArgumentList&) = delete;
  ArgumentList& operator=(const ArgumentList&) = delete;

  // Puts `argument` after the file's other arguments, before the command
  // line's; `where` ("FILE:LINE") is what a message about it starts with.
  void AddFromFile(const std::string& argument, const std::string& where);

  int argc() const { return static_cast<int>(texts_.size()); }
  char* const* argv() { return pointers_.data(); }
  // The `where` of an argument of argv() that came from the file, "" for the
  // command line's (and for anything else).
  std::string Where(const char* argument) const;

  // Whence the value of option `c` (as getopt_long returns it) came in the
  // scan (one per list): the `where` of the file's line that gave it, "" when
  // the command line did or when it was not given.
  std::string WhereOption(int c) const;
  // Noted by ScanOptions for each option it took.
  void Took(int c, const char* argument);

 private:
  void Point();

  std::vector<std::string> texts_;                 // the program, the file's, the command line's
  std::vector<std::string> wheres_;                // beside each: "" for the command line's
  std::size_t file_end_ = 1;                       // the first of the command line's
  std::vector<char*> pointers_;                    // into texts_, with a null at the end
  std::vector<std::pair<int, std::string>> took_;  // each option's last `where`
};

// The name under which getopt_long's option `c` was given (`as_given` is
// the argument it came in), for a message about its value: "--midi", "-m".
std::string OptionName(int c, const char* as_given);

// getopt's own message for a usage error it found (it is told to print
// none, so that every message starts with the program's name), in its
// words: `c` is what getopt_long returned (':' or '?'), `as_given` the
// argument it was looking at, `missing` the option getopt names in optopt,
// `long_options` the table given to getopt_long.
std::string GetoptMessage(int c, const char* as_given, int missing, const option* long_options);

// Scans the options of `args` with getopt_long from the start, with
// `short_options` (starting with ':') and `long_options`. 'h' and 'V' set
// `help` and `version`; kConfigOption is passed by; a usage error that
// getopt finds is put into `error` in its words. Every other option goes to
// `take`, with what getopt_long returned and the argument it came in (optarg
// is its value); `take` returns false after putting a reason into `error`.
// Returns false on the first usage error, whose reason then starts with the
// file and line ("FILE:3: ") when the argument came from the configuration
// file; otherwise optind is the first argument that is not an option. Not
// thread-safe (getopt's state is global).
bool ScanOptions(ArgumentList& args, const char* short_options, const option* long_options, bool* help, bool* version,
                 std::string* error, const std::function<bool(int c, const char* as_given)>& take);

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
