// kotu-hub's and kotu-remote's local MIDI ports on the ALSA sequencer. They
// need the kernel's sequencer (/dev/snd/seq), with snd-seq-dummy's "Midi
// Through" client and snd-virmidi's "Virtual Raw MIDI" clients, which stand
// for MIDI devices here: the test reads and writes the raw MIDI device
// behind each (/dev/snd/midiC0D1 for "VirMIDI 0-1"). A container has no
// sequencer, so these tests are a program of their own, kotu_alsa_tests,
// that ctest does not list: scripts/vm/alsa-tests.sh runs it in a virtual
// machine that has one (CI stage 35-alsa-vm). Where it runs without a
// sequencer it skips, or fails where skipping is forbidden.
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
#include <thread>

#include "tests/apps/hub_fixture.h"
#include "tests/apps/local_midi.h"
#include "tests/apps/sequencer_clients.h"

namespace kotu::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// RtMidi names an ALSA port "client:port C:P", with the sequencer's client
// and port numbers, which depend on what else is open: the name without
// them.
std::string Unnumbered(const std::string& name) {
  const auto digits_before = [&](std::size_t end) {
    std::size_t begin = end;
    while (begin > 0 && name[begin - 1] >= '0' && name[begin - 1] <= '9') --begin;
    return begin;
  };
  const std::size_t port = digits_before(name.size());
  if (port == name.size() || port == 0 || name[port - 1] != ':') return name;
  const std::size_t client = digits_before(port - 1);
  if (client == port - 1 || client == 0 || name[client - 1] != ' ') return name;
  return name.substr(0, client - 1);
}

class AlsaTest : public LocalMidiTest {
 protected:
  void SetUp() override {
    HubAppTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (access("/dev/snd/seq", R_OK | W_OK) != 0)
      KOTU_SKIP_OR_FAIL(
          "no ALSA sequencer here (/dev/snd/seq; scripts/vm/alsa-tests.sh runs these tests in a "
          "virtual machine that has one)");
    const Finished version = RunToEnd({HubPath(), "--version"}, 10s);
    KOTU_REQUIRE_TOOL(version.out.find("ALSA") != std::string::npos, "this kotu-hub was built without ALSA");
  }
  ChildSetup ProbeSetup() const override { return {}; }
  std::vector<std::string> ProbeFlags() const override { return {"--alsa"}; }

