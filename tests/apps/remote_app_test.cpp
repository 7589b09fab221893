// kotu-remote end to end: the real program on hosts of its own, the real
// kotu-hub in the hub's namespace, and a remote of raw sockets beside them.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "tests/apps/hub_fixture.h"
#include "tests/apps/temp_dir.h"
#include "tests/apps/tmux_pane.h"

namespace kotu::testing {
namespace {

using namespace std::chrono_literals;

// Runs kotu-remote as a child process in the network namespaces of lab hosts and judges it by its
// output, its exit status and what reaches the hub or a raw socket. A typical test starts the hub,
// adds a host, starts the remote there and waits for its "Connected" line before any MIDI is sent,
// then ends it through Stop. Hosts get their addresses in the order they are made, from 16 up, and
// MakeRemote takes a number too, so moving an AddHost or MakeRemote call changes the addresses
// that the expected lines name.
std::string RemotePath() { return KOTU_REMOTE_PATH; }

// Compares whole lines, so a longer line that merely contains `line` is not counted. The tests use
// it to show that something was said once and not again, which waiting for a line cannot show.
long Count(const std::vector<std::string>& lines, const std::string& line) {
  return std::count(lines.begin(), lines.end(), line);
}

// Adds the remote's side to the hub fixture. Both starters take `setup` by value and put the
// host's namespace into their copy, so one ChildSetup with names or environment can serve several
// runs, and a netns the caller had set is replaced.
class RemoteApp : public HubAppTest {
 protected:
  // kotu-remote with `args`, started inside `host`.
  static std::unique_ptr<Child> StartRemote(const NetLab::Host& host, const std::vector<std::string>& args,
                                            ChildSetup setup = {}) {
    std::vector<std::string> argv = {RemotePath()};
    argv.insert(argv.end(), args.begin(), args.end());
    setup.netns = host.netns;
    return std::make_unique<Child>(argv, setup);
  }
  // For runs that end by themselves, such as --list, --help and start-up failures: it blocks until
  // the program has ended, with 20 s as the limit, and hands back status and output together. A
  // remote that is to stay connected needs StartRemote instead.
  static Finished RunRemote(const NetLab::Host& host, const std::vector<std::string>& args, ChildSetup setup = {}) {
    std::vector<std::string> argv = {RemotePath()};
    argv.insert(argv.end(), args.begin(), args.end());
    setup.netns = host.netns;
    return RunToEnd(argv, 20s, setup);
  }
  // Sends SIGTERM and expects exit status 0.
  static void Stop(Child& remote) {
    remote.Signal(SIGTERM);
    const auto status = remote.Wait(10s);
    // A fatal assertion leaves just this function, so callers wrap Stop in ASSERT_NO_FATAL_FAILURE
    // to end the test as well. The status is dereferenced after this check, and WEXITSTATUS means
    // something only once WIFEXITED holds: death by a signal fails here instead of passing for
    // some exit status.
    ASSERT_TRUE(status.has_value()) << "kotu-remote did not stop\n" << remote.Transcript();
    ASSERT_TRUE(WIFEXITED(*status)) << remote.Transcript();
    EXPECT_EQ(WEXITSTATUS(*status), 0) << remote.Transcript();
  }
};

TEST_F(RemoteApp, ListPrintsEveryHubOnTheLinkWithItsPortAndName) {
  auto hub = StartHub({"--midi", "none"});
  const auto& b = lab->AddHost();
  std::unique_ptr<Child> second;
  ChildSetup other;  // names of its own, so that its status line needs no name server
  other.host_name = "rehearsal";
  other.hosts = "2001:db8::16 rehearsal.local rehearsal\n";
  other.netns = b.netns;
  // Started as a plain Child because it has to run in b's namespace with a hosts file of its own.
  // Like the first hub it uses port 1802; the separate namespaces keep the two from colliding.
  second = std::make_unique<Child>(std::vector<std::string>{HubPath(), "--midi", "none"}, other);
  ASSERT_TRUE(second->WaitForErrLine("status: Listening on: ", 10s, true)) << second->Transcript();
  // Listening for remotes is not enough here: until the discovery port is bound too, the search
  // below could miss this hub and come back with two lines instead of four.
  ASSERT_TRUE(second->WaitForOutLine("Successfully bound UDP auto-discover port 1812.", 10s));
  const auto& a = lab->AddHost();
  ChildSetup names;
  names.host_name = "laptop";
  names.hosts = "169.254.0.1 studio.local\n2001:db8::16 other-hub\n";
  const Finished f = RunRemote(a, {"--list", "--wait", "1.5"}, names);
  EXPECT_EQ(f.exit_code, 0) << f.err;
  std::vector<std::string> lines = Lines(f.out);
  // The hubs' answers may come in any order, so both lists are sorted before they are compared.
  // Each hub is expected twice, by its IPv4 and its IPv6 link-local address.
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> expected = {"169.254.0.1 1802 studio.local", "169.254.0.16 1802", "fe80::16%eth0 1802",
                                       "fe80::1%eth0 1802"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected) << f.err;
  EXPECT_EQ(f.err, "");
}

// Its thread that receives the hub's MIDI runs SCHED_FIFO unless
// --no-realtime says not to (root here, whom the system grants it).
TEST_F(RemoteApp, TheMidiThreadRunsRealTimeUnlessToldNot) {
  // The hub gets --no-realtime so that its own count must be 0 in both turns; a real-time thread
  // that is found then belongs to the remote.
  auto hub = StartHub({"--midi", "none", "--no-realtime"});
  for (const bool refuse : {false, true}) {
    const auto& host = lab->AddHost();
    std::vector<std::string> args = {"--midi", "none", "2001:db8::1"};
    // Put before the other arguments, which end with the hub's address.
    if (refuse) args.insert(args.begin(), "--no-realtime");
    auto remote = StartRemote(host, args);
    ASSERT_TRUE(remote->WaitForErrLine("status: Connected to [2001:db8::1]:1802")) << remote->Transcript();
    const int want = refuse ? 0 : 1;
    EXPECT_EQ(SettledFifoThreadsOf(remote->pid(), want), want) << (refuse ? "--no-realtime" : "by default");
    EXPECT_EQ(SettledFifoThreadsOf(hub->pid(), 0), 0) << "the hub was told --no-realtime";
    ASSERT_NO_FATAL_FAILURE(Stop(*remote));
  }
}

TEST_F(RemoteApp, TwoRemotesAndARawOnePlayThroughTheHubBothWays) {
  auto hub = StartHub({"--midi", "none"});
  // Made before the two hosts below, so it takes number 16 and they become 17 and 18, as the hub's
  // lines expect.
  Remote raw = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(raw));
  const auto& a = lab->AddHost();
  const auto& c = lab->AddHost();
  // Given no address, this remote finds the hub by discovery and joins over the link-local
  // address, so the hub knows it as fe80::17. The other one names the global address and appears
  // as 2001:db8::18.
  auto found = StartRemote(a, {"--midi", "none", "--print", "--stdin"});  // the first hub that answers
  auto named = StartRemote(c, {"--midi", "none", "--print", "2001:db8::1"});
  ASSERT_TRUE(found->WaitForErrLine("status: Connected to [fe80::1%eth0]:1802")) << found->Transcript();
  ASSERT_TRUE(named->WaitForErrLine("status: Connected to [2001:db8::1]:1802")) << named->Transcript();
  // Both remotes must be known to the hub before the raw one plays, since a relayed message is
  // sent once and would not be repeated for a late comer.
  EXPECT_TRUE(hub->WaitForOutLine("New remote: fe80::17/1802 !")) << hub->Transcript();
  EXPECT_TRUE(hub->WaitForOutLine("New remote: 2001:db8::18/1802 !")) << hub->Transcript();

