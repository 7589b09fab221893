// kotu-hub end to end: the real program in the hub's namespace, remotes on
// hosts of their own; what they receive, what the program prints, how it ends.
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "tests/apps/hub_fixture.h"
#include "tests/apps/temp_dir.h"
#include "tests/support/console.h"

namespace kotu::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// ---- the command line (no engine starts: nothing binds) ----

struct CommandCase {
  std::vector<std::string> args;
  int exit_code;
  std::vector<std::string> out;  // substrings of stdout
  std::string err;               // stderr, exactly
};

void PrintTo(const CommandCase& c, std::ostream* os) {
  for (const std::string& a : c.args) *os << a << ' ';
}

// Whether this kotu-hub was built with local MIDI ports, as the build says.
constexpr bool kLocalMidi = KOTU_HUB_LOCAL_MIDI;

class CommandLineTest : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandLineTest, ExitsWithStatusAndMessage) {
  const CommandCase& c = GetParam();
  std::vector<std::string> argv = {HubPath()};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  const Finished f = RunToEnd(argv, 10s);
  EXPECT_EQ(f.exit_code, c.exit_code) << f.out << f.err;
  for (const std::string& s : c.out) EXPECT_THAT(f.out, HasSubstr(s));
  EXPECT_EQ(f.err, c.err);
  EXPECT_THAT(f.out, Not(HasSubstr("Starting server thread")));
}

const std::string kTry = "Try 'kotu-hub --help' for more information.\n";

INSTANTIATE_TEST_SUITE_P(
    Kotu, CommandLineTest,
    ::testing::Values(
        CommandCase{{"--help"},
                    0,
                    {"Usage: kotu-hub [OPTION]...",
                     "-m, --midi=SYSTEM",
                     "alsa",
                     "jack",
                     "none",
                     "--stdin",
                     "--log=LEVEL",
                     "-q, --quiet",
                     "-h, --help",
                     "-V, --version",
                     "\"KoTU Hub\"",
                     "1802-1811",
                     "1812-1821",
                     "ff02::1",
                     "Remotes must be able to reach UDP ports 1802-1821",
                     "every message goes to every remote",
                     "--allow=PREFIX/LEN",
                     "--max-remotes=N",
                     "\"panic\"",
                     "--config=FILE",
                     "$XDG_CONFIG_HOME/kotu/kotu-hub.conf",
                     "~/.config/kotu/kotu-hub.conf",
                     "/etc/kotu/kotu-hub.conf",
                     "The command line wins"},
                    ""},
        CommandCase{{"-h"}, 0, {"Usage: kotu-hub"}, ""},
        // RtMidi on Linux has ALSA at least (JACK too, where its library was
        // built with it).
        CommandCase{{"--version"},
                    0,
                    {kLocalMidi ? "kotu-hub 1.0.0\nMIDI systems: ALSA" : "kotu-hub 1.0.0\nMIDI systems: none\n"},
                    ""},
        // getopt's own words for what it finds.
        CommandCase{{"--bogus"}, 2, {}, "kotu-hub: unrecognized option '--bogus'\n" + kTry},
        CommandCase{{"--bogus=3"}, 2, {}, "kotu-hub: unrecognized option '--bogus=3'\n" + kTry},
        CommandCase{{"-x"}, 2, {}, "kotu-hub: invalid option -- 'x'\n" + kTry},
        CommandCase{{"-qx"}, 2, {}, "kotu-hub: invalid option -- 'x'\n" + kTry},
        CommandCase{{"--quiet=1"}, 2, {}, "kotu-hub: option '--quiet' doesn't allow an argument\n" + kTry},
        CommandCase{{"--qui=1"}, 2, {}, "kotu-hub: option '--quiet' doesn't allow an argument\n" + kTry},
        CommandCase{{"--stdin=yes"}, 2, {}, "kotu-hub: option '--stdin' doesn't allow an argument\n" + kTry},
        CommandCase{{"--version=2"}, 2, {}, "kotu-hub: option '--version' doesn't allow an argument\n" + kTry},
        CommandCase{{"--midi"}, 2, {}, "kotu-hub: option '--midi' requires an argument\n" + kTry},
        CommandCase{{"-m"}, 2, {}, "kotu-hub: option requires an argument -- 'm'\n" + kTry},
        CommandCase{{"--midi=serial"}, 2, {}, "kotu-hub: --midi must be alsa, jack or none, not 'serial'\n" + kTry},
        CommandCase{{"--mid", "x"},
                    2,
                    {},
                    "kotu-hub: option '--mid' is ambiguous; possibilities: '--midi' '--midi-in' '--midi-out'\n" + kTry},
        CommandCase{
            {"--list", "-m", "none"}, 2, {}, "kotu-hub: --list-ports needs local MIDI, not --midi none\n" + kTry},
        CommandCase{{"-m", "coreMIDI"}, 2, {}, "kotu-hub: -m must be alsa, jack or none, not 'coreMIDI'\n" + kTry},
        CommandCase{{"--quiet", "stray"}, 2, {}, "kotu-hub: unexpected argument 'stray'\n" + kTry},
        CommandCase{{"--log=loud"}, 2, {}, "kotu-hub: --log must be all, events or none, not 'loud'\n" + kTry},
        CommandCase{{"--log"}, 2, {}, "kotu-hub: option '--log' requires an argument\n" + kTry}));

// ---- the network ----

using HubApp = HubAppTest;

