// kotu-hub.exe end to end under Windows (or wine): the command line, the
// MIDI port options, and the hub on loopback with remotes, its --stdin
// script and its stops by console control events. As in the loopback
// tests, remote n sits at 127.0.0.n and receives at 1802, which keeps the
// hub's server off that port, so it binds 1803; a prober at [::]:1812 keeps
// discovery on 1813.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <csignal>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "apps/hub/stop_signals.h"
#include "apps/hub/win32/control_events.h"
#include "apps/hub/win32/short_message.h"
#include "tests/apps/temp_dir.h"
#include "tests/loopback/support/loopback.h"
#include "tests/loopback/support/network.h"
#include "tests/support/fake_remote.h"
#include "tests/support/must_run.h"
#include "tests/win/hub_process.h"

namespace kotu::win {
namespace {

using namespace std::chrono_literals;
using loopback::Bytes;
using loopback::Control;
using loopback::Hex;
using loopback::ToBytes;
using loopback::Udp;
using ::testing::HasSubstr;

constexpr std::uint16_t kServerPort = 1803;
const std::string kTry = "Try 'kotu-hub --help' for more information.";

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return text;
}

// ---- the command line: no hub starts ----

struct CommandCase {
  std::vector<std::string> args;
  DWORD exit_code;
  std::vector<std::string> out;  // substrings of stdout
  std::vector<std::string> err;  // stderr's lines, exactly
};

void PrintTo(const CommandCase& c, std::ostream* os) {
  for (const std::string& a : c.args) *os << a << ' ';
}

class CommandLine : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandLine, ExitsWithStatusAndMessage) {
  const CommandCase& c = GetParam();
  const Finished f = RunHub(c.args, 30s);
  EXPECT_EQ(f.exit_code, c.exit_code) << Joined(f.out) << Joined(f.err);
  for (const std::string& s : c.out) EXPECT_THAT(Joined(f.out), HasSubstr(s));
  EXPECT_EQ(f.err, c.err);
  EXPECT_THAT(Joined(f.out), ::testing::Not(HasSubstr("Starting server thread")));
}

INSTANTIATE_TEST_SUITE_P(
    Hub, CommandLine,
    ::testing::Values(
        CommandCase{{"--help"},
                    0,
                    {"Usage: kotu-hub [OPTION]...", "-m, --midi=SYSTEM  winmm", "--midi-in=PORT", "--midi-out=PORT",
                     "--list-ports", "--stdin", "Ctrl-C or Ctrl-Break", "Windows has no virtual ports",
                     "UDP 1802-1821 in", "1812-1821", "ff02::1", "--config=FILE", "%APPDATA%\\kotu\\kotu-hub.conf",
                     "%PROGRAMDATA%\\kotu\\kotu-hub.conf", "The command line wins"},
                    {}},
        CommandCase{{"--version"}, 0, {"kotu-hub 1.0.0\nMIDI systems: Windows MIDI\n"}, {}},
        CommandCase{{"--bogus"}, 2, {}, {"kotu-hub: unrecognized option '--bogus'", kTry}},
        CommandCase{{"--midi", "alsa"}, 2, {}, {"kotu-hub: --midi must be winmm or none, not 'alsa'", kTry}},
        CommandCase{{"--midi-in"}, 2, {}, {"kotu-hub: option '--midi-in' requires an argument", kTry}},
        CommandCase{{"--midi", "none", "--midi-out", "1"},
                    2,
                    {},
                    {"kotu-hub: --midi-out needs local MIDI, not --midi none", kTry}},
        CommandCase{{"--quiet", "stray"}, 2, {}, {"kotu-hub: unexpected argument 'stray'", kTry}}));

