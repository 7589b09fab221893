/*
 * Builds one argument list and scans it with getopt_long. The configuration file's arguments are
 * inserted ahead of the command line's, and each keeps the place it came from for messages.
 * ScanOptions leaves its position in the global optind, which NoArgumentLeft reads, so the scan
 * has to come first. AnswerWithoutRunning turns the outcome into an exit status or lets the
 * program run.
 */
#include "apps/hub/command_line.h"

#include <getopt.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "apps/hub/program.h"

namespace kotu_hub {

// An empty name stands in for a missing argv[0], so index 0 is always the program and file_end_
// can start at 1.
ArgumentList::ArgumentList(int argc, char* const* argv) {
  texts_.emplace_back(argc > 0 && argv[0] != nullptr ? argv[0] : "");
  for (int i = 1; i < argc; ++i) texts_.emplace_back(argv[i]);
  wheres_.resize(texts_.size());
  Point();
}

// Successive calls insert at 1, 2 and so on, which keeps the file's order. Inserting can move the
// strings, so the pointers are rebuilt and an argv() taken before is stale.
void ArgumentList::AddFromFile(const std::string& argument, const std::string& where) {
  const auto at = static_cast<std::ptrdiff_t>(file_end_++);
  texts_.insert(texts_.begin() + at, argument);
  wheres_.insert(wheres_.begin() + at, where);
  Point();
}

// Compares addresses, not texts: the same text may stand in the file and on the command line, and
// getopt reorders the pointers but not the strings. A copy of an argument therefore finds nothing.
std::string ArgumentList::Where(const char* argument) const {
  for (std::size_t i = 0; i < texts_.size(); ++i)
    if (texts_[i].c_str() == argument) return wheres_[i];
  return "";
}

std::string ArgumentList::WhereOption(int c) const {
  for (const auto& [option, where] : took_)
    if (option == c) return where;
  return "";
}

// The latest place replaces the former, even with "": `midi` from FILE:3 and then --midi on the
// command line leave "".
void ArgumentList::Took(int c, const char* argument) {
  for (auto& [option, where] : took_) {
    if (option == c) {
      where = Where(argument);
      return;
    }
  }
  took_.emplace_back(c, Where(argument));
}

void ArgumentList::Point() {
  pointers_.clear();
  for (std::string& text : texts_) pointers_.push_back(text.data());
  pointers_.push_back(nullptr);
}

std::string OptionName(int c, const char* as_given) {
  if (as_given != nullptr && std::strncmp(as_given, "--", 2) == 0) {
    std::string name(as_given);
    return name.substr(0, name.find('='));
  }
  return std::string("-") + static_cast<char>(c);
}

std::string GetoptMessage(int c, const char* as_given, int missing, const option* long_options) {
  const std::string given = as_given != nullptr ? as_given : "";
  const bool long_form = given.rfind("--", 0) == 0;
  const option* named = nullptr;
  for (const option* o = long_options; o->name != nullptr; ++o)
    if (missing != 0 && o->val == missing) named = o;
  if (c == ':') {
    if (long_form && named != nullptr) return std::string("option '--") + named->name + "' requires an argument";
    return std::string("option requires an argument -- '") + static_cast<char>(missing) + "'";
  }
  if (!long_form) return std::string("invalid option -- '") + static_cast<char>(missing) + "'";
  // A known long option that did not lack an argument was given one it does not take, as in
  // --quiet=yes.
  if (named != nullptr) return std::string("option '--") + named->name + "' doesn't allow an argument";
  // An unknown name, or the start of more than one.
  const std::string typed = given.substr(2, given.find('=') - 2);
  std::string possibilities;
  int matches = 0;
  for (const option* o = long_options; o->name != nullptr; ++o) {
    if (!typed.empty() && std::strncmp(o->name, typed.c_str(), typed.size()) == 0) {
      possibilities += std::string(" '--") + o->name + "'";
      ++matches;
    }
  }
  if (matches > 1) return "option '" + given + "' is ambiguous; possibilities:" + possibilities;
  return "unrecognized option '" + given + "'";
}

bool ScanOptions(ArgumentList& args, const char* short_options, const option* long_options, bool* help, bool* version,
                 std::string* error, const std::function<bool(int c, const char* as_given)>& take) {
  const int argc = args.argc();
  // Fetched once for the whole scan, so `take` must not add arguments to the list.
  char* const* argv = args.argv();
  optind = 0;  // a fresh scan (glibc), also when called again
  opterr = 0;  // the messages are ours
  const auto fail = [&args, error](const char* as_given) {
    const std::string where = args.Where(as_given);
    if (!where.empty()) *error = where + ": " + *error;
    return false;
  };
  for (;;) {
    // Noted before the call, which may move optind past both an option and its separate value; 0
    // asks for a fresh scan, whose first argument is at 1.
    const int before = optind == 0 ? 1 : optind;
    const int c = getopt_long(argc, argv, short_options, long_options, nullptr);
    if (c == -1) return true;
    const char* as_given = before < argc ? argv[before] : nullptr;
    switch (c) {
      case 'h':
        *help = true;
        break;
      case 'V':
        *version = true;
        break;
      case kConfigOption:
        break;
      case ':':
      case '?':
        *error = GetoptMessage(c, as_given, optopt, long_options);
        return fail(as_given);
      default:
        if (!take(c, as_given)) return fail(as_given);
        args.Took(c, as_given);
        break;
    }
  }
}

// `argv` must be the array the scan ran on, since getopt may have moved the arguments that are not
// options to its end.
bool NoArgumentLeft(int argc, char* const* argv, std::string* error) {
  if (optind >= argc) return true;
  *error = std::string("unexpected argument '") + argv[optind] + "'";
  return false;
}

// A usage error outranks help, and help outranks version, so at most one of them is printed.
std::optional<int> AnswerWithoutRunning(bool parsed, const std::string& error, bool help, bool version,
                                        std::string (*help_text)(), std::string (*version_text)()) {
  const char* name = ThisProgram().name.c_str();
  if (!parsed) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", name, error.c_str(), name);
    return 2;
  }
  if (help) {
    std::fputs(help_text().c_str(), stdout);
    return 0;
  }
  if (version) {
    std::fputs(version_text().c_str(), stdout);
    return 0;
  }
  return std::nullopt;
}

}  // namespace kotu_hub