// A wrong configuration file is a usage error of either program that names
// the file and the line, found where the environment says (XDG_CONFIG_HOME,
// else ~/.config) or named by --config; --help and --version do not read it.
// Neither program gets to run; they are started in the hub's namespace all
// the same, so that one that did would reach nothing outside it.
TEST_F(HubApp, WrongConfigurationFileIsAUsageErrorOfEitherProgram) {
  for (const std::string program : {"kotu-hub", "kotu-remote"}) {
    SCOPED_TRACE(program);
    const std::string path = program == "kotu-hub" ? HubPath() : KOTU_REMOTE_PATH;
    const std::string try_help = "Try '" + program + " --help' for more information.\n";
    TempDir xdg, home;
    const std::string user_file = xdg.Write("kotu/" + program + ".conf", "# mine\r\nmidi = none\r\nmdi = jack\r\n");
    const std::string home_file = home.Write(".config/kotu/" + program + ".conf", "\nmidi = serial\n");
    const std::string other = xdg.Write("other.conf", "wait = 1\nmidi = serial\n");
    const struct Case {
      std::vector<std::string> args;
      std::string xdg_config_home;
      int exit_code;
      std::string out_starts, err;
    } cases[] = {
        {{}, xdg.Path(), 2, "", program + ": " + user_file + ":3: unknown option 'mdi'\n" + try_help},
        // XDG_CONFIG_HOME empty: ~/.config.
        {{},
         "",
         2,
         "",
         program + ": " + home_file + ":2: --midi must be alsa, jack or none, not 'serial'\n" + try_help},
        {{"--config", other},
         xdg.Path(),
         2,
         "",
         program + ": " + other + ":" +
             (program == "kotu-hub" ? "1: unknown option 'wait'"
                                    : "2: --midi must be alsa, jack or none, not 'serial'") +
             "\n" + try_help},
        {{"--config", xdg.Path("none.conf")},
         xdg.Path(),
         2,
         "",
         program + ": cannot read " + xdg.Path("none.conf") + ": No such file or directory\n" + try_help},
        {{"--help"}, xdg.Path(), 0, "Usage: " + program + " [OPTION]...", ""},
        {{"-V"}, xdg.Path(), 0, program + " 1.0.0\n", ""},
    };
    for (const Case& c : cases) {
      ChildSetup setup;
      setup.env = {"XDG_CONFIG_HOME=" + c.xdg_config_home, "HOME=" + home.Path()};
      std::vector<std::string> argv = {path};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      const Finished f = RunToEnd(argv, 10s, setup);
      const std::string what = ::testing::PrintToString(c.args) + " XDG_CONFIG_HOME=" + c.xdg_config_home;
      EXPECT_EQ(f.exit_code, c.exit_code) << what << "\n" << f.err;
      EXPECT_EQ(f.out.substr(0, c.out_starts.size()), c.out_starts) << what;
      EXPECT_EQ(f.err, c.err) << what;
    }
    // The help says where the files are.
    const Finished help = RunToEnd({path, "--help"}, 10s);
    for (const std::string& place : {std::string("--config=FILE"), "$XDG_CONFIG_HOME/kotu/" + program + ".conf",
                                     "~/.config/kotu/" + program + ".conf", "/etc/kotu/" + program + ".conf"})
      EXPECT_NE(help.out.find(place), std::string::npos) << place;
  }
}

// The configuration files that the docs show are taken as they stand: each
// read with --list-ports --midi none on the command line, which is a usage
// error only once every line of the file has been taken.
TEST_F(HubApp, DocumentedConfigurationFilesAreTakenAsTheyStand) {
  const struct Block {
    std::string doc, first_line, program;
  } blocks[] = {
      {"docs/kotu-hub.md", "    # the studio's hub", "kotu-hub"},
      {"docs/kotu-remote.md", "    # the laptop", "kotu-remote"},
      {"README.md", "    midi = jack", "kotu-hub"},
      {"docs/windows.md", "       midi-in = 0", "kotu-hub"},
  };
  for (const Block& b : blocks) {
    std::ifstream doc(std::string(KOTU_SOURCE_DIR) + "/" + b.doc);
    const std::size_t indent = b.first_line.find_first_not_of(' ');
    std::string line, text;
    bool in_block = false;
    while (std::getline(doc, line)) {
      if (line == b.first_line) in_block = true;
      if (in_block && (line.size() <= indent || line.compare(0, indent, std::string(indent, ' ')) != 0)) break;
      if (in_block) text += line.substr(indent) + "\n";
    }
    ASSERT_THAT(text, HasSubstr(" = ")) << "no configuration file in " << b.doc;
    TempDir dir;
    const std::string file = dir.Write(b.program + ".conf", text);
    const Finished f = RunToEnd(
        {b.program == "kotu-hub" ? HubPath() : KOTU_REMOTE_PATH, "--config", file, "--list-ports", "--midi", "none"},
        10s);
    EXPECT_EQ(f.exit_code, 2) << b.doc;
    const std::vector<std::string> err = Lines(f.err);
    ASSERT_FALSE(err.empty()) << b.doc;
    // "PROGRAM: [FILE:LINE: ]--midi-in needs local MIDI, not --midi none"
    std::string reason = err[0];
    const std::string start = b.program + ": ";
    EXPECT_EQ(reason.rfind(start, 0), 0u) << reason;
    reason.erase(0, start.size());
    if (reason.rfind(file + ":", 0) == 0) {
      reason.erase(0, file.size() + 1);
      const std::size_t digits = reason.find_first_not_of("0123456789");
      EXPECT_TRUE(digits > 0 && digits != std::string::npos && reason.compare(digits, 2, ": ") == 0) << err[0];
      reason.erase(0, digits + 2);
    }
    EXPECT_TRUE(reason == "--midi-in needs local MIDI, not --midi none" ||
                reason == "--midi-out needs local MIDI, not --midi none" ||
                reason == "--list-ports needs local MIDI, not --midi none")
        << b.doc << ": " << err[0] << "\n"
        << text;
  }
}