  // kotu-hub on ALSA, once it has said that its ports are open (with `more`
  // after "open on ALSA").
  std::unique_ptr<Child> StartAlsaHub(const std::vector<std::string>& args = {}, const std::string& more = "") {
    std::vector<std::string> argv = {"--midi", "alsa"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto hub = StartHub(argv);
    EXPECT_TRUE(hub->WaitForErrLine("kotu-hub: MIDI ports \"KoTU Hub\" open on ALSA" + more, 10s)) << hub->Transcript();
    return hub;
  }

  // The probe's list, each port's name unnumbered, only those that contain
  // `part`.
  std::vector<std::string> Ports(const std::string& part) const {
    std::vector<std::string> ports;
    for (const std::string& line : Lines(Probe({"list"}).out))
      if (line.find(part) != std::string::npos) ports.push_back(Unnumbered(line));
    return ports;
  }

  // The whole names (numbered) of the sources ("source: ") or sinks.
  std::vector<std::string> Listed(const std::string& kind) const {
    std::vector<std::string> names;
    for (const std::string& line : Lines(Probe({"list"}).out))
      if (line.rfind(kind, 0) == 0) names.push_back(line.substr(kind.size()));
    return names;
  }

  // The first of `names` that contains `part`, or empty.
  static std::string Named(const std::vector<std::string>& names, const std::string& part) {
    for (const std::string& n : names)
      if (n.find(part) != std::string::npos) return n;
    return {};
  }
};

const std::string kHubSource = "KoTU Hub:KoTU Hub ";  // the probe's patterns: the trailing space ends the name
const std::string kHubSink = "KoTU Hub:KoTU Hub ";

TEST_F(AlsaTest, PortsAppearWithTheirNamesCarryMidiBothWaysAndGoWithTheHub) {
  EXPECT_THAT(Ports("KoTU"), ::testing::IsEmpty()) << "ports of an earlier hub are still there";
  auto hub = StartAlsaHub();
  EXPECT_THAT(Ports("KoTU"), ElementsAre("source: KoTU Hub:KoTU Hub", "sink: KoTU Hub:KoTU Hub"));
  ASSERT_NO_FATAL_FAILURE(RoundTrip(*hub, kHubSource, kHubSink));
  ASSERT_NO_FATAL_FAILURE(StopCleanly(*hub, SIGTERM));
  EXPECT_THAT(hub->Err(), Not(HasSubstr("MIDI (ALSA)")));
  EXPECT_THAT(Ports("KoTU"), ::testing::IsEmpty()) << "the ports outlived kotu-hub";
}

TEST_F(AlsaTest, SecondHubHasPortsOfItsOwnNames) {
  auto first = StartAlsaHub();
  Child second({HubPath(), "--midi", "alsa"}, Names());
  ASSERT_TRUE(second.WaitForErrLine(
      "kotu-hub: UDP port 1802 is taken (another kotu-hub runs here?), so this hub is on port 1803: discovery "
      "finds both hubs (a remote that probes only port 1812 finds the other one); its MIDI ports are named \"KoTU "
      "Hub 1803\""))
      << second.Transcript();
  ASSERT_TRUE(second.WaitForErrLine("kotu-hub: MIDI ports \"KoTU Hub 1803\" open on ALSA")) << second.Transcript();
  EXPECT_THAT(Ports("KoTU"),
              UnorderedElementsAre("source: KoTU Hub:KoTU Hub", "sink: KoTU Hub:KoTU Hub",
                                   "source: KoTU Hub 1803:KoTU Hub 1803", "sink: KoTU Hub 1803:KoTU Hub 1803"));

  // What the first hub's remotes play comes out of the first hub's port
  // only.
  Child at_first(ProbeArgv({"listen", kHubSource}), ProbeSetup());
  Child at_second(ProbeArgv({"listen", "KoTU Hub 1803:KoTU Hub 1803 "}), ProbeSetup());
  ASSERT_TRUE(at_first.WaitForOutLine("listening to " + kHubSource, 10s, true)) << at_first.Transcript();
  ASSERT_TRUE(at_second.WaitForOutLine("listening to KoTU Hub 1803:", 10s, true)) << at_second.Transcript();
  Remote a = MakeRemote(), b = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_NO_FATAL_FAILURE(Connect(b));
  a.Send(Hex("90 3C 64"));
  EXPECT_EQ(HexOf(b.rx.Receive()), "90 3C 64");
  EXPECT_TRUE(at_first.WaitForOutLine("90 3C 64", 5s)) << at_first.Transcript();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Lines(at_second.Out()).size(), 1u) << at_second.Transcript();
  at_first.CloseStdin();
  at_second.CloseStdin();

  ASSERT_NO_FATAL_FAILURE(StopCleanly(second, SIGTERM));
  EXPECT_THAT(Ports("KoTU"), ElementsAre("source: KoTU Hub:KoTU Hub", "sink: KoTU Hub:KoTU Hub"));
  ASSERT_NO_FATAL_FAILURE(StopCleanly(*first, SIGTERM));
}