  raw.Send(Hex("90 3C 64"));
  EXPECT_TRUE(found->WaitForOutLine("90 3C 64")) << found->Transcript();
  EXPECT_TRUE(named->WaitForOutLine("90 3C 64")) << named->Transcript();
  raw.Send(Hex("F0 7D 01 02 F7"));  // relayed whole, printed as it came
  EXPECT_TRUE(named->WaitForOutLine("F0 7D 01 02 F7")) << named->Transcript();

  // Two lines become two datagrams, in order, and the text after # is dropped. The raw remote
  // receives straight from its socket, so an extra datagram between them would fail the next
  // comparison.
  found->Write("B0 07 64  # volume\nC0 05\n");
  auto cc = raw.rx.Receive(5s);
  EXPECT_EQ(HexOf(cc), "B0 07 64");
  auto pc = raw.rx.Receive(5s);
  EXPECT_EQ(HexOf(pc), "C0 05") << "a Program Change is 2 bytes on the wire";
  EXPECT_TRUE(named->WaitForOutLine("B0 07 64")) << named->Transcript();
  EXPECT_TRUE(named->WaitForOutLine("C0 05")) << named->Transcript();
  // The hub's numbers are decimal and its channels count from 1: B0 is a control change on channel
  // 1, 07 is control 7 and 64 hex is 100.
  EXPECT_TRUE(hub->WaitForOutLine("CC (channel: 1, control: 7, value: 100)")) << hub->Transcript();