// A default place that cannot be looked into (a home closed to a service's
// user) holds no file: it is passed by. A file that is there but cannot be
// read is an error. Run as nobody: root reads everything. (--list-ports with
// --midi none is a usage error found once the file has been read.)
TEST_F(HubApp, ConfigurationFileThatCannotBeReadAndPlaceThatCannotBeSeen) {
  KOTU_REQUIRE_TOOL(access("/usr/bin/setpriv", X_OK) == 0, "/usr/bin/setpriv (util-linux) is not installed");
  TempDir root;
  ASSERT_EQ(chmod(root.Path().c_str(), 0755), 0);
  root.Write("closed/.config/kotu/kotu-hub.conf", "log = all\n");
  ASSERT_EQ(chmod(root.Path("closed").c_str(), 0700), 0);
  const std::string open_file = root.Write("open/kotu/kotu-hub.conf", "log = all\n");
  for (const char* dir : {"open", "open/kotu"}) ASSERT_EQ(chmod(root.Path(dir).c_str(), 0755), 0);
  ASSERT_EQ(chmod(open_file.c_str(), 0600), 0);

  const struct Case {
    std::string env_xdg, env_home;
    std::string err;
  } cases[] = {
      {"XDG_CONFIG_HOME=", "HOME=" + root.Path("closed"), "kotu-hub: --list-ports needs local MIDI, not --midi none\n"},
      {"XDG_CONFIG_HOME=" + root.Path("open"), "HOME=/nonexistent",
       "kotu-hub: cannot read " + open_file + ": Permission denied\n"},
  };
  for (const Case& c : cases) {
    ChildSetup setup;
    setup.env = {c.env_xdg, c.env_home};
    const Finished f = RunToEnd({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", HubPath(),
                                 "--list-ports", "--midi=none"},
                                10s, setup);
    EXPECT_EQ(f.exit_code, 2) << c.env_xdg << " " << c.env_home << "\n" << f.err;
    EXPECT_EQ(f.err, c.err + kTry) << c.env_xdg << " " << c.env_home;
  }
}

// kotu-hub's own lines in two orders of their own: the status lines, which
// come from the thread that looks up the names in them, and the rest (the
// joins and leaves the server thread reports). Each in order; how the two
// interleave is the threads' timing.
std::pair<std::vector<std::string>, std::vector<std::string>> StatusAndOthers(const std::vector<std::string>& lines) {
  std::pair<std::vector<std::string>, std::vector<std::string>> split;
  for (const std::string& line : lines) (line.starts_with("status: ") ? split.first : split.second).push_back(line);
  return split;
}

TEST_F(HubApp, DiscoveryHandshakeRelayScriptAndGoodbyes) {
  auto hub = StartHub({"--midi", "none", "--stdin"});
  Remote a = MakeRemote(), b = MakeRemote(), c = MakeRemote();

  // Discovery: a probe to the all-nodes group is answered at port 1812.
  a.tx.SendTo("ff02::1", 1812, ToBytes("PING/KoTU"), a.host->ifindex);
  auto pong = a.disc.Receive(5s);
  while (pong && pong->data == ToBytes("PING/KoTU")) pong = a.disc.Receive(5s);  // its own, looped back
  ASSERT_TRUE(pong.has_value()) << hub->Transcript();
  EXPECT_EQ(pong->data, ToBytes("PONG/KoTU:1802"));
  EXPECT_EQ(pong->port, 1812);

  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_NO_FATAL_FAILURE(Connect(b));
  ASSERT_NO_FATAL_FAILURE(Connect(c));
  EXPECT_TRUE(hub->WaitForErrLine("status: Connected to: phone-a, tablet-b, pad-c")) << hub->Transcript();

  // Relay: a Note on from A reaches B and C whole, and A hears nothing back.
  a.Send(Hex("90 3C 64"));
  EXPECT_EQ(HexOf(b.rx.Receive()), "90 3C 64");
  EXPECT_EQ(HexOf(c.rx.Receive()), "90 3C 64");
  EXPECT_TRUE(hub->WaitForOutLine("Note on (channel: 1, note: 60, velocity: 100)")) << hub->Transcript();

  // --stdin: a line is one message, sent to every remote.
  hub->Write("B0 07 64\n");
  for (Remote* r : {&a, &b, &c}) {
    auto d = r->rx.Receive();
    EXPECT_EQ(HexOf(d), "B0 07 64");
    if (d) {
      EXPECT_EQ(d->port, 1802);
    }
  }
  EXPECT_TRUE(hub->WaitForOutLine("CC: 7 = 100")) << hub->Transcript();
  EXPECT_TRUE(a.rx.Drain(200ms).empty());

  // C leaves; the status line names the other two, for the second time (the
  // first was when B came).
  c.Send(Control("DISCONNECT/KoTU"));
  EXPECT_TRUE(hub->WaitFor(
      [](const std::string&, const std::string& err) {
        const std::vector<std::string> lines = Lines(err);
        return std::count(lines.begin(), lines.end(), "status: Connected to: phone-a, tablet-b") == 2;
      },
      10s))
      << hub->Transcript();

  // The stop: the Note off of A's note still held, for B (A never hears
  // back its own), then goodbyes to the remaining remotes, exit status 0,
  // and the library's last line ended.
  ASSERT_NO_FATAL_FAILURE(StopCleanly(*hub, SIGTERM));
  EXPECT_EQ(HexOf(b.rx.Receive(1s)), "80 3C 00");
  for (Remote* r : {&a, &b}) EXPECT_EQ(HexOf(r->rx.Receive(1s)), ToHex(Control("DISCONNECT/KoTU")));
  EXPECT_TRUE(c.rx.Drain(200ms).empty());
  EXPECT_THAT(hub->Out(), ::testing::EndsWith("Exiting master.\n"));
  EXPECT_EQ(StatusAndOthers(hub->ErrLines()),
            StatusAndOthers({"kotu-hub: no local MIDI ports (--midi none); running network-only",
                             "status: Listening on: studio.local:1802", kAddressesLine, "joined: 2001:db8::16",
                             "status: Connected to: phone-a", "joined: 2001:db8::17",
                             "status: Connected to: phone-a, tablet-b", "joined: 2001:db8::18",
                             "status: Connected to: phone-a, tablet-b, pad-c", "left: 2001:db8::18",
                             "status: Connected to: phone-a, tablet-b"}));
}