// An environment variable of the test process, and so of the hubs it
// starts, set for the object's lifetime.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    char old[32768];
    const DWORD n = GetEnvironmentVariableA(name, old, sizeof old);
    if (n > 0 && n < sizeof old) old_ = std::string(old, n);
    SetEnvironmentVariableA(name, value.c_str());
  }
  ~ScopedVariable() { SetEnvironmentVariableA(name_, old_ ? old_->c_str() : nullptr); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// kotu-hub.conf in %APPDATA%\kotu, else in %PROGRAMDATA%\kotu: its options
// count (two that do not go together are refused as on the command line),
// and a wrong line is a usage error naming the file and the line. Nothing
// here gets the hub to run.
TEST(ConfigFile, ReadFromAppDataElseProgramDataWithErrorsNamingFileAndLine) {
  kotu::testing::TempDir user, machine;
  ScopedVariable appdata("APPDATA", user.Path());
  ScopedVariable programdata("PROGRAMDATA", machine.Path());
  const std::string machine_file = machine.Write("kotu/kotu-hub.conf", "midi = none\r\nmdi = x\r\n");
  Finished f = RunHub({}, 30s);
  EXPECT_EQ(f.exit_code, 2u);
  EXPECT_EQ(f.err, (std::vector<std::string>{"kotu-hub: " + machine_file + ":2: unknown option 'mdi'", kTry}));

  const std::string user_file = user.Write("kotu/kotu-hub.conf", "# mine\r\nmidi = none\r\nmidi-in = 0\r\n");
  f = RunHub({}, 30s);
  EXPECT_EQ(f.exit_code, 2u);
  EXPECT_EQ(f.err, (std::vector<std::string>{
                       "kotu-hub: " + user_file + ":3: --midi-in needs local MIDI, not --midi none", kTry}))
      << "the user's file, and only that one";
  f = RunHub({"--midi-in", "no such port at all", "--midi", "winmm"}, 30s);  // the command line wins
  EXPECT_EQ(f.exit_code, 2u);
  ASSERT_EQ(f.err.size(), 1u) << Joined(f.err);
  EXPECT_EQ(f.err[0].rfind("kotu-hub: no MIDI input port matches \"no such port at all\"; ", 0), 0u) << f.err[0];

  user.Write("kotu/kotu-hub.conf", "midi = winmm\r\nlog = loud\r\n");
  f = RunHub({}, 30s);
  EXPECT_EQ(f.err, (std::vector<std::string>{
                       "kotu-hub: " + user_file + ":2: --log must be all, events or none, not 'loud'", kTry}));
  const std::string missing = user.Path("missing.conf");
  f = RunHub({"--config", missing}, 30s);
  EXPECT_EQ(f.exit_code, 2u);
  EXPECT_EQ(f.err,
            (std::vector<std::string>{"kotu-hub: cannot read " + missing + ": No such file or directory", kTry}));
  f = RunHub({"--help"}, 30s);
  EXPECT_EQ(f.exit_code, 0u) << "--help reads no file";
}

// The ports wine (or Windows) offers: either the one line that there are
// none, or both lists, numbered from 0.
TEST(MidiPorts, ListShowsWhatThereIsOrSaysThereIsNothing) {
  const Finished f = RunHub({"--list-ports"}, 30s);
  ASSERT_EQ(f.exit_code, 0u) << Joined(f.err);
  EXPECT_TRUE(f.err.empty()) << Joined(f.err);
  ASSERT_FALSE(f.out.empty());
  if (f.out == std::vector<std::string>{"No MIDI ports on Windows MIDI."}) return;
  const std::regex port("  [0-9]+  .+");
  std::size_t i = 0;
  for (const char* heading : {"MIDI input ports on Windows MIDI:", "MIDI output ports on Windows MIDI:"}) {
    ASSERT_LT(i, f.out.size());
    EXPECT_EQ(f.out[i++], heading);
    if (i < f.out.size() && f.out[i] == "  none") {
      ++i;
      continue;
    }
    for (int n = 0; i < f.out.size() && f.out[i].rfind("  ", 0) == 0; ++n, ++i) {
      EXPECT_TRUE(std::regex_match(f.out[i], port)) << f.out[i];
      EXPECT_EQ(f.out[i].rfind("  " + std::to_string(n) + "  ", 0), 0u) << f.out[i];
    }
  }
  EXPECT_EQ(i, f.out.size()) << Joined(f.out);
}

TEST(MidiPorts, UnknownNameIsOneLineNamingThePortsThereAreAndExitTwo) {
  for (const char* option : {"--midi-in", "--midi-out"}) {
    const Finished f = RunHub({option, "no such port at all"}, 30s);
    EXPECT_EQ(f.exit_code, 2u) << option;
    ASSERT_EQ(f.err.size(), 1u) << Joined(f.err);
    const std::string direction = std::string(option) == "--midi-in" ? "input" : "output";
    const std::string start = "kotu-hub: no MIDI " + direction + " port matches \"no such port at all\"; ";
    EXPECT_EQ(f.err[0].rfind(start, 0), 0u) << f.err[0];
    const std::string rest = f.err[0].substr(std::min(start.size(), f.err[0].size()));
    EXPECT_TRUE(rest == "there are no " + direction + " ports" ||
                rest.rfind("the " + direction + " ports are: 0 \"", 0) == 0)
        << rest;
    EXPECT_THAT(Joined(f.out), ::testing::Not(HasSubstr("Starting server thread")));
  }
}

TEST(MidiPorts, NoPortChosenRunsNetworkOnlyAndSaysSoInOneLine) {
  loopback::SocketLibraryUser sockets;
  Udp keeps_1802 = Udp::Bound("127.0.0.2", 1802);
  HubProcess hub({});
  ASSERT_TRUE(hub.Started());
  ASSERT_TRUE(hub.WaitForOutLine("Successfully bound UDP server port 1803.", 30s)) << hub.Transcript();
  // Port 1802 is held: a second hub, which says so before it opens its
  // ports (there are no names of its own to give them here).
  ASSERT_TRUE(hub.WaitForErrLine(
      "kotu-hub: UDP port 1802 is taken (another kotu-hub runs here?), so this hub is on port 1803: discovery finds "
      "both hubs (a remote that probes only port 1812 finds the other one); it opens the existing MIDI ports that "
      "--midi-in and --midi-out name",
      30s))
      << hub.Transcript();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::vector<std::string> midi;
  while (midi.empty() && std::chrono::steady_clock::now() < deadline) {
    for (const std::string& line : hub.ErrLines())
      if (line.find("running network-only") != std::string::npos) midi.push_back(line);
    if (midi.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(midi.size(), 1u) << hub.Transcript();
  EXPECT_TRUE(
      midi[0] == "kotu-hub: this machine has no MIDI ports; running network-only" ||
      midi[0] == "kotu-hub: no MIDI port chosen (--midi-in, --midi-out; --list-ports shows them); running network-only")
      << midi[0];
}

// ---- the hub on loopback ----

// Remote n at 127.0.0.n (fake_remote.h): rx at 1802, where the hub sends.
using Remote = testing::FakeRemote<Udp>;

std::string HexOf(const std::optional<loopback::Datagram>& d) {
  if (!d) return "<nothing>";
  std::string text;
  char b[4];
  for (std::size_t i = 0; i < d->data.size(); ++i) {
    std::snprintf(b, sizeof b, i ? " %02X" : "%02X", d->data[i]);
    text += b;
  }
  return text;
}

const std::string kGoodbye = "00 44 49 53 43 4F 4E 4E 45 43 54 2F 4B 6F 54 55";  // "\0DISCONNECT/KoTU"

class HubExe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!network.Unavailable().empty()) KOTU_SKIP_OR_FAIL(network.Unavailable());
    ASSERT_TRUE(OwnConsole()) << "no console to send control events on";
  }

  Remote MakeRemote(int n) {
    const std::string address = "127.0.0." + std::to_string(n);
    return Remote::Make(address, "127.0.0.1", kServerPort,
                        [&](std::uint16_t port) { return Udp::Bound(address, port); });
  }

  std::unique_ptr<HubProcess> StartHub(const std::vector<std::string>& args) {
    auto hub = std::make_unique<HubProcess>(args);
    EXPECT_TRUE(hub->Started());
    EXPECT_TRUE(hub->WaitForOutLine("Successfully bound UDP server port 1803.", 30s)) << hub->Transcript();
    EXPECT_TRUE(hub->WaitForOutLine("Successfully bound UDP auto-discover port 1813.", 10s)) << hub->Transcript();
    return hub;
  }

  void Connect(Remote& r) { testing::ExpectJoined(r, 5s); }

  // Sends a console control event to every process on the test's console:
  // the hubs it started (the test itself ignores it).
  static void Press(DWORD event) { ASSERT_TRUE(GenerateConsoleCtrlEvent(event, 0)) << GetLastError(); }

  loopback::TestNetwork network;
  loopback::SocketLibraryUser sockets;
  Udp prober = Udp::Bound("::", 1812);  // keeps discovery on 1813
};