  ASSERT_NO_FATAL_FAILURE(Stop(*found));
  EXPECT_TRUE(hub->WaitForOutLine("fe80::17/1802 disconnecting.")) << hub->Transcript();
  // Compared after the program has ended, when no more output can follow. The B0 and C0 messages
  // it played itself are missing from the list, so the hub did not send them back to their origin.
  EXPECT_EQ(found->OutLines(), (std::vector<std::string>{"90 3C 64", "F0 7D 01 02 F7"}))
      << "prints what the hub sends, nothing else";
  ASSERT_NO_FATAL_FAILURE(Stop(*named));
  EXPECT_TRUE(hub->WaitForOutLine("2001:db8::18/1802 disconnecting.")) << hub->Transcript();
}

// kotu-remote.conf in the user's configuration directory gives its options,
// as they would on the command line: here --midi none and --print.
TEST_F(RemoteApp, TakesItsOptionsFromItsConfigurationFile) {
  auto hub = StartHub({"--midi", "none"});
  const auto& a = lab->AddHost();
  TempDir config;
  // The lines end in CR LF on purpose: the CR must not become part of "none" or "yes". The file
  // lies in kotu/ below the directory that XDG_CONFIG_HOME names.
  config.Write("kotu/kotu-remote.conf", "# the laptop\r\nmidi = none\r\nprint = yes\r\n");
  ChildSetup setup;
  setup.env.push_back("XDG_CONFIG_HOME=" + config.Path());
  auto remote = StartRemote(a, {"2001:db8::1"}, setup);
  ASSERT_TRUE(remote->WaitForErrLine("status: Connected to [2001:db8::1]:1802")) << remote->Transcript();
  Remote raw = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(raw));
  raw.Send(Hex("90 3C 64"));
  // The command line holds nothing but the address, so this line can appear only if print = yes
  // was read from the file.
  EXPECT_TRUE(remote->WaitForOutLine("90 3C 64")) << remote->Transcript();
  ASSERT_NO_FATAL_FAILURE(Stop(*remote));
  // Looked up after the stop, when the error output is complete. It shows that midi = none took
  // effect.
  EXPECT_NE(remote->Err().find("kotu-remote: no local MIDI ports (--midi none)"), std::string::npos) << remote->Err();
}

TEST_F(RemoteApp, StaysConnectedAcrossARestartOfTheHub) {
  auto hub = StartHub({"--midi", "none"});
  const auto& a = lab->AddHost();
  auto remote = StartRemote(a, {"--midi", "none", "--print", "2001:db8::1"});
  ASSERT_TRUE(remote->WaitForErrLine("status: Connected to [2001:db8::1]:1802")) << remote->Transcript();
  // SIGTERM lets the hub say goodbye, which the remote reports as such. A hub ended by SIGKILL
  // takes the other path, through the probe and "not answering".
  ASSERT_NO_FATAL_FAILURE(StopCleanly(*hub, SIGTERM));
  EXPECT_TRUE(remote->WaitForErrLine("status: Hub [2001:db8::1]:1802 said goodbye; reconnecting"))
      << remote->Transcript();
  hub = StartHub({"--midi", "none"});
  EXPECT_TRUE(hub->WaitForOutLine("New remote: 2001:db8::16/1802 !", 15s)) << hub->Transcript();
  // The first "Connected" line is still in the collected output, so WaitForErrLine would be
  // satisfied at once. The search therefore starts again one character after the first find and
  // waits for a second such line.
  EXPECT_TRUE(remote->WaitFor(
      [](const std::string&, const std::string& err) {
        const std::string line = "status: Connected to [2001:db8::1]:1802\n";
        const auto first = err.find(line);
        return first != std::string::npos && err.find(line, first + 1) != std::string::npos;
      },
      15s))
      << remote->Transcript();
  // Joins after the restart, so what it plays passes through the new hub and proves that the
  // remote really has its place there, beyond what the status line says.
  Remote raw = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(raw));
  raw.Send(Hex("80 3C 00"));
  EXPECT_TRUE(remote->WaitForOutLine("80 3C 00")) << remote->Transcript();
  ASSERT_NO_FATAL_FAILURE(Stop(*remote));
}