// Every line of a run, in order, at each --log level: the server's lines
// and the discovery responder's (two threads, each in its own order), with
// "Exiting master." last. A line marked `traffic` is one printed for every
// message, which only "all" shows.
class LogLevelTest : public HubAppTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(LogLevelTest, ShowsItsLinesWholeInOrderWithExitingMasterLast) {
  // "events_from_file": --log events given in the configuration file.
  const std::string param = GetParam();
  const std::string level = param.substr(0, param.find('_'));
  std::vector<std::string> args = {"--midi", "none", "--log", level};
  TempDir dir;
  if (param.ends_with("_from_file")) args = {"--config", dir.Write("hub.conf", "midi = none\nlog = " + level + "\n")};
  std::unique_ptr<Child> hub;
  if (level == "none") {
    // No commentary to wait for (StartHub waits for a discovery line too).
    args.insert(args.begin(), HubPath());
    hub = std::make_unique<Child>(args, Names());
    ASSERT_TRUE(hub->WaitForErrLine("status: Listening on: studio.local:1802")) << hub->Transcript();
  } else {
    hub = StartHub(args);
  }
  Remote a = MakeRemote(), b = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_NO_FATAL_FAILURE(Connect(b));
  constexpr int kNotes = 300;
  for (int i = 0; i < kNotes; ++i) {
    a.Send(Hex(i % 2 ? "80 3C 00" : "90 3C 64"));
    ASSERT_TRUE(b.rx.Receive());
  }
  b.Send(Control("DISCONNECT/KoTU"));
  // The status line alone would already be there from A's join: the leave
  // and the status after it are waited for together.
  ASSERT_TRUE(hub->WaitFor(
      [](const std::string&, const std::string& err) {
        return err.find("left: 2001:db8::17\nstatus: Connected to: phone-a\n") != std::string::npos;
      },
      10s))
      << hub->Transcript();
  ASSERT_NO_FATAL_FAILURE(StopCleanly(*hub, SIGTERM));

  struct Line {
    bool traffic;
    std::string text;
  };
  const std::string pa = "2001:db8::16/" + std::to_string(a.tx_port);
  const std::string pb = "2001:db8::17/" + std::to_string(b.tx_port);
  std::vector<Line> server = {
      {false, "Starting server thread..."},
      {false, "Successfully bound UDP server port 1802."},
      {true, "Received 13 bytes."},
      {false, "Control packet: CONNECT/KoTU"},
      {false, "New remote: " + pa + " !"},
      {true, "Received 13 bytes."},
      {false, "Control packet: CONNECT/KoTU"},
      {false, "New remote: " + pb + " !"},
  };
  for (int i = 0; i < kNotes; ++i) {
    server.push_back({true, "Received 3 bytes."});
    server.push_back({true, i % 2 ? "Note off (channel: 1, note: 60, velocity: 0)"
                                  : "Note on (channel: 1, note: 60, velocity: 100)"});
  }
  for (const Line& l : std::vector<Line>{{true, "Received 16 bytes."},
                                         {false, "Control packet: DISCONNECT/KoTU"},
                                         {false, pb + " disconnecting."},
                                         {true, "Received -1 bytes."},
                                         {false, "Exiting server thread."},
                                         {false, "Exiting master."}})
    server.push_back(l);
  const std::vector<Line> discovery = {{false, "Starting auto-discover thread..."},
                                       {false, "Successfully bound UDP auto-discover port 1812."},
                                       {false, "Exiting auto-discover thread."}};
  auto shown = [&](const std::vector<Line>& lines) {
    std::vector<std::string> out;
    for (const Line& l : lines)
      if (level == "all" || (level == "events" && !l.traffic)) out.push_back(l.text);
    return out;
  };
  const std::vector<std::string> lines = hub->OutLines();
  EXPECT_EQ(ServerLines(lines), shown(server));
  EXPECT_EQ(DiscoveryLines(lines), shown(discovery));
  if (level == "none") {
    EXPECT_EQ(hub->Out(), "");
  } else {
    EXPECT_THAT(hub->Out(), ::testing::EndsWith("\nExiting master.\n"));
  }
  // The status, join and leave lines are kotu-hub's own, shown at every
  // level.
  EXPECT_EQ(StatusAndOthers(hub->ErrLines()),
            StatusAndOthers({"kotu-hub: no local MIDI ports (--midi none); running network-only",
                             "status: Listening on: studio.local:1802", kAddressesLine, "joined: 2001:db8::16",
                             "status: Connected to: phone-a", "joined: 2001:db8::17",
                             "status: Connected to: phone-a, tablet-b", "left: 2001:db8::17",
                             "status: Connected to: phone-a"}));
}