TEST_F(HubExe, HandshakeRelayDiscoveryScriptAndGoodbyesOnCtrlC) {
  Remote a = MakeRemote(2), b = MakeRemote(3);
  auto hub = StartHub({"--midi", "none", "--stdin"});

  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_NO_FATAL_FAILURE(Connect(b));
  EXPECT_TRUE(hub->WaitForErrLine("status: Connected to: ", 10s, true)) << hub->Transcript();

  // Relay: a Note on from A reaches B whole, and A hears nothing back.
  a.Send(Hex("90 3C 64"));
  EXPECT_EQ(HexOf(b.rx.Receive(5s)), "90 3C 64");
  EXPECT_TRUE(hub->WaitForOutLine("Note on (channel: 1, note: 60, velocity: 100)", 10s)) << hub->Transcript();
  EXPECT_TRUE(a.rx.Drain(200ms).empty());

  // Discovery, at the responder's port.
  prober.SendTo("127.0.0.1", 1813, ToBytes("PING/KoTU"));
  auto pong = prober.Receive(5s);
  ASSERT_TRUE(pong) << hub->Transcript();
  EXPECT_EQ(pong->data, ToBytes("PONG/KoTU:1803"));
  EXPECT_EQ(pong->port, 1813);

  // --stdin: a line is one message to every remote; a bad line is named and
  // skipped.
  hub->Write("B0 07 64\n90 3C\r\n80 3C 00\n");
  for (Remote* r : {&a, &b}) {
    EXPECT_EQ(HexOf(r->rx.Receive(5s)), "B0 07 64") << r->address;
    EXPECT_EQ(HexOf(r->rx.Receive(5s)), "80 3C 00") << r->address;
  }
  EXPECT_TRUE(
      hub->WaitForErrLine("kotu-hub: stdin line 2: \"90 3C\\x0d\": Note on (9n) needs 2 data bytes, not 1; "
                          "skipped",
                          10s) ||
      hub->WaitForErrLine("kotu-hub: stdin line 2: \"90 3C\": Note on (9n) needs 2 data bytes, not 1; skipped", 1s))
      << hub->Transcript();

  // The stop: the Note off of A's note still held (the script's own Note off
  // is the hub's, not A's), for B only (A never hears back its own), then
  // goodbyes to both, "Exiting master." ended, exit status 0.
  ASSERT_NO_FATAL_FAILURE(Press(CTRL_C_EVENT));
  for (Remote* r : {&a, &b}) {
    if (r == &b) {
      EXPECT_EQ(HexOf(r->rx.Receive(5s)), "80 3C 00") << r->address;
    }
    auto d = r->rx.Receive(5s);
    EXPECT_EQ(HexOf(d), kGoodbye) << r->address;
    if (d) {
      EXPECT_EQ(d->port, kServerPort);
    }
  }
  const auto code = hub->Wait(20s);
  ASSERT_TRUE(code) << hub->Transcript();
  EXPECT_EQ(*code, 0u) << hub->Transcript();
  hub->JoinOutput();
  const std::vector<std::string> out = hub->OutLines();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), "Exiting master.");
  const std::vector<std::string> err = hub->ErrLines();
  ASSERT_GE(err.size(), 2u);
  EXPECT_EQ(err[0], "kotu-hub: no local MIDI ports (--midi none); running network-only");
  EXPECT_EQ(err[1].rfind("status: Listening on: ", 0), 0u) << err[1];
  EXPECT_EQ(err[1].substr(err[1].size() - 5), ":1803") << err[1];
}