TEST_F(RemoteApp, CommandLineHelpVersionAndFailures) {
  // No hub runs in this test, so --list with a wait of 0.3 s must end empty-handed. That case has
  // status 1 and no "Try" line; the wrong command lines have status 2 and end with it.
  const auto& a = lab->AddHost();
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    // `out_starts` is a prefix, because the help text and the list of MIDI systems go on after it;
    // left empty, it requires empty standard output. `err` is compared whole.
    std::string out_starts, err;
  } cases[] = {
      {{"--help"}, 0, "Usage: kotu-remote [OPTION]... [HUB[:PORT]]\n", ""},
      {{"--version"}, 0, "kotu-remote 1.0.0\nMIDI systems: ", ""},
      {{"--bogus"},
       2,
       "",
       "kotu-remote: unrecognized option '--bogus'\nTry 'kotu-remote --help' for more information.\n"},
      {{"--midi", "oss"},
       2,
       "",
       "kotu-remote: --midi must be alsa, jack or none, not 'oss'\nTry 'kotu-remote --help' for more information.\n"},
      {{"192.0.2.1", "192.0.2.2"},
       2,
       "",
       "kotu-remote: unexpected argument '192.0.2.2'\nTry 'kotu-remote --help' for more information.\n"},
      {{"--list", "192.0.2.1"},
       2,
       "",
       "kotu-remote: --list takes no hub address\nTry 'kotu-remote --help' for more information.\n"},
      {{"--wait", "0"},
       2,
       "",
       "kotu-remote: --wait must be a number of seconds from 0.1 to 60, not '0'\nTry 'kotu-remote --help' for more "
       "information.\n"},
      {{"--list", "--wait", "0.3"}, 1, "", "kotu-remote: no hub answered within 0.3 s\n"},
      {{"--midi", "none", "--midi-in", "keys"},
       2,
       "",
       "kotu-remote: --midi-in needs local MIDI, not --midi none\nTry 'kotu-remote --help' for more information.\n"},
      {{"--midi-out="},
       2,
       "",
       "kotu-remote: option --midi-out needs a port number or name\nTry 'kotu-remote --help' for more "
       "information.\n"},
      {{"--list-ports", "--midi", "none"},
       2,
       "",
       "kotu-remote: --list-ports needs local MIDI, not --midi none\nTry 'kotu-remote --help' for more "
       "information.\n"},
      {{"--list-ports", "192.0.2.1"},
       2,
       "",
       "kotu-remote: --list-ports takes no hub address\nTry 'kotu-remote --help' for more information.\n"},
  };
  for (const auto& c : cases) {
    const Finished f = RunRemote(a, c.args);
    const std::string what = c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(f.exit_code, c.exit_code) << what << "\n" << f.err;
    // substr cuts at the end of a shorter output, so too little output fails the comparison and
    // does not throw.
    EXPECT_EQ(f.out.substr(0, c.out_starts.size()), c.out_starts) << what;
    if (c.out_starts.empty()) {
      EXPECT_EQ(f.out, "") << what;
    }
    EXPECT_EQ(f.err, c.err) << what;
  }
}