INSTANTIATE_TEST_SUITE_P(Kotu, LogLevelTest,
                         ::testing::Values("all", "events", "none", "events_from_file", "none_from_file"),
                         [](const auto& info) { return info.param; });

class StopSignalTest : public HubAppTest, public ::testing::WithParamInterface<int> {};

TEST_P(StopSignalTest, SaysGoodbyeToEveryRemoteAndExitsZero) {
  auto hub = StartHub({"--midi", "none"});
  Remote a = MakeRemote(), b = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_NO_FATAL_FAILURE(Connect(b));
  ASSERT_TRUE(hub->WaitForErrLine("status: Connected to: phone-a, tablet-b")) << hub->Transcript();
  ASSERT_NO_FATAL_FAILURE(StopCleanly(*hub, GetParam()));
  for (Remote* r : {&a, &b}) {
    auto d = r->rx.Receive(1s);
    EXPECT_EQ(HexOf(d), ToHex(Control("DISCONNECT/KoTU")));
    if (d) {
      EXPECT_EQ(d->port, 1802);
    }
  }
  EXPECT_THAT(hub->Out(), ::testing::EndsWith("Exiting master.\n"));
}

INSTANTIATE_TEST_SUITE_P(Kotu, StopSignalTest, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

TEST_F(HubApp, SecondSignalDuringTheDecayWaitExitsAtOnce) {
  auto hub = StartHub({"--midi", "none", "--stdin"});
  Remote a = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  // A message out starts a decay of the out meter: disposal waits for it,
  // about 1.3 s from now.
  hub->Write("90 3C 64\n");
  ASSERT_EQ(HexOf(a.rx.Receive()), "90 3C 64");
  const auto first = std::chrono::steady_clock::now();
  hub->Signal(SIGINT);
  // The goodbye means disposal has begun.
  ASSERT_EQ(HexOf(a.rx.Receive(1s)), ToHex(Control("DISCONNECT/KoTU"))) << hub->Transcript();
  hub->Signal(SIGINT);
  const auto status = hub->Wait(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - first, 1100ms) << "waited for the decay";
  ASSERT_TRUE(WIFEXITED(*status)) << hub->Transcript();
  EXPECT_EQ(WEXITSTATUS(*status), 128 + SIGINT);
  EXPECT_THAT(hub->Out(), Not(HasSubstr("Exiting master.")));
}

TEST_F(HubApp, WithoutASecondSignalTheDecayIsAwaited) {
  auto hub = StartHub({"--midi", "none", "--stdin"});
  Remote a = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  hub->Write("90 3C 64\n");
  ASSERT_EQ(HexOf(a.rx.Receive()), "90 3C 64");
  const auto first = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(StopCleanly(*hub, SIGTERM));
  EXPECT_GT(std::chrono::steady_clock::now() - first, 900ms);
  EXPECT_THAT(hub->Out(), ::testing::EndsWith("Exiting master.\n"));
}

// The thread that carries the MIDI runs SCHED_FIFO unless --no-realtime
// says not to (the suite runs as root, whom the system grants it), on the
// command line or in the user's configuration file.
TEST_F(HubApp, TheMidiThreadRunsRealTimeUnlessToldNot) {
  enum How { kByDefault, kCommandLine, kUserFile };
  for (const How how : {kByDefault, kCommandLine, kUserFile}) {
    const bool refuse = how != kByDefault;
    std::vector<std::string> args = {"--midi", "none"};
    if (how == kCommandLine) args.push_back("--no-realtime");
    TempDir config;
    ChildSetup setup = Names();
    if (how == kUserFile) {
      config.Write("kotu/kotu-hub.conf", "# no SCHED_FIFO here\nno-realtime = yes\n");
      setup.env.push_back("XDG_CONFIG_HOME=" + config.Path());
    }
    auto hub = StartHub(args, setup);
    Remote a = MakeRemote();
    ASSERT_NO_FATAL_FAILURE(Connect(a));
    const int want = refuse ? 0 : 1;
    EXPECT_EQ(SettledFifoThreadsOf(hub->pid(), want), want) << (how == kUserFile ? "no-realtime = yes"
                                                                : refuse         ? "--no-realtime"
                                                                                 : "by default");
    EXPECT_THAT(hub->Err(), Not(HasSubstr("real-time"))) << "granted: nothing said";
    ASSERT_NO_FATAL_FAILURE(StopCleanly(*hub, SIGTERM));
  }
}

// ---- --stdin ----

TEST_F(HubApp, ScriptSkipsBadLinesNamingThemAndKeepsRunningAfterTheEnd) {
  auto hub = StartHub({"--midi", "none", "--stdin"});
  Remote a = MakeRemote(), b = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_NO_FATAL_FAILURE(Connect(b));

  struct Line {
    std::string text;
    std::string error;  // after "kotu-hub: stdin line N: ", empty for a line that is sent or skipped silently
    std::string sent;   // what the remotes receive, empty for nothing
  };
  const std::vector<Line> lines = {
      {"90 3C 64", "", "90 3C 64"},
      {"", "", ""},
      {"# a comment", "", ""},
      {"90 3C", "\"90 3C\": Note on (9n) needs 2 data bytes, not 1; skipped", ""},
      {"hello", "\"hello\": 'hello' is not a hex byte; skipped", ""},
      {"3C 64", "\"3C 64\": the first byte must be a status byte (80 to FF), not 3C; skipped", ""},
      {"90 3C 80", "\"90 3C 80\": data bytes are 00 to 7F, not 80; skipped", ""},
      {"90 3C 64 00", "\"90 3C 64 00\": Note on (9n) needs 2 data bytes, not 3; skipped", ""},
      {"F0 7E 7F F7", "\"F0 7E 7F F7\": System exclusive (F0) cannot be sent as one message; skipped", ""},
      {"9\x1b[2J", "\"9\\x1b[2J\": '9\\x1b[2J' is not a hex byte; skipped", ""},
      {"  80 3c 00  # note off, lower case  ", "", "80 3C 00"},
      {"C0 05", "", "C0 05"},  // a program change: as raw bytes
      {"b1 40 7f\r", "", "B1 40 7F"},
      // Too long: named by its first 40 characters; the next line is read afresh.
      {std::string(1025, '9'), "\"" + std::string(40, '9') + "...\": longer than 1024 characters; skipped", ""},
      {"90 3D 64" + std::string(1016, ' '), "", "90 3D 64"},  // 1024 characters: the longest taken
  };
  std::string script;
  for (const Line& l : lines) script += l.text + "\n";
  script += "90 3C 00";  // the last line, without a line end
  hub->Write(script);
  hub->CloseStdin();

  std::vector<std::string> expected_errors;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (!lines[i].error.empty())
      expected_errors.push_back("kotu-hub: stdin line " + std::to_string(i + 1) + ": " + lines[i].error);
  std::vector<std::string> expected_sent;
  for (const Line& l : lines)
    if (!l.sent.empty()) expected_sent.push_back(l.sent);
  expected_sent.push_back("90 3C 00");

  for (Remote* r : {&a, &b}) {
    std::vector<std::string> got;
    for (const Datagram& d : r->rx.Drain(500ms)) got.push_back(ToHex(d.data));
    EXPECT_EQ(got, expected_sent);
  }
  EXPECT_TRUE(hub->WaitForOutLine("MIDI bytes: 2 (status: 192)")) << hub->Transcript();
  std::vector<std::string> errors;
  for (const std::string& l : hub->ErrLines())
    if (l.rfind("kotu-hub: stdin", 0) == 0) errors.push_back(l);
  EXPECT_EQ(errors, expected_errors);

  // The end of the input left the hub running: it still relays.
  a.Send(Hex("90 40 10"));
  EXPECT_EQ(HexOf(b.rx.Receive()), "90 40 10");
  ASSERT_NO_FATAL_FAILURE(StopCleanly(*hub, SIGTERM));
}

// The script in docs/kotu-hub.md, as it stands there, with kotu-hub found on
// PATH through a wrapper that records its process id.
TEST_F(HubApp, DocumentedScriptWaitsForARemoteThenPlaysItsChord) {
  std::ifstream docs(std::string(KOTU_SOURCE_DIR) + "/docs/kotu-hub.md");
  std::string line, script;
  bool in_script = false;
  while (std::getline(docs, line)) {
    if (line == "    #!/usr/bin/env bash") in_script = true;
    if (in_script && line.rfind("    ", 0) != 0) break;
    if (in_script) script += line.substr(4) + "\n";
  }
  ASSERT_THAT(script, HasSubstr("--stdin")) << "no bash script in docs/kotu-hub.md";

  char dir[] = "/tmp/kotu-docs-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string bin = dir;
  std::ofstream(bin + "/chord.sh") << script;
  std::ofstream(bin + "/kotu-hub") << "#!/bin/sh\necho $$ > " << bin << "/pid\nexec " << HubPath() << " \"$@\"\n";
  ASSERT_EQ(chmod((bin + "/kotu-hub").c_str(), 0755), 0);
  ChildSetup setup = Names();
  setup.env.push_back("PATH=" + bin + ":" + std::getenv("PATH"));
  Child shell({"/bin/bash", bin + "/chord.sh"}, setup);

  // The hub is up once it answers; nothing has been played before.
  Remote a = MakeRemote();
  std::optional<Datagram> reply;
  for (int attempt = 0; attempt < 20 && !reply; ++attempt) {
    a.Send(Control("CONNECT/KoTU"));
    reply = a.rx.Receive(500ms);
  }
  ASSERT_TRUE(reply.has_value()) << shell.Transcript();
  EXPECT_EQ(HexOf(reply), ToHex(Control("CONNECTED/HELOHOY")));
  std::vector<std::string> got;
  for (const Datagram& d : a.rx.Drain(1s))
    if (d.data != Control("CONNECTED/HELOHOY")) got.push_back(ToHex(d.data));
  EXPECT_EQ(got, (std::vector<std::string>{"90 3C 64", "90 40 64", "90 43 64"})) << shell.Transcript();

  // The hub runs on; stopped, it says goodbye, and the script ends with it.
  std::ifstream pid_file(bin + "/pid");
  pid_t hub_pid = 0;
  ASSERT_TRUE(pid_file >> hub_pid) << shell.Transcript();
  ASSERT_TRUE(shell.Running()) << shell.Transcript();
  kill(hub_pid, SIGTERM);
  EXPECT_EQ(HexOf(a.rx.Receive(5s)), ToHex(Control("DISCONNECT/KoTU")));
  const auto status = shell.Wait(10s);
  if (!status) kill(hub_pid, SIGKILL);
  ASSERT_TRUE(status.has_value()) << shell.Transcript();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << shell.Transcript();
  std::system(("rm -rf '" + bin + "'").c_str());
}

// ---- no MIDI system ----

struct NoMidiCase {
  std::string name;
  std::string system;  // the MIDI system asked for, or empty
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string line;  // what kotu-hub says about it
};

void PrintTo(const NoMidiCase& c, std::ostream* os) { *os << c.name; }

class NoMidiTest : public HubAppTest, public ::testing::WithParamInterface<NoMidiCase> {};

TEST_P(NoMidiTest, SaysSoInOneLineAndRelaysAllTheSame) {
  ChildSetup setup = Names();
  setup.hide_sound_devices = true;
  for (const std::string& e : GetParam().env) setup.env.push_back(e);
  auto hub = StartHub(GetParam().args, setup);
  Remote a = MakeRemote(), b = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_NO_FATAL_FAILURE(Connect(b));
  a.Send(Hex("90 3C 64"));
  EXPECT_EQ(HexOf(b.rx.Receive()), "90 3C 64");
  b.Send(Hex("E0 00 40"));
  EXPECT_EQ(HexOf(a.rx.Receive()), "E0 00 40");
  ASSERT_NO_FATAL_FAILURE(StopCleanly(*hub, SIGTERM));

  // One line about MIDI, and nothing else from the MIDI system.
  std::vector<std::string> own;
  for (const std::string& l : hub->ErrLines())
    if (l.rfind("status: ", 0) != 0 && l != kAddressesLine && l.rfind("joined: ", 0) != 0) own.push_back(l);
  std::string expected = GetParam().line;
  if (!GetParam().system.empty() && !kLocalMidi)
    expected =
        "kotu-hub: this kotu-hub was built without local MIDI (no " + GetParam().system + "); running network-only";
  EXPECT_EQ(own, std::vector<std::string>{expected});
}

// A remote that leaves holding a note, over and over, from before kotu-hub
// starts until after its MIDI system has been tried (the moment the output
// port is stored): each of its notes that reached the other remote is ended
// there by a Note off before the next one, and nothing else arrives.
TEST_P(NoMidiTest, RemoteLeavingWhileThePortsOpenHasEachNoteEnded) {
  ChildSetup setup = Names();
  setup.hide_sound_devices = true;
  for (const std::string& e : GetParam().env) setup.env.push_back(e);
  Remote b = MakeRemote();
  JoinPlayLeave a(MakeRemote());
  auto hub = StartHub(GetParam().args, setup);
  ASSERT_NO_FATAL_FAILURE(Connect(b));
  std::this_thread::sleep_for(500ms);
  EXPECT_GT(a.Stop(), 0) << hub->Transcript();
  std::vector<std::string> got;
  for (const Datagram& d : b.rx.Drain(500ms)) got.push_back(ToHex(d.data));
  ASSERT_FALSE(got.empty()) << hub->Transcript();
  EXPECT_EQ(got.back(), "80 3C 00");
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_TRUE(got[i] == "90 3C 64" || got[i] == "80 3C 00") << i << ": " << got[i];
    if (got[i] == "90 3C 64") {
      ASSERT_TRUE(i + 1 < got.size() && got[i + 1] == "80 3C 00") << i;
    }
  }
  ASSERT_NO_FATAL_FAILURE(StopCleanly(*hub, SIGTERM));
}

