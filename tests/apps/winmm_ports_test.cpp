// kotu-hub.exe's MIDI ports (the Windows multimedia API, winmm) under wine,
// whose winmm driver puts the ALSA sequencer's ports out as Windows MIDI
// ports: --list-ports, --midi-in and --midi-out by name and by number, MIDI
// both ways between remotes and the sequencer, a port that cannot be
// opened, an input whose device goes away. A program of its own,
// kotu_winmm_tests, that ctest does not list: scripts/vm/winmm-tests.sh runs
// it in the virtual machine that has a sequencer (CI stage 65-winmm-vm),
// with both builds of kotu-hub.exe and kotu.dll, and a wine prefix for each,
// on its tmpfs under $KOTU_WINMM_DIR:
//
//   $KOTU_WINMM_DIR/win32/kotu-hub.exe, kotu.dll    $KOTU_WINMM_DIR/wine-win32
//   $KOTU_WINMM_DIR/win64/kotu-hub.exe, kotu.dll    $KOTU_WINMM_DIR/wine-win64
//
// kotu-hub.exe runs in the hub's network namespace, where the wine server
// that opens its sockets has to run too: each test ends its server.
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "tests/apps/hub_fixture.h"
#include "tests/apps/local_midi.h"
#include "tests/apps/sequencer_clients.h"

namespace kotu::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Wine under the machine's emulation starts slowly: a new server takes
// its services up first.
constexpr auto kWinePatience = 90s;

class WinmmTest : public LocalMidiTest {
 protected:
  // "win32" or "win64".
  virtual std::string Arch() const = 0;

  void SetUp() override {
    HubAppTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (access("/dev/snd/seq", R_OK | W_OK) != 0)
      KOTU_SKIP_OR_FAIL(
          "no ALSA sequencer here (/dev/snd/seq; scripts/vm/winmm-tests.sh runs these tests in a "
          "virtual machine that has one)");
    const char* dir = std::getenv("KOTU_WINMM_DIR");
    if (dir == nullptr || *dir == '\0')
      KOTU_SKIP_OR_FAIL("KOTU_WINMM_DIR is not set (scripts/vm/winmm-tests.sh sets it)");
    dir_ = dir;
    struct stat st;
    if (stat(Exe().c_str(), &st) != 0) KOTU_SKIP_OR_FAIL(Exe() + " is not there");
    KOTU_REQUIRE_TOOL(OnPath("wine") && OnPath("wineserver"), "wine is not installed (Debian: wine, wine32, wine64)");
  }

  void TearDown() override {
    // The server of this test's namespace, and with it every program it ran.
    if (!dir_.empty()) RunToEnd({"wineserver", "-k"}, 30s, WineSetup({}));
  }

  ChildSetup ProbeSetup() const override { return {}; }
  std::vector<std::string> ProbeFlags() const override { return {"--alsa"}; }

  std::string Exe() const { return dir_ + "/" + Arch() + "/kotu-hub.exe"; }

  ChildSetup WineSetup(ChildSetup setup) const {
    for (const std::string& e :
         {"WINEPREFIX=" + dir_ + "/wine-" + Arch(), "WINEARCH=" + Arch(), std::string("WINEDEBUG=-all"),
          std::string("WINEDLLOVERRIDES=mscoree,mshtml="), "HOME=" + dir_ + "/home"})
      setup.env.push_back(e);
    return setup;
  }