TEST_F(RemoteApp, HubNamedByItsHostName) {
  auto hub = StartHub({"--midi", "none"});
  const auto& a = lab->AddHost();
  ChildSetup names;
  names.host_name = "laptop";
  // One address under a full and a short name: the first run below uses studio.local, the second
  // studio with a port.
  names.hosts = "2001:db8::1 studio.local studio\n";
  auto by_name = StartRemote(a, {"--midi", "none", "studio.local"}, names);
  EXPECT_TRUE(by_name->WaitForErrLine("status: Connected to [2001:db8::1]:1802")) << by_name->Transcript();
  ASSERT_NO_FATAL_FAILURE(Stop(*by_name));
  auto with_port = StartRemote(a, {"--midi", "none", "studio:1803"}, names);
  // No hub listens on 1803, so "Connecting" is as far as this remote gets. That is enough to show
  // that the port was split from the name and the name was looked up.
  EXPECT_TRUE(with_port->WaitForErrLine("status: Connecting to [2001:db8::1]:1803")) << with_port->Transcript();
  ASSERT_NO_FATAL_FAILURE(Stop(*with_port));
  const Finished unknown = RunRemote(a, {"--midi", "none", "nosuch.invalid"}, names);
  EXPECT_EQ(unknown.exit_code, 1);
  // The rest of the message is the resolver's reason, which differs between systems, so only the
  // beginning is compared. The .invalid domain is reserved and never resolves.
  EXPECT_EQ(unknown.err.rfind("kotu-remote: cannot find the hub 'nosuch.invalid': ", 0), 0u) << unknown.err;
  const Finished bad_port = RunRemote(a, {"--midi", "none", "192.0.2.1:99999"}, names);
  // A port out of range counts as a hub that cannot be found, with status 1, not as a usage error
  // with status 2.
  EXPECT_EQ(bad_port.exit_code, 1);
  EXPECT_EQ(bad_port.err,
            "kotu-remote: cannot find the hub '192.0.2.1:99999': the port must be 1 to 65535, not '99999'\n");
}

TEST_F(RemoteApp, TakenPortsAreSaidAndEndTheProgram) {
  const auto& a = lab->AddHost();
  // The socket has to stay open while the program runs, or the port would be free again. No hub is
  // needed, as the remote ends before it could join one.
  Udp holder1802 = lab->Socket(a, 1802);
  const Finished joined = RunRemote(a, {"--midi", "none", "2001:db8::1"});
  EXPECT_EQ(joined.exit_code, 1);
  EXPECT_NE(joined.err.find("kotu-remote: UDP port 1802 of [::] is taken."), std::string::npos) << joined.err;
  // Port 1802 is still held here, yet the message below names 1812: --list uses the discovery
  // port, joining a hub uses 1802.
  Udp holder1812 = lab->Socket(a, 1812);
  const Finished listed = RunRemote(a, {"--list"});
  EXPECT_EQ(listed.exit_code, 1);
  EXPECT_NE(listed.err.find("kotu-remote: UDP port 1812 of [::] is taken"), std::string::npos) << listed.err;
  EXPECT_EQ(listed.out, "");
}

// A hub that crashes says no goodbye. Restarted at once, it knows nothing
// of the remote: the remote's probe after 10 s of silence joins it again
// (without ever leaving "Connected"). Gone for good, it does not answer the
// probe: "not answering", and the remote asks to join until it is back.
TEST_F(RemoteApp, HubThatCrashedIsFoundOutByTheProbeAfter10SecondsOfSilence) {
  auto hub = StartHub({"--midi", "none"});
  const auto& a = lab->AddHost();
  auto remote = StartRemote(a, {"--midi", "none", "--stdin", "2001:db8::1"});
  // Without a line end, since WaitForErrLine and Count take whole lines. The search in the raw
  // output further down adds the "\n" itself.
  const std::string connected = "status: Connected to [2001:db8::1]:1802";
  ASSERT_TRUE(remote->WaitForErrLine(connected)) << remote->Transcript();
  // SIGKILL cannot be caught, so no goodbye goes out. Waiting for the end matters as well: the
  // next hub needs the ports that this one holds until it is gone.
  const auto crash = [](Child& h) {
    h.Signal(SIGKILL);
    ASSERT_TRUE(h.Wait(10s).has_value());
  };
  // A live hub answers the probe: one reconnect line there, nothing changes
  // here.
  EXPECT_TRUE(hub->WaitForOutLine("Existing remote 2001:db8::16/1802 reconnecting.", 20s)) << hub->Transcript();

  ASSERT_NO_FATAL_FAILURE(crash(*hub));
  hub = StartHub({"--midi", "none"});
  Remote raw = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(raw));
  // "New", where the probe above gave "Existing": this hub has no memory of the remote. The 30 s
  // leave room for the 10 s of silence before the probe.
  EXPECT_TRUE(hub->WaitForOutLine("New remote: 2001:db8::16/1802 !", 30s)) << hub->Transcript() << remote->Transcript();
  remote->Write("90 3C 64\n");
  EXPECT_EQ(HexOf(raw.rx.Receive(5s)), "90 3C 64") << "the remote plays into the new hub";
  // Still the one line from the start, so the state did not leave "Connected" while the hub was
  // replaced.
  EXPECT_EQ(Count(remote->ErrLines(), connected), 1) << remote->Transcript();

  ASSERT_NO_FATAL_FAILURE(crash(*hub));
  EXPECT_TRUE(remote->WaitForErrLine("status: Hub [2001:db8::1]:1802 not answering; reconnecting", 30s))
      << remote->Transcript();
  hub = StartHub({"--midi", "none"});
  // This time the state did change, so a second "Connected" line is due, found by searching on
  // after the first.
  EXPECT_TRUE(remote->WaitFor(
      [&](const std::string&, const std::string& err) {
        const auto first = err.find(connected + "\n");
        return first != std::string::npos && err.find(connected + "\n", first + 1) != std::string::npos;
      },
      30s))
      << remote->Transcript();
  EXPECT_TRUE(hub->WaitForOutLine("New remote: 2001:db8::16/1802 !", 10s)) << hub->Transcript();
  ASSERT_NO_FATAL_FAILURE(Stop(*remote));
}