// --quiet: the commentary goes to the null device, the status lines stay;
// the end of the --stdin input leaves the hub relaying.
TEST_F(HubExe, QuietHidesTheCommentaryAndTheEndOfTheScriptLeavesTheHubRunning) {
  Remote a = MakeRemote(2), b = MakeRemote(3);
  auto hub = std::make_unique<HubProcess>(std::vector<std::string>{"--midi", "none", "--stdin", "--quiet"});
  ASSERT_TRUE(hub->WaitForErrLine("status: Listening on: ", 30s, true)) << hub->Transcript();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_NO_FATAL_FAILURE(Connect(b));
  hub->Write("90 40 10");  // the last line, without a line end
  hub->CloseStdin();
  for (Remote* r : {&a, &b}) EXPECT_EQ(HexOf(r->rx.Receive(5s)), "90 40 10") << r->address;
  a.Send(Hex("B0 07 7F"));
  EXPECT_EQ(HexOf(b.rx.Receive(5s)), "B0 07 7F");
  ASSERT_NO_FATAL_FAILURE(Press(CTRL_C_EVENT));
  for (Remote* r : {&a, &b}) EXPECT_EQ(HexOf(r->rx.Receive(5s)), kGoodbye) << r->address;
  EXPECT_EQ(hub->Wait(20s), std::optional<DWORD>(0)) << hub->Transcript();
  hub->JoinOutput();
  EXPECT_EQ(hub->OutLines(), std::vector<std::string>{}) << hub->Transcript();
  EXPECT_TRUE(hub->WaitForErrLine("status: Connected to: ", 1s, true)) << hub->Transcript();
}

