// kotu-hub's configuration file, and the reader that kotu-remote shares:
// its lines as options, where it is looked for, and the command line over
// it. Every file lies in a directory of the test's own (ConfigMachine): the
// machine's own /etc and ~/.config are never looked at.
#include "apps/hub/config_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/hub/options.h"
#include "tests/apps/parse_args.h"
#include "tests/apps/temp_dir.h"

namespace kotu_hub {
namespace {

using kotu::testing::ConfigMachine;

const char* LogName(LogLevel level) {
  switch (level) {
    case LogLevel::kAll:
      return "all";
    case LogLevel::kEvents:
      return "events";
    case LogLevel::kNone:
      break;
  }
  return "none";
}

// Every field of the options that a file can set, as one line to compare.
std::string Describe(const Options& o) {
  std::string text =
      std::string("midi=") + MidiSystemName(o.midi) + " in='" + o.midi_in + "' out='" + o.midi_out +
      "' log=" + LogName(o.log) + " quiet=" + std::to_string(o.quiet) + " stdin=" + std::to_string(o.script) +
      " realtime=" + std::to_string(o.realtime) + " list-ports=" + std::to_string(o.list_ports) +
      " help=" + std::to_string(o.help) + " max-remotes=" + std::to_string(o.admission.max_remotes) +
      " ask=" + std::to_string(o.admission.ask) + " admit-unknown=" + std::to_string(o.admission.admit_unknown) +
      " forget-unreachable=" + std::to_string(o.forget_unreachable) + " allow=";
  for (const Prefix& p : o.admission.allow) {
    for (const std::uint8_t b : p.bytes) text += "0123456789abcdef"[b >> 4], text += "0123456789abcdef"[b & 15];
    text += "/" + std::to_string(p.length) + ",";
  }
  return text;
}

// What the command line `args` alone gives (it must parse).
std::string FromCommandLine(std::vector<std::string> args) {
  args.insert(args.begin(), "kotu-hub");
  std::string error;
  const auto options = ParseArgs(args, &error);
  EXPECT_TRUE(options.has_value()) << error;
  return options ? Describe(*options) : "<" + error + ">";
}

// What the user's file `text` and the command line `args` give, or the
// usage error.
std::string FromFile(const ConfigMachine& machine, std::vector<std::string> args, std::string* error) {
  args.insert(args.begin(), "kotu-hub");
  error->clear();
  const auto options = ParseArgs(args, machine.places, error);
  EXPECT_EQ(options.has_value(), error->empty()) << *error;
  return options ? Describe(*options) : "";
}

// A file gives what the same options on the command line give.
TEST(ConfigFile, EachLineIsTheOptionOfItsName) {
  const struct Case {
    std::string text;
    std::vector<std::string> same_as;
  } cases[] = {
      {"midi = none\n", {"--midi", "none"}},
      {"  log   =   events  \r\n", {"--log", "events"}},
      {"# the studio's hub\n\n   # indented\n\t\nquiet = true\n", {"-q"}},
      {"quiet = no\nstdin = false\nno-realtime = false\n", {}},
      {"stdin = yes\nno-realtime = true\n", {"--stdin", "--no-realtime"}},
      {"ask = true\n", {"--ask"}},
      {"admit-unknown = yes\n", {"--admit-unknown"}},
      {"forget-unreachable = 30\n", {"--forget-unreachable", "30"}},
      {"allow = 2001:db8::/64\r\nallow = 192.168.1.0/24\r\n", {"--allow", "2001:db8::/64", "--allow=192.168.1.0/24"}},
      // A # after the start is the value's: a port's name may hold one.
      {"midi-in = USB MIDI #2  \nmidi-out=Synth = A # B\n", {"--midi-in", "USB MIDI #2", "--midi-out=Synth = A # B"}},
      // A byte order mark, and no line end at the end.
      {"\xEF\xBB\xBFmax-remotes = 8", {"--max-remotes", "8"}},
      {"max-remotes=0\n", {"--max-remotes", "0"}},
      // Given twice: the last one counts, as on the command line.
      {"log = none\nlog = events\n", {"--log", "events"}},
      {"log = events\nquiet = true\n", {"--log=events", "--quiet"}},
      {"quiet = true\nlog = all\n", {"--quiet", "--log=all"}},
      {"", {}},
      {"\n\r\n# only comments\n", {}},
  };
  for (const Case& c : cases) {
    ConfigMachine machine("kotu-hub");
    machine.User(c.text);
    std::string error;
    EXPECT_EQ(FromFile(machine, {}, &error), FromCommandLine(c.same_as)) << c.text;
    EXPECT_EQ(error, "") << c.text;
  }
}

// A line that is not an option of the hub's is a usage error that names the
// file and the line; so is a value the option does not take.
TEST(ConfigFile, WrongLinesAreUsageErrorsNamingFileAndLine) {
  std::string why_prefix;
  ASSERT_FALSE(ParsePrefix("192.0.2.1/24", &why_prefix));
  const struct Case {
    std::string text;
    std::string error;  // after "FILE:"
  } cases[] = {
      {"mdi = jack\n", "1: unknown option 'mdi'"},
      {"# a comment\n\nmid = none\n", "3: unknown option 'mid'"},  // no abbreviations in a file
      {"--midi = none\n", "1: unknown option '--midi'"},
      {"m = none\n", "1: unknown option 'm'"},
      {"Midi = none\n", "1: unknown option 'Midi'"},
      {"help = true\n", "1: 'help' can only be given on the command line"},
      {"log = events\r\nversion = yes\r\n", "2: 'version' can only be given on the command line"},
      {"config = other.conf\n", "1: 'config' can only be given on the command line"},
      {"list-ports = true\n", "1: 'list-ports' can only be given on the command line"},
      {"quiet = maybe\n", "1: 'quiet' must be true, false, yes or no, not 'maybe'"},
      {"stdin = TRUE\n", "1: 'stdin' must be true, false, yes or no, not 'TRUE'"},
      {"quiet =\n", "1: 'quiet' must be true, false, yes or no, not ''"},
      {"quiet\n", "1: expected NAME = VALUE, not 'quiet'"},
      {"midi none\n", "1: expected NAME = VALUE, not 'midi none'"},
      {"  = none\n", "1: expected NAME = VALUE, not '= none'"},
      {std::string("midi = serial\n"), std::string("1: --midi must be ") + MidiSystemWords() + ", not 'serial'"},
      {"log = events\nlog = loud\n", "2: --log must be all, events or none, not 'loud'"},
      {"log = all # everything\n", "1: --log must be all, events or none, not 'all # everything'"},
      {"midi-in =\n", "1: option --midi-in needs a port number or name"},
      {"max-remotes = -1\n", "1: --max-remotes must be a number from 0 to 100000, not '-1'"},
      {"forget-unreachable = soon\n",
       "1: --forget-unreachable must be a number of seconds from 0 to 86400, not 'soon'"},
      {"\n\n\n\nallow = 192.0.2.1/24\n", "5: --allow: " + why_prefix},
      {std::string("midi = no\0ne\n", 13), "1: a NUL byte in the line"},
      {"max-remotes = 8\nmax-remotes = 8 remotes\n",
       "2: --max-remotes must be a number from 0 to 100000, not '8 remotes'"},
  };
  for (const Case& c : cases) {
    ConfigMachine machine("kotu-hub");
    const std::string file = machine.User(c.text);
    std::string error;
    FromFile(machine, {}, &error);
    EXPECT_EQ(error, file + ":" + c.error) << c.text;
  }
  // What only options together get wrong names the line of the first one
  // it names that the file gave, else the line of the file's --midi.
  const struct Together {
    std::string text;
    std::vector<std::string> args;
    std::string error;  // after "FILE:", or whole when it starts with "-"
  } together[] = {
      {"midi = none\nmidi-in = 0\n", {}, "2: --midi-in needs local MIDI, not --midi none"},
      {"midi-out = 1\n\nmidi = none\n", {}, "1: --midi-out needs local MIDI, not --midi none"},
      {"midi-in = 0\n", {"--midi", "none"}, "1: --midi-in needs local MIDI, not --midi none"},
      {"midi = none\n", {"--midi-out", "1"}, "1: --midi-out needs local MIDI, not --midi none"},
      {"# x\nmidi = none\n", {"--list-ports"}, "2: --list-ports needs local MIDI, not --midi none"},
      {"midi-in = 0\n", {"--midi-in=1", "--midi", "none"}, "--midi-in needs local MIDI, not --midi none"},
      {"log = none\n", {"--midi-in=1", "-m", "none"}, "--midi-in needs local MIDI, not --midi none"},
  };
  for (const Together& t : together) {
    ConfigMachine machine("kotu-hub");
    const std::string file = machine.User(t.text);
    std::string error;
    FromFile(machine, t.args, &error);
    EXPECT_EQ(error, t.error[0] == '-' ? t.error : file + ":" + t.error) << t.text;
  }
}

// The command line wins: its value of an option replaces the file's, and for
// --allow its list replaces the file's list. With a usage error, --help or
// --version on the command line the file is not read at all.
TEST(ConfigFile, TheCommandLineWins) {
  ConfigMachine machine("kotu-hub");
  machine.User("log = events\nallow = 2001:db8::/64\nallow = fe80::/10\nmax-remotes = 8\nmidi = none\n");
  const std::vector<std::string> file = {"--log=events", "--allow=2001:db8::/64", "--allow=fe80::/10",
                                         "--max-remotes=8", "--midi=none"};
  const struct Case {
    std::vector<std::string> args;
    std::vector<std::string> same_as;
  } cases[] = {
      {{}, file},
      {{"--log=all"}, {"--allow=2001:db8::/64", "--allow=fe80::/10", "--max-remotes=8", "--midi=none"}},
      {{"-q"}, {"--quiet", "--allow=2001:db8::/64", "--allow=fe80::/10", "--max-remotes=8", "--midi=none"}},
      {{"--allow", "192.0.2.0/24"}, {"--log=events", "--allow=192.0.2.0/24", "--max-remotes=8", "--midi=none"}},
      {{"--allow", "192.0.2.0/24", "--allow=2001:db8:1::/48"},
       {"--log=events", "--allow=192.0.2.0/24", "--allow=2001:db8:1::/48", "--max-remotes=8", "--midi=none"}},
      {{"--max-remotes", "0", "--stdin"},
       {"--log=events", "--allow=2001:db8::/64", "--allow=fe80::/10", "--max-remotes=0", "--midi=none", "--stdin"}},
      {{"--stdin", "-qm", "none"},
       {"--stdin", "--quiet", "--allow=2001:db8::/64", "--allow=fe80::/10", "--max-remotes=8", "--midi=none"}},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(FromFile(machine, c.args, &error), FromCommandLine(c.same_as)) << ::testing::PrintToString(c.args);
  }

  ConfigMachine broken("kotu-hub");
  broken.User("mdi = jack\n");
  std::string error;
  FromFile(broken, {"--bogus"}, &error);
  EXPECT_EQ(error, "unrecognized option '--bogus'");
  FromFile(broken, {"--log"}, &error);
  EXPECT_EQ(error, "option '--log' requires an argument");
  for (const char* asked : {"--help", "-h", "--version", "-V"}) {
    EXPECT_NE(FromFile(broken, {asked}, &error), "") << asked;
    EXPECT_EQ(error, "") << asked;
  }
}

// Only the first file found is read: --config FILE, else the user's, else
// the system's. A missing one is passed by; one that is there but cannot be
// read, and a --config file that is not there, are usage errors.
TEST(ConfigFile, OnlyTheFirstFileFoundIsRead) {
  std::string error;
  {
    ConfigMachine machine("kotu-hub");
    machine.User("log = events\n");
    machine.System("log = none\nmdi = x\n");
    EXPECT_EQ(FromFile(machine, {}, &error), FromCommandLine({"--log=events"})) << "the user's, not the system's";
    EXPECT_EQ(error, "");
    const std::string other = machine.root.Write("other.conf", "log = all\nmidi = none\n");
    EXPECT_EQ(FromFile(machine, {"--config", other}, &error), FromCommandLine({"--midi=none"})) << "--config's alone";
    EXPECT_EQ(FromFile(machine, {"--config=" + other, "-q"}, &error), FromCommandLine({"--midi=none", "-q"}));
    // Given twice, the last one.
    const std::string last = machine.root.Write("last.conf", "stdin = true\n");
    EXPECT_EQ(FromFile(machine, {"--config", other, "--config", last}, &error), FromCommandLine({"--stdin"}));

    const std::string missing = machine.root.Path("missing.conf");
    FromFile(machine, {"--config", missing}, &error);
    EXPECT_EQ(error, "cannot read " + missing + ": No such file or directory");
    FromFile(machine, {"--config="}, &error);
    EXPECT_EQ(error, "--config needs a file name");
    // Not read to its end: a file longer than 1 MiB is not one of options
    // (--config /dev/zero would never end).
    const std::string comment = "# " + std::string(1021, '-') + "\n";
    std::string long_text;
    while (long_text.size() <= (1u << 20)) long_text += comment;
    const std::string long_file = machine.root.Write("long.conf", long_text);
    FromFile(machine, {"--config", long_file}, &error);
    EXPECT_EQ(error, "cannot read " + long_file + ": more than 1 MiB, too long for a configuration file");
    machine.User(long_text);
    FromFile(machine, {}, &error);
    EXPECT_EQ(error, "cannot read " + machine.User(long_text) + ": more than 1 MiB, too long for a configuration file");
    EXPECT_EQ(FromFile(machine, {"--config", other}, &error), FromCommandLine({"--midi=none"}));
    EXPECT_EQ(FromFile(machine, {"--config", machine.root.Write("long.conf", long_text.substr(0, 1 << 20))}, &error),
              FromCommandLine({}))
        << "1 MiB is not too long";
  }
  {
    ConfigMachine machine("kotu-hub");
    machine.System("log = none\n");
    EXPECT_EQ(FromFile(machine, {}, &error), FromCommandLine({"--log=none"})) << "no user's: the system's";
    EXPECT_EQ(error, "");
  }
  {
    ConfigMachine machine("kotu-hub");
    EXPECT_EQ(FromFile(machine, {}, &error), FromCommandLine({})) << "no file at all";
    EXPECT_EQ(error, "");
    machine.root.Write("user/kotu/kotu-remote.conf", "mdi = x\n");  // another program's
    EXPECT_EQ(FromFile(machine, {}, &error), FromCommandLine({}));
    EXPECT_EQ(error, "");
  }
#ifndef _WIN32
  {
    // A directory where the file should be: there, but not readable.
    ConfigMachine machine("kotu-hub");
    const std::string dir = machine.root.Write("user/kotu/kotu-hub.conf/x", "");
    machine.System("log = none\n");
    FromFile(machine, {}, &error);
    EXPECT_EQ(error, "cannot read " + machine.root.Path("user/kotu/kotu-hub.conf") + ": Is a directory");
  }
#endif
}

ConfigPlaces Places(std::string xdg_config_home, std::string home, std::string appdata = "",
                    std::string programdata = "") {
  ConfigPlaces places;
  places.xdg_config_home = std::move(xdg_config_home);
  places.home = std::move(home);
  places.appdata = std::move(appdata);
  places.programdata = std::move(programdata);
  return places;
}

// Where the files are looked for, in order, from the environment.
TEST(ConfigFile, SearchOrder) {
  const struct Case {
    ConfigPlaces places;
    std::string program;
    std::vector<std::string> files;
  } cases[] = {
#ifdef _WIN32
      {Places("", "", "C:\\Users\\u\\AppData\\Roaming", "C:\\ProgramData"),
       "kotu-hub",
       {"C:\\Users\\u\\AppData\\Roaming\\kotu\\kotu-hub.conf", "C:\\ProgramData\\kotu\\kotu-hub.conf"}},
      {Places("", "", "D:\\roaming\\", ""), "kotu-hub", {"D:\\roaming\\kotu\\kotu-hub.conf"}},
      {Places("", "", "", "C:\\ProgramData"), "kotu-remote", {"C:\\ProgramData\\kotu\\kotu-remote.conf"}},
      // XDG_CONFIG_HOME and /etc are not Windows' places.
      {Places("C:\\xdg", "C:\\Users\\u", "", ""), "kotu-hub", {}},
#else
      {Places("/home/u/.cfg", "/home/u"), "kotu-hub", {"/home/u/.cfg/kotu/kotu-hub.conf", "/etc/kotu/kotu-hub.conf"}},
      {Places("", "/home/u"), "kotu-hub", {"/home/u/.config/kotu/kotu-hub.conf", "/etc/kotu/kotu-hub.conf"}},
      {Places("", "/home/u/"), "kotu-remote", {"/home/u/.config/kotu/kotu-remote.conf", "/etc/kotu/kotu-remote.conf"}},
      // A relative XDG_CONFIG_HOME is ignored, as an unset one is.
      {Places("cfg", "/home/u"), "kotu-hub", {"/home/u/.config/kotu/kotu-hub.conf", "/etc/kotu/kotu-hub.conf"}},
      {Places("/x//", ""), "kotu-hub", {"/x/kotu/kotu-hub.conf", "/etc/kotu/kotu-hub.conf"}},
      {Places("", ""), "kotu-hub", {"/etc/kotu/kotu-hub.conf"}},
      {Places("", "", "C:\\Users\\u\\AppData\\Roaming", "C:\\ProgramData"), "kotu-hub", {"/etc/kotu/kotu-hub.conf"}},
#endif
  };
  for (const Case& c : cases)
    EXPECT_EQ(ConfigFileCandidates(c.program, c.places), c.files)
        << c.places.xdg_config_home << " " << c.places.home << " " << c.places.appdata;
}

}  // namespace
}  // namespace kotu_hub