// A hub that does not admit the remote's address gives no reply by design.
// After three unanswered requests kotu-remote asks whether a hub is there
// at all (discovery): one that is, but does not answer, is said to be so,
// once; where nothing answers at all, nothing is said.
TEST_F(RemoteApp, HubThatDoesNotAdmitTheRemoteIsSaidToBeThere) {
  const std::string said =
      "kotu-remote: [2001:db8::1]:1802 answers discovery but not the 3 requests to join it: the hub is there but "
      "does not answer this address (it may not admit it: kotu-hub's --allow, --max-remotes)";
  // Each case starts from nothing: the hub, if any, is stopped at the end of the turn so that the
  // next can bind the same ports. The --allow case admits a single address, 2001:db8::99, which no
  // host here has.
  struct Case {
    std::string what;
    std::vector<std::string> hub_args;  // none: no hub
    bool fill_the_hub;                  // a raw remote takes the only place first
    bool said;
  } cases[] = {
      {"--allow", {"--midi", "none", "--allow", "2001:db8::99/128"}, false, true},
      {"--max-remotes", {"--midi", "none", "--max-remotes", "1"}, true, true},
      {"no hub", {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Child> hub;
    if (!c.hub_args.empty()) hub = StartHub(c.hub_args);
    // Made in each turn but joined only where the hub's one place must be taken. It lives to the
    // end of the turn, and its join has to come before the remote starts, or the remote could get
    // the place.
    Remote raw = MakeRemote();
    if (c.fill_the_hub) {
      ASSERT_NO_FATAL_FAILURE(Connect(raw));
    }
    const auto& a = lab->AddHost();
    auto remote = StartRemote(a, {"--midi", "none", "2001:db8::1"});
    if (c.said) {
      EXPECT_TRUE(remote->WaitForErrLine(said, 20s)) << remote->Transcript();
      // Many more unanswered requests later, still once.
      std::this_thread::sleep_for(4s);
      EXPECT_EQ(Count(remote->ErrLines(), said), 1) << remote->Transcript();
    } else {
      // Proving silence costs the full 6 s.
      EXPECT_FALSE(remote->WaitForErrLine(said, 6s)) << remote->Transcript();
    }
    EXPECT_TRUE(remote->WaitForErrLine("status: Connecting to [2001:db8::1]:1802", 1s)) << remote->Transcript();
    // A look at what has already arrived, hence 1 ms: after the waits above, a join would have
    // shown by now.
    EXPECT_FALSE(remote->WaitForErrLine("status: Connected to [2001:db8::1]:1802", 1ms)) << remote->Transcript();
    ASSERT_NO_FATAL_FAILURE(Stop(*remote));
    if (hub) {
      ASSERT_NO_FATAL_FAILURE(StopCleanly(*hub, SIGTERM));
    }
  }
}

// On a terminal the bar shows the round trip of the join beside the state.
TEST_F(RemoteApp, BarShowsTheRoundTripOfTheJoin) {
  KOTU_REQUIRE_TOOL(TmuxPane::Available(), "tmux is not installed");
  auto hub = StartHub({"--midi", "none"});
  const auto& a = lab->AddHost();
  TmuxPane pane;
  ChildSetup in_a;
  in_a.netns = a.netns;
  in_a.env = {"LC_ALL=C.UTF-8"};
  // This is the result of starting the pane. The program's own status comes from WaitForExitStatus
  // at the end.
  const Finished f = pane.Start({RemotePath(), "--midi", "none", "2001:db8::1"}, in_a);
  ASSERT_EQ(f.exit_code, 0) << f.err;
  // " Connected to [2001:db8::1]:1802  round trip 0.21 ms   ...   no MIDI  in [...] out [...]"
  const std::string state = " Connected to [2001:db8::1]:1802  round trip ";
  // The time is measured and cannot be known beforehand, so its shape is checked: the fixed
  // beginning, one or more digits or dots, " ms ", then the MIDI part further right. With "0.21
  // ms", `digits` ends at 4. `at` never passes the end of the bar, which keeps compare from
  // throwing.
  const auto shows_round_trip = [&](const std::string& bar) {
    if (bar.rfind(state, 0) != 0) return false;
    std::size_t at = state.size(), digits = 0;
    while (at < bar.size() && (std::isdigit(static_cast<unsigned char>(bar[at])) || bar[at] == '.')) ++at, ++digits;
    return digits > 0 && bar.compare(at, 4, " ms ") == 0 && bar.find("no MIDI  in [", at) != std::string::npos;
  };
  EXPECT_TRUE(pane.WaitForScreen([&](const std::vector<std::string>& s) {
    // The bar is the last row of the screen; the check for an empty screen must come first, as
    // back() needs an element.
    return !s.empty() && shows_round_trip(s.back());
  })) << pane.Dump();
  // Ctrl-C typed into the terminal must end the program with status 0, as SIGTERM does elsewhere.
  ASSERT_EQ(pane.Tmux({"send-keys", "-t", "hub", "C-c"}).exit_code, 0);
  std::string status;
  ASSERT_TRUE(pane.WaitForExitStatus(&status)) << pane.Dump();
  EXPECT_EQ(status, "0");
}

// What kotu-remote's input held down at the hub ends there before its
// goodbye: a Note off per held note, the pedal up. A socket of the test's
// own plays the hub, so that what kotu-remote sends is all it hears.
TEST_F(RemoteApp, NotesPlayedInAndStillHeldEndAtTheHubBeforeTheGoodbye) {
  // Opened before the remote starts, so that its first request is not lost.
  Udp hub = lab->HubSocket(1802);
  const auto& a = lab->AddHost();
  auto remote = StartRemote(a, {"--midi", "none", "--stdin", "2001:db8::1"});
  auto request = hub.Receive(10s);
  ASSERT_TRUE(request) << remote->Transcript();
  // The answer a hub gives to a request to join. Without it the remote would keep asking and not
  // reach "Connected".
  hub.SendTo(a.v6, 1802, Control("CONNECTED/HELOHOY"));
  ASSERT_TRUE(remote->WaitForErrLine("status: Connected to [2001:db8::1]:1802")) << remote->Transcript();
  hub.Drain(100ms);  // a request that crossed the answer
  // Three things are left held: note 3C on channel 1, note 40 on channel 2 and the pedal (control
  // 40 hex) on channel 1. Note 43 is released again, so it must not be ended a second time.
  remote->Write("90 3C 64\n91 40 50\nB0 40 7F\n90 43 64\n80 43 00\n");
  std::vector<std::string> heard;
  // Receiving the five messages first proves that the script was read before SIGTERM arrives, and
  // leaves just the clean-up for the second list.
  for (int i = 0; i < 5; ++i) heard.push_back(HexOf(hub.Receive(5s)));
  EXPECT_EQ(heard, (std::vector<std::string>{"90 3C 64", "91 40 50", "B0 40 7F", "90 43 64", "80 43 00"}));
  ASSERT_NO_FATAL_FAILURE(Stop(*remote));
  heard.clear();
  // Datagrams sent before the exit wait in this socket, so they can be read after the program is
  // gone. The order is part of the check: the goodbye comes last, since a hub may ignore what
  // follows it.
  for (const Datagram& d : hub.Drain(500ms)) heard.push_back(ToHex(d.data));
  EXPECT_EQ(heard, (std::vector<std::string>{"80 3C 00", "81 40 00", "B0 40 00", ToHex(Control("DISCONNECT/KoTU"))}));
}

}  // namespace
}  // namespace kotu::testing