TEST_F(HubExe, MulticastProbeIsAnswered) {
  std::string why_not;
  const auto source = network.MulticastSource(why_not);
  if (!source) KOTU_SKIP_OR_FAIL(why_not);
  Remote a = MakeRemote(2);
  auto hub = StartHub({"--midi", "none"});
  prober.SendTo("ff02::1", 1813, ToBytes("PING/KoTU"));
  auto pong = prober.Receive(5s);
  while (pong && pong->data == ToBytes("PING/KoTU")) pong = prober.Receive(5s);  // its own, looped back
  ASSERT_TRUE(pong) << hub->Transcript();
  EXPECT_EQ(pong->data, ToBytes("PONG/KoTU:1803"));
  ASSERT_NO_FATAL_FAILURE(Press(CTRL_C_EVENT));
  EXPECT_EQ(hub->Wait(20s), std::optional<DWORD>(0)) << hub->Transcript();
}

// Wine sends Ctrl-Break to no one (GenerateConsoleCtrlEvent fails with
// ERROR_INVALID_HANDLE), so there only Ctrl-C is sent; ControlEvents below
// covers Ctrl-Break's stop through the handler's own function.
bool UnderWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }
std::vector<DWORD> SentEvents() {
  if (UnderWine()) return {CTRL_C_EVENT};
  return {CTRL_C_EVENT, CTRL_BREAK_EVENT};
}

class StopEvent : public HubExe, public ::testing::WithParamInterface<DWORD> {};

TEST_P(StopEvent, SaysGoodbyeToEveryRemoteAndExitsZero) {
  Remote a = MakeRemote(2), b = MakeRemote(3);
  auto hub = StartHub({"--midi", "none"});
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_NO_FATAL_FAILURE(Connect(b));
  ASSERT_NO_FATAL_FAILURE(Press(GetParam()));
  for (Remote* r : {&a, &b}) EXPECT_EQ(HexOf(r->rx.Receive(5s)), kGoodbye) << r->address;
  const auto code = hub->Wait(20s);
  ASSERT_TRUE(code) << hub->Transcript();
  EXPECT_EQ(*code, 0u);
  hub->JoinOutput();
  ASSERT_FALSE(hub->OutLines().empty());
  EXPECT_EQ(hub->OutLines().back(), "Exiting master.");
}

INSTANTIATE_TEST_SUITE_P(Hub, StopEvent, ::testing::ValuesIn(SentEvents()),
                         [](const auto& info) { return info.param == CTRL_C_EVENT ? "CtrlC" : "CtrlBreak"; });

TEST_F(HubExe, SecondCtrlCDuringTheDecayWaitExitsAtOnce) {
  Remote a = MakeRemote(2);
  auto hub = StartHub({"--midi", "none", "--stdin"});
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  // A message out starts a decay of the out meter: disposal waits for it,
  // about 1.3 s from now.
  hub->Write("90 3C 64\n");
  ASSERT_EQ(HexOf(a.rx.Receive(5s)), "90 3C 64");
  const auto first = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(Press(CTRL_C_EVENT));
  ASSERT_EQ(HexOf(a.rx.Receive(5s)), kGoodbye) << hub->Transcript();
  ASSERT_NO_FATAL_FAILURE(Press(CTRL_C_EVENT));
  const auto code = hub->Wait(10s);
  ASSERT_TRUE(code) << hub->Transcript();
  EXPECT_LT(std::chrono::steady_clock::now() - first, 1100ms) << "waited for the decay";
  EXPECT_EQ(*code, 128u + SIGINT);
  hub->JoinOutput();
  EXPECT_THAT(Joined(hub->OutLines()), ::testing::Not(HasSubstr("Exiting master.")));
}