INSTANTIATE_TEST_SUITE_P(
    Kotu, NoMidiTest,
    ::testing::Values(
        NoMidiCase{"Alsa",
                   "ALSA",
                   {},
                   {},
                   "kotu-hub: no ALSA sequencer: /dev/snd/seq is missing (load it with \"modprobe snd-seq\", or "
                   "choose --midi jack or --midi none); running network-only"},
        NoMidiCase{"Jack",
                   "JACK",
                   {"--midi", "jack"},
                   {"JACK_DEFAULT_SERVER=kotu-nobody"},
                   "kotu-hub: no JACK server is running (server \"kotu-nobody\"; start one, for example with "
                   "qjackctl or \"jackd -d alsa\"): the MIDI ports open when it runs, and remotes play to each other "
                   "meanwhile"},
        NoMidiCase{
            "None", "", {"--midi=none"}, {}, "kotu-hub: no local MIDI ports (--midi none); running network-only"}),
    [](const auto& info) { return info.param.name; });

// ---- a second hub ----

TEST_F(HubApp, SecondHubSaysWhichPortItTookAndWhatThatMeans) {
  auto first = StartHub({"--midi", "none"});
  Child second({HubPath(), "--midi", "none"}, Names());
  EXPECT_TRUE(second.WaitForErrLine("status: Listening on: studio.local:1803")) << second.Transcript();
  EXPECT_TRUE(
      second.WaitForErrLine("kotu-hub: UDP port 1802 is taken (another kotu-hub runs here?), so this hub is "
                            "on port 1803: discovery finds both hubs (a remote that probes only port 1812 finds "
                            "the other one); it has no MIDI ports"))
      << second.Transcript();
  // As it says: a probe to port 1812 is answered by the first hub only; the
  // second answers on the next discovery port, with its own server port.
  Remote a = MakeRemote();
  for (const auto& [discovery_port, pong] : {std::pair{1812, "PONG/KoTU:1802"}, std::pair{1813, "PONG/KoTU:1803"}}) {
    a.tx.SendTo("ff02::1", static_cast<std::uint16_t>(discovery_port), ToBytes("PING/KoTU"), a.host->ifindex);
    std::vector<std::string> pongs;
    for (const Datagram& d : a.disc.Drain(1s))
      if (d.data != ToBytes("PING/KoTU")) pongs.push_back(std::string(d.data.begin(), d.data.end()));
    EXPECT_EQ(pongs, std::vector<std::string>{pong}) << discovery_port;
  }
  ASSERT_NO_FATAL_FAILURE(StopCleanly(second, SIGTERM));
  ASSERT_NO_FATAL_FAILURE(StopCleanly(*first, SIGTERM));
  // The first hub, on 1802, says nothing of the kind.
  for (const std::string& l : first->ErrLines()) EXPECT_THAT(l, Not(HasSubstr("is taken")));
}