// kotu-remote's ports "KoTU Remote" on the same sequencer: what is played
// into the hub's input comes out of the remote's output, and what is played
// into the remote's input comes out of the hub's output.
TEST_F(AlsaTest, RemotePortsCarryMidiBothWaysThroughTheHub) {
  auto hub = StartAlsaHub();
  ChildSetup in_a;
  in_a.netns = lab->AddHost().netns;
  auto remote = std::make_unique<Child>(
      std::vector<std::string>{KOTU_REMOTE_PATH, "--midi", "alsa", "--print", "2001:db8::1"}, in_a);
  ASSERT_TRUE(remote->WaitForErrLine("kotu-remote: MIDI ports \"KoTU Remote\" open on ALSA")) << remote->Transcript();
  ASSERT_TRUE(remote->WaitForErrLine("status: Connected to [2001:db8::1]:1802")) << remote->Transcript();
  EXPECT_THAT(Ports("KoTU Remote"), ElementsAre("source: KoTU Remote:KoTU Remote", "sink: KoTU Remote:KoTU Remote"));

  Child at_remote(ProbeArgv({"listen", "KoTU Remote:KoTU Remote "}), ProbeSetup());
  Child at_hub(ProbeArgv({"listen", kHubSource}), ProbeSetup());
  ASSERT_TRUE(at_remote.WaitForOutLine("listening to KoTU Remote:", 10s, true)) << at_remote.Transcript();
  ASSERT_TRUE(at_hub.WaitForOutLine("listening to " + kHubSource, 10s, true)) << at_hub.Transcript();

  Finished play = Probe({"play", kHubSink, "90 3C 64"});
  ASSERT_EQ(play.exit_code, 0) << play.err;
  EXPECT_TRUE(remote->WaitForOutLine("90 3C 64", 5s)) << remote->Transcript() << hub->Transcript();
  EXPECT_TRUE(at_remote.WaitForOutLine("90 3C 64", 5s)) << at_remote.Transcript() << remote->Transcript();
  play = Probe({"play", "KoTU Remote:KoTU Remote ", "B0 07 64", "C1 05"});
  ASSERT_EQ(play.exit_code, 0) << play.err;
  EXPECT_TRUE(at_hub.WaitFor(
      [](const std::string& out, const std::string&) {
        const std::vector<std::string> lines = Lines(out);
        return lines.size() == 3 && lines[1] == "B0 07 64" && lines[2] == "C1 05";
      },
      5s))
      << at_hub.Transcript() << hub->Transcript();
  // Each message came out once, and only where it was sent.
  std::this_thread::sleep_for(300ms);
  std::vector<std::string> heard = Lines(at_remote.Out());
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(std::vector<std::string>(heard.begin() + 1, heard.end()), std::vector<std::string>{"90 3C 64"});
  EXPECT_EQ(Lines(remote->Out()), std::vector<std::string>{"90 3C 64"});
  at_remote.CloseStdin();
  at_hub.CloseStdin();

  remote->Signal(SIGTERM);
  const auto status = remote->Wait(10s);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << remote->Transcript();
  EXPECT_THAT(Ports("KoTU Remote"), ::testing::IsEmpty());
  EXPECT_TRUE(hub->WaitForOutLine("2001:db8::16/1802 disconnecting.")) << hub->Transcript();
  ASSERT_NO_FATAL_FAILURE(StopCleanly(*hub, SIGTERM));
}

// What the hub's MIDI holds down at kotu-remote's output ends when the hub
// goes and when kotu-remote stops (LocalMidiTest::RemoteReleasesWhatTheHubHeld).
TEST_F(AlsaTest, RemoteReleasesWhatTheHubHeldAtItsGoodbyeAndAtItsStop) {
  RemoteReleasesWhatTheHubHeld(
      [](const NetLab::Host& a, const std::vector<std::string>& args) {
        ChildSetup in_a;
        in_a.netns = a.netns;
        std::vector<std::string> argv = {KOTU_REMOTE_PATH, "--midi", "alsa"};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<Child>(argv, in_a);
      },
      "kotu-remote: MIDI ports \"KoTU Remote\" open on ALSA", "KoTU Remote:KoTU Remote ");
}

// --list-ports lists the sequencer's ports, numbered, as the sequencer has
// them: inputs are the ports one can read from.
TEST_F(AlsaTest, ListPortsShowsEveryPortOfTheSequencer) {
  Child device(ProbeArgv({"device"}), ProbeSetup());
  ASSERT_TRUE(device.WaitForOutLine("ready", 10s)) << device.Transcript();
  const std::vector<std::string> sources = Listed("source: "), sinks = Listed("sink: ");
  // What this machine has: the sequencer's own client, snd-virmidi's and
  // the test's device.
  for (const std::vector<std::string>* names : {&sources, &sinks}) {
    EXPECT_NE(Named(*names, "Midi Through:Midi Through Port-0 "), "");
    EXPECT_NE(Named(*names, "Virtual Raw MIDI 0-1:VirMIDI 0-1 "), "");
  }
  EXPECT_NE(Named(sources, "kotu-device:device out "), "");
  EXPECT_NE(Named(sinks, "kotu-device:device in "), "");
  EXPECT_EQ(Named(sinks, "device out"), "") << "an output-only port listed as an output port";

  std::string expected = "MIDI input ports on ALSA:\n";
  for (std::size_t i = 0; i < sources.size(); ++i) expected += "  " + std::to_string(i) + "  " + sources[i] + "\n";
  expected += "MIDI output ports on ALSA:\n";
  for (std::size_t i = 0; i < sinks.size(); ++i) expected += "  " + std::to_string(i) + "  " + sinks[i] + "\n";
  const Finished list = RunToEnd({HubPath(), "--midi", "alsa", "--list-ports"}, 10s);
  EXPECT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(list.out, expected);
  EXPECT_EQ(list.err, "");
  device.CloseStdin();
  EXPECT_TRUE(device.Wait(10s).has_value());
}