// ---- winmm's packed messages ----

TEST(ShortMessage, UnpackedWithTheDataBytesEachStatusHas) {
  struct Case {
    std::uint32_t packed;
    std::optional<kotu_hub::MidiMessage> message;
  };
  const Case cases[] = {
      {0x00643C90, kotu_hub::MidiMessage{0x90, 0x3C, 0x64}},  // Note on
      {0x00003C80, kotu_hub::MidiMessage{0x80, 0x3C, 0x00}},  // Note off
      {0x007F07B0, kotu_hub::MidiMessage{0xB0, 0x07, 0x7F}},  // Control Change
      {0x004005E1, kotu_hub::MidiMessage{0xE1, 0x05, 0x40}},  // Pitch Bend
      {0x00CC05C2, kotu_hub::MidiMessage{0xC2, 0x05, 0x00}},  // Program Change: no second data byte
      {0x00AA10D0, kotu_hub::MidiMessage{0xD0, 0x10, 0x00}},  // Channel pressure: the same
      {0x00000AF3, kotu_hub::MidiMessage{0xF3, 0x0A, 0x00}},  // Song select
      {0x000201F2, kotu_hub::MidiMessage{0xF2, 0x01, 0x02}},  // Song position
      {0x0000FFFA, kotu_hub::MidiMessage{0xFA, 0x00, 0x00}},  // Start: no data bytes
      {0x000000F8, std::nullopt},                             // clock: not read
      {0x000000FE, std::nullopt},                             // active sensing: not read
      {0x0000003C, std::nullopt},                             // no status byte
      {0x000000F4, std::nullopt},                             // undefined
  };
  for (const Case& c : cases) EXPECT_EQ(kotu_hub::UnpackShortMessage(c.packed), c.message) << std::hex << c.packed;
}

TEST(ShortMessage, PackedStatusFirstAndAProgramChangeWithoutSecondByte) {
  EXPECT_EQ(kotu_hub::PackShortMessage(0x90, 0x3C, 0x64), 0x00643C90u);
  EXPECT_EQ(kotu_hub::PackShortMessage(0xB1, 0x07, 0x00), 0x000007B1u);
  EXPECT_EQ(kotu_hub::PackShortMessage(0xC3, 0x05, -1), 0x000005C3u);
  EXPECT_EQ(kotu_hub::PackShortMessage(0xE0, 0x00, 0x40), 0x004000E0u);
}

// ---- the stops that cannot be sent (close, logoff, shutdown) ----

// The console handler hands each event to RequestStop, and for these three
// then waits for the process to end; wine cannot send them, so they go to
// RequestStop here, in the test's own StopSignals.
TEST(ControlEvents, EachStopsTheHubAsItsSignalAndAFurtherOneCutsTheShutdownShort) {
  const std::pair<DWORD, int> cases[] = {
      {CTRL_C_EVENT, 2},       {CTRL_BREAK_EVENT, 21},    {CTRL_CLOSE_EVENT, 15},
      {CTRL_LOGOFF_EVENT, 15}, {CTRL_SHUTDOWN_EVENT, 15},
  };
  EXPECT_FALSE(kotu_hub::RequestStop(CTRL_C_EVENT)) << "no StopSignals: nothing to stop";
  for (const auto& [event, signal_number] : cases) {
    EXPECT_EQ(kotu_hub::SignalOfControlEvent(event), signal_number) << event;
    kotu_hub::StopSignals signals;
    std::thread press([event = event] { EXPECT_TRUE(kotu_hub::RequestStop(event)); });
    EXPECT_EQ(signals.WaitForStop([] {}), signal_number) << event;
    press.join();
    std::promise<int> second;
    signals.WatchForSecond([] {}, [&second](int s) { second.set_value(s); });
    EXPECT_TRUE(kotu_hub::RequestStop(CTRL_BREAK_EVENT));
    auto got = second.get_future();
    ASSERT_EQ(got.wait_for(5s), std::future_status::ready) << event;
    EXPECT_EQ(got.get(), 21) << event;
    signals.EndWatch();
  }
  EXPECT_EQ(kotu_hub::SignalOfControlEvent(7), 0) << "not a stop";
  kotu_hub::StopSignals signals;
  EXPECT_FALSE(kotu_hub::RequestStop(7));
}

}  // namespace
}  // namespace kotu::win