  // kotu-hub.exe with `args` under wine, its output without the carriage
  // returns of the C runtime's text mode, passed on line by line (sed -u).
  // Its process is wine's (exec).
  std::vector<std::string> WineArgv(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {
        "/bin/bash", "-c", "exec wine \"$0\" \"$@\" > >(sed -u 's/\\r$//') 2> >(sed -u 's/\\r$//' >&2)", Exe()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  Finished RunWineHub(const std::vector<std::string>& args) const {
    return RunToEnd(WineArgv(args), kWinePatience, WineSetup({}));
  }

  // Started as HubAppTest::StartHub starts kotu-hub, with wine's patience.
  std::unique_ptr<Child> StartWineHub(const std::vector<std::string>& args) {
    auto hub = std::make_unique<Child>(WineArgv(args), WineSetup(Names()));
    const bool listening = hub->WaitForErrLine("status: Listening on: ", kWinePatience, true);
    const bool discovering = hub->WaitForOutLine("Successfully bound UDP auto-discover port 1812.", 10s);
    const bool addresses = hub->WaitForErrLine("kotu-hub: remotes can reach this hub ", 10s, true);
    EXPECT_TRUE(listening && discovering && addresses) << hub->Transcript();
    return hub;
  }

  // The number that --list-ports gives `name` under `heading` ("MIDI input
  // ports on Windows MIDI:"), or empty.
  static std::string Number(const std::string& list, const std::string& heading, const std::string& name) {
    bool under = false;
    for (const std::string& line : Lines(list)) {
      if (line.rfind("MIDI ", 0) == 0) {
        under = line == heading;
      } else if (under) {
        const std::size_t at = line.find_first_not_of(' ');
        const std::size_t end = line.find(' ', at);
        if (at != std::string::npos && end != std::string::npos && line.substr(end + 2) == name)
          return line.substr(at, end - at);
      }
    }
    return {};
  }

  std::string dir_;
};

const std::string kInputs = "MIDI input ports on Windows MIDI:";
const std::string kOutputs = "MIDI output ports on Windows MIDI:";

// The device of the test's own (kotu_midi_probe device), as wine names its
// ports: "client - port".
const std::string kDeviceOut = "kotu-device - device out";
const std::string kDeviceIn = "kotu-device - device in";

class WinmmArchTest : public WinmmTest, public ::testing::WithParamInterface<std::string> {
 protected:
  std::string Arch() const override { return GetParam(); }
};

TEST_P(WinmmArchTest, ListPortsShowsTheSequencersPortsNumbered) {
  Child device(ProbeArgv({"device"}), ProbeSetup());
  ASSERT_TRUE(device.WaitForOutLine("ready", 10s)) << device.Transcript();
  const Finished list = RunWineHub({"--list-ports"});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  // What the machine has: the sequencer's own "Midi Through", snd-virmidi's
  // four ports, the device; each port that can be read from is an input,
  // each that can be written to an output.
  std::vector<std::string> names[2];
  int section = -1;
  std::vector<std::string> headings;
  for (const std::string& line : Lines(list.out)) {
    if (line == kInputs || line == kOutputs) {
      headings.push_back(line);
      section = line == kInputs ? 0 : 1;
      continue;
    }
    ASSERT_GE(section, 0) << list.out;
    const std::string number = std::to_string(names[section].size());
    ASSERT_EQ(line.substr(0, 4 + number.size()), "  " + number + "  ") << list.out;
    names[section].push_back(line.substr(4 + number.size()));
  }
  EXPECT_EQ(headings, (std::vector<std::string>{kInputs, kOutputs}));
  const std::vector<std::string> kernel = {"Midi Through Port-0", "VirMIDI 0-0", "VirMIDI 0-1", "VirMIDI 0-2",
                                           "VirMIDI 0-3"};
  std::vector<std::string> inputs = kernel, outputs = kernel;
  inputs.push_back(kDeviceOut);
  outputs.push_back(kDeviceIn);
  EXPECT_THAT(names[0], ::testing::UnorderedElementsAreArray(inputs)) << list.out;
  EXPECT_THAT(names[1], ::testing::UnorderedElementsAreArray(outputs)) << list.out;
  device.CloseStdin();
  EXPECT_TRUE(device.Wait(10s).has_value());
}

// --midi-in and --midi-out, by part of the name in any case or by number:
// what a remote plays comes out of the chosen output (every message of a
// datagram, SysEx whole), what the chosen input plays reaches every remote
// (SysEx whole too).
struct WinmmConnectCase {
  std::string name;
  bool device;          // the test's device, else snd-virmidi's raw MIDI devices
  std::string in, out;  // the ports, as wine names them
  bool by_number;
};

void PrintTo(const WinmmConnectCase& c, std::ostream* os) { *os << c.name; }

class WinmmConnectTest : public WinmmTest,
                         public ::testing::WithParamInterface<std::tuple<std::string, WinmmConnectCase>> {
 protected:
  std::string Arch() const override { return std::get<0>(GetParam()); }
};

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST_P(WinmmConnectTest, CarriesMidiBothWaysBetweenRemotesAndTheSequencer) {
  const WinmmConnectCase& c = std::get<1>(GetParam());
  std::unique_ptr<Child> device;
  std::unique_ptr<VirtualRawMidi> raw_in, raw_out;
  if (c.device) {
    device = std::make_unique<Child>(ProbeArgv({"device"}), ProbeSetup());
    ASSERT_TRUE(device->WaitForOutLine("ready", 10s)) << device->Transcript();
  } else {
    // RtMidi's names of the ports, which VirtualRawMidi reads the device's
    // numbers from.
    raw_in = std::make_unique<VirtualRawMidi>("Virtual Raw MIDI:" + c.in);
    raw_out = std::make_unique<VirtualRawMidi>("Virtual Raw MIDI:" + c.out);
    ASSERT_TRUE(raw_in->ok() && raw_out->ok()) << raw_in->path() << " " << raw_out->path();
  }
  std::string in_arg = Upper(c.in), out_arg = c.out;
  if (c.by_number) {
    const Finished list = RunWineHub({"--list-ports"});
    ASSERT_EQ(list.exit_code, 0) << list.err;
    in_arg = Number(list.out, kInputs, c.in);
    out_arg = Number(list.out, kOutputs, c.out);
    ASSERT_TRUE(!in_arg.empty() && !out_arg.empty()) << list.out;
  }
  auto hub = StartWineHub({"--midi-in", in_arg, "--midi-out", out_arg});
  ASSERT_FALSE(HasFailure()) << "kotu-hub.exe did not start";
  ASSERT_TRUE(hub->WaitForErrLine("kotu-hub: MIDI ports open: input \"" + c.in + "\", output \"" + c.out + "\"", 10s))
      << hub->Transcript();
  Remote a = MakeRemote(), b = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_NO_FATAL_FAILURE(Connect(b));
  a.Send(Hex("90 3C 64"));
  EXPECT_EQ(HexOf(b.rx.Receive()), "90 3C 64");
  a.Send(Hex("C2 05"));
  EXPECT_EQ(HexOf(b.rx.Receive()), "C2 05");
  if (device) {
    // Every message of a datagram: a chord in running status, then SysEx.
    a.Send(Hex("91 30 50 34 50 F0 7D 01 02 03 F7"));
    EXPECT_EQ(HexOf(b.rx.Receive()), "91 30 50 34 50 F0 7D 01 02 03 F7");
    EXPECT_TRUE(device->WaitFor(
        [](const std::string& out, const std::string&) {
          return Lines(out) ==
                 std::vector<std::string>{"ready", "90 3C 64", "C2 05", "91 30 50", "91 34 50", "F0 7D 01 02 03 F7"};
        },
        10s))
        << device->Transcript();
    device->Write("B0 07 64\n");
  } else {
    EXPECT_EQ(raw_out->Read("90 3C 64 C2 05", 10s), "90 3C 64 C2 05");
    a.Send(Hex("F0 7D 01 02 03 F7"));  // SysEx whole, out of a long buffer
    EXPECT_EQ(HexOf(b.rx.Receive()), "F0 7D 01 02 03 F7");
    EXPECT_EQ(raw_out->Read("F0 7D 01 02 03 F7", 10s), "F0 7D 01 02 03 F7");
    ASSERT_TRUE(raw_in->Write("B0 07 64"));
  }
  for (Remote* r : {&a, &b}) EXPECT_EQ(HexOf(r->rx.Receive(10s)), "B0 07 64");
  // SysEx played in arrives in winmm's long buffers and reaches every
  // remote whole, twice: the buffers go back to winmm once read.
  for (int i = 0; i < 2; ++i) {
    if (device) {
      device->Write("F0 7E 7F 06 01 F7\n");
    } else {
      ASSERT_TRUE(raw_in->Write("F0 7E 7F 06 01 F7"));
    }
    for (Remote* r : {&a, &b}) EXPECT_EQ(HexOf(r->rx.Receive(10s)), "F0 7E 7F 06 01 F7") << i;
  }
  // Its commentary comes through wine's console and sed, after the datagrams.
  const auto sysex_lines = [](const std::string& out) {
    const std::vector<std::string> lines = Lines(out);
    return std::count(lines.begin(), lines.end(), "MIDI bytes: 6 (status: 240)");
  };
  EXPECT_TRUE(hub->WaitFor([&](const std::string& out, const std::string&) { return sysex_lines(out) >= 2; }, 10s))
      << hub->Transcript();
  EXPECT_EQ(sysex_lines(hub->Out()), 2) << hub->Transcript();
  EXPECT_TRUE(hub->Running()) << hub->Transcript();
  EXPECT_THAT(hub->Err(), Not(HasSubstr("MIDI output failed"))) << hub->Transcript();
  if (device) device->CloseStdin();
}

INSTANTIATE_TEST_SUITE_P(Kotu, WinmmConnectTest,
                         ::testing::Combine(::testing::Values("win32", "win64"),
                                            ::testing::Values(WinmmConnectCase{"DeviceByName", true, kDeviceOut,
                                                                               kDeviceIn, false},
                                                              WinmmConnectCase{"VirtualRawMidiByNumber", false,
                                                                               "VirMIDI 0-1", "VirMIDI 0-2", true})),
                         [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param).name; });

// A port that the sequencer will not connect, because another client holds
// it alone: the hub says so in one line and relays all the same.
TEST_P(WinmmArchTest, InputHeldElsewhereIsSaidAndTheHubRelaysAllTheSame) {
  SequencerClient holder;
  ASSERT_TRUE(holder.ok());
  ASSERT_EQ(holder.HoldExclusively("Midi Through", false), 0);
  auto hub = StartWineHub({"--midi-in", "midi through"});
  ASSERT_FALSE(HasFailure()) << "kotu-hub.exe did not start";
  EXPECT_TRUE(
      hub->WaitForErrLine("kotu-hub: cannot open the MIDI input \"Midi Through Port-0\": The driver was "
                          "not enabled.; running network-only",
                          10s))
      << hub->Transcript();
  Remote a = MakeRemote(), b = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_NO_FATAL_FAILURE(Connect(b));
  a.Send(Hex("90 3C 64"));
  EXPECT_EQ(HexOf(b.rx.Receive()), "90 3C 64");
  int midi_lines = 0;
  for (const std::string& l : hub->ErrLines()) midi_lines += l.find("MIDI") != std::string::npos;
  EXPECT_EQ(midi_lines, 1) << hub->Transcript();
}

// The device behind the chosen ports goes away while the hub runs (its
// client ends): the hub goes on relaying between the remotes, and what
// they play to the gone output is dropped; said at most once.
TEST_P(WinmmArchTest, DeviceThatGoesAwayLeavesTheRelayRunning) {
  auto device = std::make_unique<Child>(ProbeArgv({"device"}), ProbeSetup());
  ASSERT_TRUE(device->WaitForOutLine("ready", 10s)) << device->Transcript();
  auto hub = StartWineHub({"--midi-in", "device out", "--midi-out", "device in"});
  ASSERT_FALSE(HasFailure()) << "kotu-hub.exe did not start";
  ASSERT_TRUE(
      hub->WaitForErrLine("kotu-hub: MIDI ports open: input \"" + kDeviceOut + "\", output \"" + kDeviceIn + "\"", 10s))
      << hub->Transcript();
  Remote a = MakeRemote(), b = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_NO_FATAL_FAILURE(Connect(b));
  a.Send(Hex("90 3C 64"));
  EXPECT_EQ(HexOf(b.rx.Receive()), "90 3C 64");
  EXPECT_TRUE(device->WaitForOutLine("90 3C 64", 10s)) << device->Transcript();
  device->CloseStdin();
  ASSERT_TRUE(device->Wait(10s).has_value());
  device.reset();
  for (int i = 0; i < 5; ++i) {
    a.Send(Hex("90 3C 65"));
    EXPECT_EQ(HexOf(b.rx.Receive()), "90 3C 65");
  }
  b.Send(Hex("B0 07 64"));
  EXPECT_EQ(HexOf(a.rx.Receive()), "B0 07 64");
  EXPECT_TRUE(hub->Running()) << hub->Transcript();
  int failed = 0;
  for (const std::string& l : hub->ErrLines()) failed += l.rfind("kotu-hub: MIDI output failed: ", 0) == 0;
  EXPECT_LE(failed, 1) << hub->Transcript();
}

INSTANTIATE_TEST_SUITE_P(Kotu, WinmmArchTest, ::testing::Values("win32", "win64"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace kotu::testing
