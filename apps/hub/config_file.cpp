#include "apps/hub/config_file.h"

#include <getopt.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kotu_hub {

namespace {

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// `dir` without separators at its end (but "/" stays "/").
std::string WithoutTrailingSeparators(std::string dir, const char* separators) {
  while (dir.size() > 1 && std::strchr(separators, dir.back()) != nullptr) dir.pop_back();
  return dir;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string Trimmed(const std::string& text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && IsSpace(text[begin])) ++begin;
  while (end > begin && IsSpace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

bool Contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

const option* LongOption(const option* long_options, const std::string& name) {
  for (const option* o = long_options; o->name != nullptr; ++o)
    if (name == o->name) return o;
  return nullptr;
}

// A configuration file is a few lines: one longer than this is something
// else (--config /dev/zero), which is not read to its end.
constexpr std::size_t kMaxConfigBytes = 1 << 20;
constexpr const char* kTooLong = "more than 1 MiB, too long for a configuration file";

// The whole of `path` into `text`; false otherwise, with errno's reason in
// `error_number`, or 0 when the file is longer than kMaxConfigBytes.
bool ReadWhole(const std::string& path, std::string* text, int* error_number) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *error_number = errno;
    return false;
  }
  char buffer[4096];
  std::size_t n;
  bool too_long = false;
  while (!too_long && (n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    text->append(buffer, n);
    too_long = text->size() > kMaxConfigBytes;
  }
  const bool failed = std::ferror(file) != 0;
  *error_number = too_long ? 0 : errno;
  std::fclose(file);
  if (failed && *error_number == 0) *error_number = EIO;
  return !failed && !too_long;
}

std::string CannotRead(const std::string& path, int error_number) {
  return "cannot read " + path + ": " + (error_number == 0 ? kTooLong : std::strerror(error_number));
}

bool Exists(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0;
}

// What the command line says before the file is read.
struct CommandLineLook {
  bool usable = false;  // no usage error that getopt finds
  bool help_or_version = false;
  std::optional<std::string> config;  // the last --config
  std::set<int> given;                // the options given, by their value
};

CommandLineLook LookAtCommandLine(const ConfigRules& rules, ArgumentList& args) {
  CommandLineLook look;
  // getopt reorders what it scans: a copy of the pointers, so that the
  // program's own scan starts from the command line as it was.
  std::vector<char*> argv(args.argv(), args.argv() + args.argc() + 1);
  optind = 0;
  opterr = 0;
  for (;;) {
    const int c = getopt_long(args.argc(), argv.data(), rules.short_options, rules.long_options, nullptr);
    if (c == -1) break;
    if (c == '?' || c == ':') return look;
    if (c == 'h' || c == 'V') look.help_or_version = true;
    if (c == kConfigOption) look.config = optarg;
    look.given.insert(c);
  }
  look.usable = true;
  return look;
}

}  // namespace

ConfigPlaces ConfigPlacesOfThisProcess() {
  ConfigPlaces places;
  places.xdg_config_home = Environment("XDG_CONFIG_HOME");
  places.home = Environment("HOME");
  places.appdata = Environment("APPDATA");
  places.programdata = Environment("PROGRAMDATA");
  return places;
}

std::vector<std::string> ConfigFileCandidates(const std::string& program, const ConfigPlaces& places) {
  const std::string name = program + ".conf";
  std::vector<std::string> files;
#ifdef _WIN32
  for (const std::string* dir : {&places.appdata, &places.programdata})
    if (!dir->empty()) files.push_back(WithoutTrailingSeparators(*dir, "\\/") + "\\kotu\\" + name);
#else
  // A relative XDG_CONFIG_HOME is to be ignored, as an unset one is.
  if (!places.xdg_config_home.empty() && places.xdg_config_home[0] == '/')
    files.push_back(WithoutTrailingSeparators(places.xdg_config_home, "/") + "/kotu/" + name);
  else if (!places.home.empty())
    files.push_back(WithoutTrailingSeparators(places.home, "/") + "/.config/kotu/" + name);
  files.push_back(WithoutTrailingSeparators(places.etc, "/") + "/kotu/" + name);
#endif
  return files;
}

std::optional<std::vector<FileArgument>> ParseConfigText(const std::string& text, const std::string& file,
                                                         const ConfigRules& rules, std::string* error) {
  std::vector<FileArgument> arguments;
  std::size_t start = 0;
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) start = 3;  // the byte order mark of a Windows editor
  for (int number = 1; start <= text.size(); ++number) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = Trimmed(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;

    const std::string where = file + ":" + std::to_string(number);
    const auto fail = [&](const std::string& why) {
      *error = where + ": " + why;
      return std::nullopt;
    };
    // An option's value ends at a NUL byte: one inside a line would cut it
    // short without a word.
    if (line.find('\0') != std::string::npos) return fail("a NUL byte in the line");
    const std::size_t equals = line.find('=');
    const std::string name = Trimmed(line.substr(0, equals));
    if (equals == std::string::npos || name.empty()) return fail("expected NAME = VALUE, not '" + line + "'");
    const std::string value = Trimmed(line.substr(equals + 1));
    const option* o = LongOption(rules.long_options, name);
    if (o == nullptr) return fail("unknown option '" + name + "'");
    if (Contains(rules.command_line_only, name)) return fail("'" + name + "' can only be given on the command line");
    if (o->has_arg == no_argument) {
      if (value == "true" || value == "yes")
        arguments.push_back({"--" + name, where, name, o->val});
      else if (value != "false" && value != "no")
        return fail("'" + name + "' must be true, false, yes or no, not '" + value + "'");
    } else {
      arguments.push_back({"--" + name + "=" + value, where, name, o->val});
    }
  }
  return arguments;
}

bool ReadConfigFile(const ConfigRules& rules, const ConfigPlaces& places, ArgumentList* args, std::string* error) {
  const CommandLineLook look = LookAtCommandLine(rules, *args);
  if (!look.usable || look.help_or_version) return true;

  std::string path, text;
  int error_number = 0;
  if (look.config) {
    path = *look.config;
    if (path.empty()) {
      *error = "--config needs a file name";
      return false;
    }
    if (!ReadWhole(path, &text, &error_number)) {
      *error = CannotRead(path, error_number);
      return false;
    }
  } else {
    for (const std::string& candidate : ConfigFileCandidates(rules.program, places)) {
      if (ReadWhole(candidate, &text, &error_number)) {
        path = candidate;
        break;
      }
      // A place that cannot be looked into (a home directory closed to a
      // service) holds no file for us; a file that is there but cannot be
      // read is an error.
      if (error_number == 0 || (error_number != ENOENT && error_number != ENOTDIR && Exists(candidate))) {
        *error = CannotRead(candidate, error_number);
        return false;
      }
      text.clear();
    }
    if (path.empty()) return true;  // none there
  }

  const std::optional<std::vector<FileArgument>> arguments = ParseConfigText(text, path, rules, error);
  if (!arguments) return false;
  for (const FileArgument& a : *arguments) {
    if (Contains(rules.repeatable, a.name) && look.given.count(a.val) != 0)
      continue;  // the command line's replace them
    args->AddFromFile(a.argument, a.where);
  }
  return true;
}

}  // namespace kotu_hub