// ---- where remotes can reach the hub ----

struct AddressesCase {
  std::string name;
  std::string setup;  // commands in the hub's namespace before it starts
  std::string line;   // what kotu-hub says
};

void PrintTo(const AddressesCase& c, std::ostream* os) { *os << c.name; }

class AddressesTest : public HubAppTest, public ::testing::WithParamInterface<AddressesCase> {};

TEST_P(AddressesTest, StartLineNamesTheAddressesRemotesCanUse) {
  if (!GetParam().setup.empty()) lab->Run(GetParam().setup);
  auto hub = StartHub({"--midi", "none"});
  EXPECT_TRUE(hub->WaitForErrLine(GetParam().line)) << hub->Transcript();
  ASSERT_NO_FATAL_FAILURE(StopCleanly(*hub, SIGTERM));
}

// A veth pair inside the hub's namespace: one end up with an address of each
// kind, the other down (its address is of no use to anyone).
const std::string kPair =
    "ip link add kotu-up type veth peer name kotu-down && ip link set kotu-up addrgenmode none"
    " && ip link set kotu-down addrgenmode none && ip addr add 192.0.2.7/24 dev kotu-up"
    " && ip addr add 2001:db8:1::7/64 dev kotu-up nodad && ip addr add fe80::7/64 dev kotu-up nodad"
    " && ip addr add 192.0.2.8/24 dev kotu-down && ip link set kotu-up up";