// --midi-in and --midi-out connect the hub's ports to existing ones, named
// by part of the name (in any case) or by number as --list-ports shows
// them: the test's device (kotu_midi_probe device) and one of snd-virmidi's
// raw MIDI devices.
struct ConnectCase {
  std::string name;
  std::string in;     // the source the hub's input is connected from: part of its name
  bool in_by_number;  // named on the command line by its number, else by `in` in upper case
  std::string out;    // the sink the hub's output is connected to
  bool out_by_number;
};

void PrintTo(const ConnectCase& c, std::ostream* os) { *os << c.name; }

class AlsaConnectTest : public AlsaTest, public ::testing::WithParamInterface<ConnectCase> {};

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST_P(AlsaConnectTest, ConnectsToTheNamedPortsAndCarriesMidiBothWays) {
  const ConnectCase& c = GetParam();
  Child device(ProbeArgv({"device"}), ProbeSetup());
  ASSERT_TRUE(device.WaitForOutLine("ready", 10s)) << device.Transcript();
  const std::vector<std::string> sources = Listed("source: "), sinks = Listed("sink: ");
  const std::string in_port = Named(sources, c.in), out_port = Named(sinks, c.out);
  ASSERT_NE(in_port, "") << ::testing::PrintToString(sources);
  ASSERT_NE(out_port, "") << ::testing::PrintToString(sinks);
  const auto number = [](const std::vector<std::string>& names, const std::string& name) {
    return std::to_string(std::find(names.begin(), names.end(), name) - names.begin());
  };
  const std::string in_arg = c.in_by_number ? number(sources, in_port) : Upper(c.in);
  const std::string out_arg = c.out_by_number ? number(sinks, out_port) : Upper(c.out);

  // The raw MIDI devices behind snd-virmidi's ports, where they are one.
  std::unique_ptr<VirtualRawMidi> raw_in, raw_out;
  if (in_port.find("VirMIDI") != std::string::npos) {
    raw_in = std::make_unique<VirtualRawMidi>(in_port);
    ASSERT_TRUE(raw_in->ok()) << raw_in->path() << ": " << std::strerror(errno);
  }
  if (out_port.find("VirMIDI") != std::string::npos) {
    raw_out = std::make_unique<VirtualRawMidi>(out_port);
    ASSERT_TRUE(raw_out->ok()) << raw_out->path() << ": " << std::strerror(errno);
  }

  auto hub = StartAlsaHub({"--midi-in", in_arg, "--midi-out", out_arg},
                          ", input from \"" + in_port + "\", output to \"" + out_port + "\"");
  Remote a = MakeRemote(), b = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_NO_FATAL_FAILURE(Connect(b));
  a.Send(Hex("90 3C 64"));
  EXPECT_EQ(HexOf(b.rx.Receive()), "90 3C 64");
  if (raw_out) {
    EXPECT_EQ(raw_out->Read("90 3C 64", 5s), "90 3C 64");
  } else {
    EXPECT_TRUE(device.WaitForOutLine("90 3C 64", 5s)) << device.Transcript();
  }
  if (raw_in) {
    ASSERT_TRUE(raw_in->Write("B0 07 64")) << std::strerror(errno);
  } else {
    device.Write("B0 07 64\n");
  }
  for (Remote* r : {&a, &b}) EXPECT_EQ(HexOf(r->rx.Receive()), "B0 07 64");
  ASSERT_NO_FATAL_FAILURE(StopCleanly(*hub, SIGTERM));
  EXPECT_THAT(hub->Err(), Not(HasSubstr("MIDI (ALSA)")));
  device.CloseStdin();
  EXPECT_TRUE(device.Wait(10s).has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Kotu, AlsaConnectTest,
    ::testing::Values(ConnectCase{"DeviceByName", "kotu-device:device out", false, "device in", false},
                      ConnectCase{"VirtualRawMidiByNumber", "VirMIDI 0-1", true, "VirMIDI 0-1", true},
                      ConnectCase{"FromOneToTheOther", "device out", true, "VirMIDI 0-2", false}),
    [](const auto& info) { return info.param.name; });

// A name that matches no port: one line naming those there are, exit
// status 2, and the hub does not start.
TEST_F(AlsaTest, UnknownPortNamesTheOnesThereAre) {
  const std::vector<std::string> sources = Listed("source: "), sinks = Listed("sink: ");
  ASSERT_FALSE(sources.empty());
  ASSERT_FALSE(sinks.empty());
  const auto named = [](const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i)
      text += (i ? ", " : " ") + std::to_string(i) + " \"" + names[i] + "\"";
    return text;
  };
  const struct {
    std::vector<std::string> args;
    std::string line;
  } unknown[] = {
      {{"--midi-in", "keyboard"},
       "kotu-hub: no MIDI input port matches \"keyboard\"; the input ports are:" + named(sources)},
      {{"--midi-out", std::to_string(sinks.size())},
       "kotu-hub: no MIDI output port matches \"" + std::to_string(sinks.size()) +
           "\"; the output ports are:" + named(sinks)},
  };
  for (const auto& c : unknown) {
    std::vector<std::string> argv = {HubPath(), "--midi", "alsa"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Finished f = RunToEnd(argv, 10s, Names());
    EXPECT_EQ(f.exit_code, 2) << c.line;
    EXPECT_EQ(f.err, c.line + "\n");
    EXPECT_THAT(f.out, Not(HasSubstr("Starting server thread")));
  }
}

// Every message of a datagram, whole (see EveryMessageOfADatagram).
TEST_F(AlsaTest, EveryMessageOfADatagramComesOutAndAChordEndsWhole) {
  auto hub = StartAlsaHub();
  ASSERT_NO_FATAL_FAILURE(EveryMessageOfADatagram(*hub, kHubSource));
}

// Notes that a remote leaves held come out of the output port as Note offs
// (and the pedal released): when it says goodbye, on a panic, on the stop.
struct ReleaseCase {
  std::string name;
  std::vector<std::string> held;  // what remote A plays and leaves held
  std::string how;                // "goodbye", "panic" or "stop"
  std::vector<std::string> released;
};

void PrintTo(const ReleaseCase& c, std::ostream* os) { *os << c.name; }

class AlsaReleaseTest : public AlsaTest, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(AlsaReleaseTest, HeldNotesEndOnTheOutput) {
  const ReleaseCase& c = GetParam();
  auto hub = StartAlsaHub({"--stdin"});
  Child listener(ProbeArgv({"listen", kHubSource}), ProbeSetup());
  ASSERT_TRUE(listener.WaitForOutLine("listening to " + kHubSource, 10s, true)) << listener.Transcript();
  // The listener's messages after "listening to", once there are `n`.
  const auto heard = [&](std::size_t n, std::chrono::milliseconds timeout) {
    listener.WaitFor([&](const std::string& out, const std::string&) { return Lines(out).size() >= n + 1; }, timeout);
    std::vector<std::string> lines = Lines(listener.Out());
    lines.erase(lines.begin());
    return lines;
  };
  Remote a = MakeRemote(), b = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_NO_FATAL_FAILURE(Connect(b));
  for (const std::string& m : c.held) a.Send(Hex(m));
  EXPECT_EQ(heard(c.held.size(), 5s), c.held);
  for (std::size_t i = 0; i < c.held.size(); ++i) EXPECT_NE(HexOf(b.rx.Receive()), "<nothing>");
  // No wait: the hub notes a note as held before it puts it out of the
  // port, in the same hold as a release is taken, so a note heard is held.

  const auto start = std::chrono::steady_clock::now();
  if (c.how == "goodbye") a.Send(Control("DISCONNECT/KoTU"));
  if (c.how == "panic") hub->Write("panic\n");
  if (c.how == "stop") {
    ASSERT_NO_FATAL_FAILURE(StopCleanly(*hub, SIGTERM));
  }
  std::vector<std::string> expected = c.held;
  expected.insert(expected.end(), c.released.begin(), c.released.end());
  EXPECT_EQ(heard(expected.size(), 5s), expected);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "the releases came too late";
  // Nothing more.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(heard(expected.size(), 0ms), expected);
  if (c.how != "stop") {
    ASSERT_NO_FATAL_FAILURE(StopCleanly(*hub, SIGTERM));
  }
  listener.CloseStdin();
}

INSTANTIATE_TEST_SUITE_P(
    Kotu, AlsaReleaseTest,
    ::testing::Values(ReleaseCase{"Goodbye", {"90 3C 64", "B0 40 7F"}, "goodbye", {"80 3C 00", "B0 40 00"}},
                      ReleaseCase{"Panic", {"91 30 50"}, "panic", PanicMessages({"81 30 00"})},
                      ReleaseCase{"Stop", {"9F 7F 01"}, "stop", {"8F 7F 00"}}),
    [](const auto& info) { return info.param.name; });

// The sequencer refuses what the hub asks for: the hub says so in one line,
// has no ports, and relays all the same.
struct RefusedCase {
  std::string name;
  std::vector<std::string> args;
  std::string line;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class AlsaRefusedTest : public AlsaTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(AlsaRefusedTest, SaysSoAndRelaysAllTheSame) {
  const RefusedCase& c = GetParam();
  std::vector<std::unique_ptr<SequencerClient>> clients;
  SequencerClient holder;
  if (c.name == "NoRoomForAClient") {
    clients = FillTheSequencer();
    ASSERT_FALSE(clients.empty()) << "no client of the test's own opened";
    ASSERT_FALSE(SequencerClient().ok()) << "the sequencer took " << clients.size() << " clients and more";
    snd_lib_error_set_handler(nullptr);
  } else {
    ASSERT_TRUE(holder.ok());
    // "Midi Through" held by the test alone, on the side the hub asks for.
    ASSERT_EQ(holder.HoldExclusively("Midi Through", c.name == "OutputPortTaken"), 0);
  }
  auto hub = StartHub(c.args);
  EXPECT_TRUE(hub->WaitForErrLine(c.line, 10s)) << hub->Transcript();
  clients.clear();
  EXPECT_THAT(Ports("KoTU"), ::testing::IsEmpty()) << "a port left open";
  Remote a = MakeRemote(), b = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_NO_FATAL_FAILURE(Connect(b));
  a.Send(Hex("90 3C 64"));
  EXPECT_EQ(HexOf(b.rx.Receive()), "90 3C 64");
  b.Send(Hex("B0 07 64"));
  EXPECT_EQ(HexOf(a.rx.Receive()), "B0 07 64");
  ASSERT_NO_FATAL_FAILURE(StopCleanly(*hub, SIGTERM));
  int midi_lines = 0;
  for (const std::string& l : hub->ErrLines()) midi_lines += l.find("MIDI") != std::string::npos;
  EXPECT_EQ(midi_lines, 1) << hub->Transcript();
}

INSTANTIATE_TEST_SUITE_P(
    Kotu, AlsaRefusedTest,
    ::testing::Values(
        RefusedCase{"NoRoomForAClient",
                    {"--midi", "alsa"},
                    "kotu-hub: cannot open the MIDI ports on ALSA: MidiOutAlsa::initialize: error creating ALSA "
                    "sequencer client object.; running network-only"},
        RefusedCase{"OutputPortTaken",
                    {"--midi", "alsa", "--midi-out", "midi through"},
                    "kotu-hub: cannot open the MIDI ports on ALSA: MidiOutAlsa::openPort: ALSA error making port "
                    "connection.; running network-only"},
        RefusedCase{"InputPortTaken",
                    {"--midi", "alsa", "--midi-in", "midi through"},
                    "kotu-hub: cannot open the MIDI ports on ALSA: MidiInAlsa::openPort: ALSA error making port "
                    "connection.; running network-only"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kotu::testing