INSTANTIATE_TEST_SUITE_P(
    Kotu, AddressesTest,
    ::testing::Values(
        AddressesCase{"TheLabsBridge", "", kAddressesLine},
        AddressesCase{"TwoInterfacesOneDown", kPair,
                      "kotu-hub: remotes can reach this hub at 169.254.0.1, 192.0.2.7, 2001:db8::1, 2001:db8:1::7, "
                      "fe80::1%br0 or fe80::7%kotu-up (UDP port 1802, host name studio.local)"},
        AddressesCase{"OnlyLoopback", "ip addr flush dev br0",
                      "kotu-hub: remotes can reach this hub only from this machine: it has no network address but "
                      "loopback (UDP port 1802, host name studio.local)"}),
    [](const auto& info) { return info.param.name; });

// ---- text from name lookups ----

struct NamesCase {
  std::string name;
  std::string locale;
  std::string host_name;
  std::string remote_name;
  std::string listening, connected;  // the status lines as shown
};

void PrintTo(const NamesCase& c, std::ostream* os) { *os << c.name; }

class EscapeTest : public HubAppTest, public ::testing::WithParamInterface<NamesCase> {};

TEST_P(EscapeTest, StatusLinesShowControlCharactersEscaped) {
  ChildSetup setup;
  setup.host_name = GetParam().host_name;
  setup.hosts = "2001:db8::16 " + GetParam().remote_name + "\n";
  setup.env = {"LC_ALL=" + GetParam().locale};
  auto hub = StartHub({"--midi", "none"}, setup);
  Remote a = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  EXPECT_TRUE(hub->WaitForErrLine("status: " + GetParam().connected)) << hub->Transcript();
  ASSERT_NO_FATAL_FAILURE(StopCleanly(*hub, SIGTERM));
  EXPECT_EQ(hub->ErrLines().at(1), "status: " + GetParam().listening);
}

INSTANTIATE_TEST_SUITE_P(Kotu, EscapeTest,
                         ::testing::Values(NamesCase{"Controls", "C.UTF-8", "evil\x1b[31m",
                                                     "bell\x07"
                                                     "name",
                                                     "Listening on: evil\\x1b[31m:1802", "Connected to: bell\\x07name"},
                                           NamesCase{"Utf8Kept", "C.UTF-8", "caf\xc3\xa9",
                                                     "pi\xc3\xb1"
                                                     "a",
                                                     "Listening on: caf\xc3\xa9:1802",
                                                     "Connected to: pi\xc3\xb1"
                                                     "a"},
                                           NamesCase{"Utf8EscapedInTheCLocale", "C", "caf\xc3\xa9",
                                                     "pi\xc3\xb1"
                                                     "a",
                                                     "Listening on: caf\\xc3\\xa9:1802",
                                                     "Connected to: pi\\xc3\\xb1a"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kotu::testing
