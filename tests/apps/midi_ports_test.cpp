// kotu-hub's local MIDI ports on a real JACK server (jackd with the dummy
// driver, a server name of the test's own): remote MIDI comes out of its
// output port, MIDI played into its input port reaches the remotes. Ports
// are listed and connected with kotu_midi_probe; every run of it has a
// timeout. The same on the ALSA sequencer: tests/apps/alsa_ports_test.cpp.
#include <gmock/gmock.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "tests/apps/hub_fixture.h"
#include "tests/apps/local_midi.h"
#include "tests/apps/temp_dir.h"
#include "tests/apps/tmux_pane.h"

namespace kotu::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

class JackTest : public LocalMidiTest {
 protected:
  void SetUp() override {
    HubAppTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string jackd = FindOnPath("jackd");
    KOTU_REQUIRE_TOOL(!jackd.empty(), "jackd is not installed (Debian: jackd1 or jackd2)");
    const Finished version = RunToEnd({HubPath(), "--version"}, 10s);
    KOTU_REQUIRE_TOOL(version.out.find("JACK") != std::string::npos, "this kotu-hub was built without JACK");

    // A JACK server keeps a registry of servers in shared memory (jackd1 in
    // System V shared memory, jackd2 in /dev/shm), where a killed server
    // stays listed ("too many servers already active"), and its sockets in
    // /dev/shm: each test gets an IPC namespace and a /dev/shm of its own,
    // shared by everything it starts.
    ASSERT_EQ(unshare(CLONE_NEWIPC), 0) << std::strerror(errno);
    char shm[] = "/tmp/kotu-shm-XXXXXX";
    ASSERT_NE(mkdtemp(shm), nullptr);
    shm_dir_ = shm;
    server_ = "kotu-test-" + std::to_string(getpid());
    jackd_path_ = jackd;
    if (StartsServerFirst()) {
      ASSERT_NO_FATAL_FAILURE(StartJackd());
    }
  }

  virtual bool StartsServerFirst() const { return true; }

  // Starts the test's JACK server and waits until a client can list its
  // ports.
  void StartJackd() {
    jackd_ = std::make_unique<Child>(
        std::vector<std::string>{jackd_path_, "-n", server_, "--no-realtime", "-d", "dummy", "-p", "256"}, JackSetup());
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (Probe({"list"}).exit_code != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "jackd did not come up\n" << jackd_->Transcript();
      ASSERT_TRUE(jackd_->Running()) << jackd_->Transcript();
      std::this_thread::sleep_for(100ms);
    }
  }

  void KillJackd() {
    jackd_->Signal(SIGKILL);
    ASSERT_TRUE(jackd_->Wait(10s).has_value());
    jackd_.reset();
  }

  void TearDown() override {
    if (jackd_) {
      jackd_->Signal(SIGTERM);
      jackd_->Wait(10s);
    }
    if (!shm_dir_.empty()) std::system(("rm -rf '" + shm_dir_ + "'").c_str());
  }

  std::vector<std::string> Env() const { return {"JACK_DEFAULT_SERVER=" + server_, "JACK_NO_START_SERVER=1"}; }

  ChildSetup JackSetup() const {
    ChildSetup setup;
    setup.env = Env();
    setup.shm_dir = shm_dir_;
    return setup;
  }

  ChildSetup HubSetup() const {
    ChildSetup setup = Names();
    for (const std::string& e : Env()) setup.env.push_back(e);
    setup.shm_dir = shm_dir_;
    return setup;
  }

  ChildSetup ProbeSetup() const override { return JackSetup(); }

  // kotu-remote on the test's server, started in host `a` with `args` after
  // "--midi jack".
  std::unique_ptr<Child> StartJackRemote(const NetLab::Host& a, const std::vector<std::string>& args) const {
    ChildSetup in_a = JackSetup();
    in_a.netns = a.netns;
    std::vector<std::string> argv = {KOTU_REMOTE_PATH, "--midi", "jack"};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(argv, in_a);
  }

  std::unique_ptr<Child> StartJackHub(const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {"--midi", "jack"};
    args.insert(args.end(), more.begin(), more.end());
    auto hub = StartHub(args, HubSetup());
    EXPECT_TRUE(hub->WaitForErrLine("kotu-hub: MIDI ports \"KoTU Hub\" open on JACK", 10s)) << hub->Transcript();
    return hub;
  }

  // The hub's ports as the server lists them: sources and sinks named
  // "<client>:KoTU Hub".
  std::vector<std::string> HubPorts() const {
    std::vector<std::string> ports;
    for (const std::string& line : Lines(Probe({"list"}).out))
      if (line.size() > 9 && line.compare(line.size() - 9, 9, ":KoTU Hub") == 0) ports.push_back(line);
    return ports;
  }

  static std::string FindOnPath(const std::string& program) {
    const Finished f = RunToEnd({"/bin/sh", "-c", "command -v " + program}, 10s);
    return f.exit_code == 0 && !f.out.empty() ? f.out.substr(0, f.out.find('\n')) : std::string();
  }

  std::string server_;
  std::string jackd_path_;
  std::string shm_dir_;  // the server's /dev/shm
  std::unique_ptr<Child> jackd_;
};

// How many of the hub's standard error lines are `line`.
int CountErrLines(const Child& hub, const std::string& line) {
  int n = 0;
  for (const std::string& l : hub.ErrLines()) n += l == line;
  return n;
}

// Lines of libjack's that kotu-hub passed on.
int JackLines(const Child& hub) {
  int n = 0;
  for (const std::string& l : hub.ErrLines()) n += l.rfind("kotu-hub: JACK: ", 0) == 0;
  return n;
}

// The hub's CPU time so far (user and system), from /proc.
std::chrono::milliseconds CpuTime(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stol(field);  // utime, stime
  return std::chrono::milliseconds(ticks * 1000 / sysconf(_SC_CLK_TCK));
}

const std::string kGone =
    "kotu-hub: the JACK server has gone away: remotes still play to each other, and the MIDI ports \"KoTU Hub\" "
    "open again when it is back";
const std::string kOpen = "kotu-hub: MIDI ports \"KoTU Hub\" open on JACK";
const std::string kRemoteOpen = "kotu-remote: MIDI ports \"KoTU Remote\" open on JACK";
const std::string kRemoteGone =
    "kotu-remote: the JACK server has gone away: kotu-remote stays with its hub, and the MIDI ports \"KoTU Remote\" "
    "open again when it is back";

// The tests in which the JACK server dies under a running kotu-hub. When its
// server dies, libjack's client thread closes its own client, cancelling and
// joining itself; gcc 12's ThreadSanitizer ends a process (status 66) whose
// thread is cancelled inside pthread_join ("finished with ignores enabled"),
// which is no report that a suppression could reach. Under that sanitizer
// these tests are disabled (ctest lists them as such); the plain and the
// AddressSanitizer builds run them.
#if defined(__SANITIZE_THREAD__)
#define KOTU_SERVER_DIES(name) DISABLED_##name
#else
#define KOTU_SERVER_DIES(name) name
#endif

TEST_F(JackTest, RemoteMidiComesOutOfThePortAndMidiPlayedInReachesTheRemotes) {
  auto hub = StartJackHub();
  EXPECT_THAT(HubPorts(), ::testing::ElementsAre("source: KoTU Hub:KoTU Hub", "sink: KoTU Hub-01:KoTU Hub"));
  ASSERT_NO_FATAL_FAILURE(RoundTrip(*hub, "KoTU Hub:KoTU Hub", "KoTU Hub-01:KoTU Hub"));
  ASSERT_NO_FATAL_FAILURE(StopCleanly(*hub, SIGTERM));
  EXPECT_THAT(hub->Err(), Not(HasSubstr("JACK:")));
  EXPECT_THAT(hub->Err(), Not(HasSubstr("MIDI (JACK)")));
  EXPECT_TRUE(HubPorts().empty()) << "the ports outlived kotu-hub";
}

// kotu-remote's ports "KoTU Remote" on the same server: what is played into
// the hub's input comes out of the remote's output, and what is played into
// the remote's input comes out of the hub's output.
TEST_F(JackTest, RemotePortsCarryMidiBothWaysThroughTheHub) {
  auto hub = StartJackHub();
  const auto& a = lab->AddHost();
  ChildSetup in_a = JackSetup();
  in_a.netns = a.netns;
  auto remote = std::make_unique<Child>(
      std::vector<std::string>{KOTU_REMOTE_PATH, "--midi", "jack", "--print", "2001:db8::1"}, in_a);
  ASSERT_TRUE(remote->WaitForErrLine("kotu-remote: MIDI ports \"KoTU Remote\" open on JACK")) << remote->Transcript();
  ASSERT_TRUE(remote->WaitForErrLine("status: Connected to [2001:db8::1]:1802")) << remote->Transcript();
  std::vector<std::string> remote_ports;
  for (const std::string& line : Lines(Probe({"list"}).out))
    if (line.find(":KoTU Remote") != std::string::npos) remote_ports.push_back(line);
  EXPECT_THAT(remote_ports,
              ::testing::ElementsAre("source: KoTU Remote:KoTU Remote", "sink: KoTU Remote-01:KoTU Remote"));

  // Every port is wired, the players' too, before the first note: a client
  // that joins or leaves the JACK graph while a note is on its way through
  // kotu-hub and kotu-remote makes jackd run its clients in a new order, and
  // a listener can then miss (or hear twice) what a port put out in that
  // cycle.
  Child to_hub(ProbeArgv({"player", "KoTU Hub-01:KoTU Hub"}), ProbeSetup());
  Child to_remote(ProbeArgv({"player", "KoTU Remote-01:KoTU Remote"}), ProbeSetup());
  Child at_remote(ProbeArgv({"listen", "KoTU Remote:KoTU Remote"}), ProbeSetup());
  Child at_hub(ProbeArgv({"listen", "KoTU Hub:KoTU Hub"}), ProbeSetup());
  ASSERT_TRUE(to_hub.WaitForOutLine("playing to KoTU Hub-01:KoTU Hub", 10s)) << to_hub.Transcript();
  ASSERT_TRUE(to_remote.WaitForOutLine("playing to KoTU Remote-01:KoTU Remote", 10s)) << to_remote.Transcript();
  ASSERT_TRUE(at_remote.WaitForOutLine("listening to KoTU Remote:KoTU Remote", 10s)) << at_remote.Transcript();
  ASSERT_TRUE(at_hub.WaitForOutLine("listening to KoTU Hub:KoTU Hub", 10s)) << at_hub.Transcript();

  // Played once: the remote prints what the hub sent it, and its output
  // puts that out.
  to_hub.Write("90 3C 64\n");
  ASSERT_TRUE(to_hub.WaitForOutLine("played 90 3C 64", 5s)) << to_hub.Transcript();
  EXPECT_TRUE(remote->WaitForOutLine("90 3C 64", 5s)) << remote->Transcript() << hub->Transcript();
  EXPECT_TRUE(at_remote.WaitForOutLine("90 3C 64", 5s)) << at_remote.Transcript() << remote->Transcript();
  to_remote.Write("B0 07 64\nC1 05\n");
  ASSERT_TRUE(to_remote.WaitForOutLine("played C1 05", 5s)) << to_remote.Transcript();
  EXPECT_TRUE(at_hub.WaitFor(
      [](const std::string& out, const std::string&) {
        return Lines(out) == std::vector<std::string>{"listening to KoTU Hub:KoTU Hub", "B0 07 64", "C1 05"};
      },
      5s))
      << at_hub.Transcript() << hub->Transcript();
  // Each message came out once, and only where it was sent.
  EXPECT_EQ(Lines(at_remote.Out()), (std::vector<std::string>{"listening to KoTU Remote:KoTU Remote", "90 3C 64"}));
  EXPECT_EQ(Lines(remote->Out()), std::vector<std::string>{"90 3C 64"});
  for (Child* player : {&to_hub, &to_remote}) {
    player->CloseStdin();
    EXPECT_TRUE(player->Wait(10s).has_value()) << player->Transcript();
  }

  remote->Signal(SIGTERM);
  const auto status = remote->Wait(10s);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << remote->Transcript();
  EXPECT_TRUE(hub->WaitForOutLine("2001:db8::16/1802 disconnecting.")) << hub->Transcript();
}

TEST_F(JackTest, BothPortsComeUpEveryTime) {
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto hub = StartJackHub();
    EXPECT_THAT(HubPorts(), ::testing::ElementsAre("source: KoTU Hub:KoTU Hub", "sink: KoTU Hub-01:KoTU Hub"))
        << hub->Transcript();
    ASSERT_NO_FATAL_FAILURE(StopCleanly(*hub, SIGTERM));
    EXPECT_TRUE(HubPorts().empty());
    ASSERT_TRUE(jackd_->Running()) << jackd_->Transcript();
  }
}

TEST_F(JackTest, KOTU_SERVER_DIES(ServerRestartedWhileARemoteKeepsSending)) {
  auto hub = StartJackHub();
  Remote a = MakeRemote(), b = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_NO_FATAL_FAILURE(Connect(b));

  ASSERT_NO_FATAL_FAILURE(KillJackd());
  EXPECT_TRUE(hub->WaitForErrLine(kGone, 10s)) << hub->Transcript();
  // Relaying goes on while the server is away, and MIDI for the output port
  // is dropped without a word.
  const auto down_cpu = CpuTime(hub->pid());
  for (int i = 0; i < 30; ++i) {
    char m[9];
    std::snprintf(m, sizeof m, "90 3C %02X", i);
    a.Send(Hex(m));
    EXPECT_EQ(HexOf(b.rx.Receive()), m);
    std::this_thread::sleep_for(100ms);
  }
  // Three seconds of once-a-second attempts cost next to nothing.
  EXPECT_LT(CpuTime(hub->pid()) - down_cpu, 500ms) << "busy while waiting for the server";

  ASSERT_NO_FATAL_FAILURE(StartJackd());
  ASSERT_TRUE(hub->WaitFor(
      [](const std::string&, const std::string& err) {
        std::size_t n = 0, at = 0;
        while ((at = err.find(kOpen + "\n", at)) != std::string::npos) ++n, ++at;
        return n >= 2;
      },
      10s))
      << hub->Transcript();
  EXPECT_THAT(HubPorts(), ::testing::ElementsAre("source: KoTU Hub:KoTU Hub", "sink: KoTU Hub-01:KoTU Hub"));
  // MIDI flows both ways again, without a restart of kotu-hub.
  ASSERT_NO_FATAL_FAILURE(RoundTrip(*hub, "KoTU Hub:KoTU Hub", "KoTU Hub-01:KoTU Hub"));
  ASSERT_NO_FATAL_FAILURE(StopCleanly(*hub, SIGTERM));
  EXPECT_EQ(CountErrLines(*hub, kGone), 1) << hub->Transcript();
  EXPECT_EQ(CountErrLines(*hub, kOpen), 2) << hub->Transcript();
  // libjack's complaints, if any, are bounded.
  EXPECT_LE(JackLines(*hub), 4) << hub->Transcript();
}

TEST_F(JackTest, SecondHubOnTheServerHasPortsOfItsOwnNames) {
  auto first = StartJackHub();
  auto second = std::make_unique<Child>(std::vector<std::string>{HubPath(), "--midi", "jack"}, HubSetup());
  const std::string said =
      "kotu-hub: UDP port 1802 is taken (another kotu-hub runs here?), so this hub is on port 1803: discovery finds "
      "both hubs (a remote that probes only port 1812 finds the other one); its MIDI ports are \"KoTU Hub 1803:KoTU "
      "Hub 1803\" (output) and \"KoTU Hub 1803-01:KoTU Hub 1803\" "
      "(input) on JACK";
  ASSERT_TRUE(second->WaitForErrLine(said)) << second->Transcript();
  ASSERT_TRUE(second->WaitForErrLine("kotu-hub: MIDI ports \"KoTU Hub 1803\" open on JACK")) << second->Transcript();
  std::vector<std::string> ports;
  for (const std::string& line : Lines(Probe({"list"}).out))
    if (line.find("KoTU Hub") != std::string::npos) ports.push_back(line);
  EXPECT_THAT(ports, ::testing::UnorderedElementsAre("source: KoTU Hub:KoTU Hub", "sink: KoTU Hub-01:KoTU Hub",
                                                     "source: KoTU Hub 1803:KoTU Hub 1803",
                                                     "sink: KoTU Hub 1803-01:KoTU Hub 1803"));
  ASSERT_NO_FATAL_FAILURE(StopCleanly(*second, SIGTERM));
  ASSERT_NO_FATAL_FAILURE(StopCleanly(*first, SIGTERM));
}

// The bar on a terminal says whether the JACK server is there.
TEST_F(JackTest, KOTU_SERVER_DIES(BarShowsTheServerGoneAndBack)) {
  KOTU_REQUIRE_TOOL(TmuxPane::Available(), "tmux is not installed");
  TmuxPane pane;
  const Finished f = pane.Start({HubPath(), "--midi", "jack"}, HubSetup());
  ASSERT_EQ(f.exit_code, 0) << f.err;
  const std::string listening = " Listening on port 1802 at 169.254.0.1, 2001:db8::1, fe80::1%br0, studio.local";
  // 99 columns, the last space of which the pane does not show.
  const auto bar_is = [&](const std::string& tag) {
    const std::string bar = listening + std::string(98 - listening.size() - tag.size(), ' ') + tag;
    return pane.WaitForScreen([&](const std::vector<std::string>& s) { return !s.empty() && s.back() == bar; });
  };
  EXPECT_TRUE(bar_is("JACK")) << pane.Dump();
  ASSERT_NO_FATAL_FAILURE(KillJackd());
  EXPECT_TRUE(bar_is("JACK down")) << pane.Dump();
  ASSERT_NO_FATAL_FAILURE(StartJackd());
  EXPECT_TRUE(bar_is("JACK")) << pane.Dump();
  ASSERT_EQ(pane.Tmux({"send-keys", "-t", "hub", "C-c"}).exit_code, 0);
  std::string status;
  ASSERT_TRUE(pane.WaitForExitStatus(&status)) << pane.Dump();
  EXPECT_EQ(status, "0");
}

// kotu-hub started before its JACK server (a service that starts first).
class JackLaterTest : public JackTest {
 protected:
  bool StartsServerFirst() const override { return false; }
};

TEST_F(JackLaterTest, AttachesWhenTheServerAppears) {
  auto hub = StartHub({"--midi", "jack"}, HubSetup());
  const std::string waiting = "kotu-hub: no JACK server is running (server \"" + server_ +
                              "\"; start one, for example with qjackctl or \"jackd -d alsa\"): the MIDI ports open "
                              "when it runs, and remotes play to each other meanwhile";
  EXPECT_TRUE(hub->WaitForErrLine(waiting)) << hub->Transcript();
  Remote a = MakeRemote(), b = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_NO_FATAL_FAILURE(Connect(b));
  a.Send(Hex("90 3C 64"));
  EXPECT_EQ(HexOf(b.rx.Receive()), "90 3C 64");
  const auto cpu = CpuTime(hub->pid());
  std::this_thread::sleep_for(3s);
  EXPECT_LT(CpuTime(hub->pid()) - cpu, 500ms) << "busy while waiting for the server";

  ASSERT_NO_FATAL_FAILURE(StartJackd());
  ASSERT_TRUE(hub->WaitForErrLine(kOpen, 10s)) << hub->Transcript();
  EXPECT_THAT(HubPorts(), ::testing::ElementsAre("source: KoTU Hub:KoTU Hub", "sink: KoTU Hub-01:KoTU Hub"));
  ASSERT_NO_FATAL_FAILURE(RoundTrip(*hub, "KoTU Hub:KoTU Hub", "KoTU Hub-01:KoTU Hub"));
  ASSERT_NO_FATAL_FAILURE(StopCleanly(*hub, SIGTERM));
  EXPECT_EQ(JackLines(*hub), 0) << hub->Transcript();
  EXPECT_EQ(CountErrLines(*hub, kGone), 0) << hub->Transcript();
}

// kotu-remote started before the JACK server: its own words, and its
// ports open once the server runs.
TEST_F(JackLaterTest, RemoteAttachesWhenTheServerAppears) {
  auto hub = StartHub({"--midi", "none"}, HubSetup());
  const auto& a = lab->AddHost();
  auto remote = StartJackRemote(a, {"2001:db8::1"});
  const std::string waiting = "kotu-remote: no JACK server is running (server \"" + server_ +
                              "\"; start one, for example with qjackctl or \"jackd -d alsa\"): the MIDI ports open "
                              "when it runs, and kotu-remote joins its hub meanwhile";
  EXPECT_TRUE(remote->WaitForErrLine(waiting)) << remote->Transcript();
  EXPECT_TRUE(remote->WaitForErrLine("status: Connected to [2001:db8::1]:1802")) << remote->Transcript();
  ASSERT_NO_FATAL_FAILURE(StartJackd());
  EXPECT_TRUE(remote->WaitForErrLine(kRemoteOpen, 10s)) << remote->Transcript();
  remote->Signal(SIGTERM);
  const auto status = remote->Wait(10s);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << remote->Transcript();
}

// kotu-hub's resident memory (VmRSS), in KiB.
long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = -1;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      break;
    }
    status.ignore(1 << 16, '\n');
  }
  return value;
}

// Nobody reads kotu-hub's standard output (a pipe that fills up), while a
// remote plays a steady stream: every note still reaches the other remote
// and the MIDI output port, memory stays flat, and once the output is read
// again one line says how many lines of commentary were dropped.
TEST_F(JackTest, AStalledOutputHoldsUpNoNote) {
  auto hub = StartJackHub();
  Child listener(ProbeArgv({"listen", "KoTU Hub:KoTU Hub"}), ProbeSetup());
  ASSERT_TRUE(listener.WaitForOutLine("listening to KoTU Hub:KoTU Hub", 10s, true)) << listener.Transcript();
  Remote a = MakeRemote(), b = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_NO_FATAL_FAILURE(Connect(b));
  ASSERT_TRUE(hub->WaitForOutLine("Control packet: CONNECT/KoTU")) << hub->Transcript();
  hub->PauseOut(true);
  [[maybe_unused]] const long rss_before = ResidentKiB(hub->pid());

  // 10,000 notes at 4,000 a second: far more commentary (about 600 KB) than
  // a pipe and the hub's queue hold. Under ThreadSanitizer, which slows
  // every thread of the hub, JACK's and the listener's down many times, at
  // 1,000 a second.
  constexpr int kNotes = 10000;
#if defined(__SANITIZE_THREAD__)
  constexpr auto kGap = 1000us;
#else
  constexpr auto kGap = 250us;
#endif
  std::vector<std::string> relayed;
  std::thread receiver([&] {
    while (static_cast<int>(relayed.size()) < kNotes) {
      auto d = b.rx.Receive(5s);
      if (!d) break;
      relayed.push_back(ToHex(d->data));
    }
  });
  std::vector<std::string> sent;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kNotes; ++i) {
    std::this_thread::sleep_until(start + i * kGap);
    char note[16];
    std::snprintf(note, sizeof note, "90 %02X %02X", i % 128, (i / 128) % 128);
    sent.push_back(note);
    a.Send(Hex(note));
  }
  receiver.join();
  EXPECT_EQ(relayed, sent) << "every note reached the other remote, in order";
  EXPECT_TRUE(listener.WaitFor(
      [&](const std::string& out, const std::string&) { return static_cast<int>(Lines(out).size()) >= kNotes + 1; },
      10s));
  std::vector<std::string> played = Lines(listener.Out());
  if (!played.empty()) played.erase(played.begin());  // "listening to ..."
  EXPECT_EQ(played, sent) << "every note came out of the MIDI port, in order";
  [[maybe_unused]] const long rss_after = ResidentKiB(hub->pid());
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // About 20 KiB here; a queue without a bound would hold the 600 KB of
  // commentary (the sanitizers' own bookkeeping grows by megabytes).
  EXPECT_LT(rss_after - rss_before, 512) << "KiB more while the output stalled";
#endif
  EXPECT_TRUE(hub->Running());

  // The reader comes back: the count of what was dropped, once.
  hub->PauseOut(false);
  const std::string tail = " lines of commentary dropped: the output could not keep up";
  ASSERT_TRUE(hub->WaitFor(
      [&](const std::string& out, const std::string&) { return out.find(tail) != std::string::npos; }, 10s))
      << "no dropped-lines line";
  ASSERT_NO_FATAL_FAILURE(StopCleanly(*hub, SIGTERM));
  std::vector<std::string> lines = hub->OutLines();
  long dropped = 0;
  int traffic = 0;
  std::vector<std::string> reports;
  for (const std::string& line : lines) {
    if (line.size() > tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0 &&
        line.rfind("kotu-hub: ", 0) == 0) {
      reports.push_back(line);
      std::string digits;
      for (char c : line.substr(10, line.size() - 10 - tail.size()))
        if (c != ',') digits += c;
      dropped += std::stol(digits);
    }
    traffic += line == "Received 3 bytes." || line.rfind("Note on (channel: 1, note: ", 0) == 0;
  }
  // One line per gap: here the output stalled once, but a writer that got a
  // batch through just before the stall sees two gaps.
  EXPECT_GE(reports.size(), 1u);
  EXPECT_LE(reports.size(), 2u) << ::testing::PrintToString(reports);
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(traffic + dropped, 2 * kNotes) << "every line is either shown or counted";
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Exiting master.");
}

// Notes that a remote leaves held come out of the output port as Note offs,
// with the pedal released: when it says goodbye, on a panic, on the stop.
TEST_F(JackTest, HeldNotesEndWhenTheirRemoteLeavesOnPanicAndWhenTheHubStops) {
  auto hub = StartJackHub({"--stdin"});
  Child listener(ProbeArgv({"listen", "KoTU Hub:KoTU Hub"}), ProbeSetup());
  ASSERT_TRUE(listener.WaitForOutLine("listening to KoTU Hub:KoTU Hub", 10s, true)) << listener.Transcript();
  std::size_t heard = 1;  // lines of the listener already looked at
  // The listener's next `n` messages, waiting at most `timeout` for them.
  auto next = [&](std::size_t n, std::chrono::milliseconds timeout) {
    listener.WaitFor([&](const std::string& out, const std::string&) { return Lines(out).size() >= heard + n; },
                     timeout);
    const std::vector<std::string> lines = Lines(listener.Out());
    std::vector<std::string> got(lines.begin() + static_cast<long>(std::min(heard, lines.size())), lines.end());
    heard = lines.size();
    return got;
  };

  Remote a = MakeRemote(), b = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_NO_FATAL_FAILURE(Connect(b));

  a.Send(Hex("90 3C 64"));
  a.Send(Hex("B0 40 7F"));
  EXPECT_EQ(next(2, 5s), (std::vector<std::string>{"90 3C 64", "B0 40 7F"}));
  b.rx.Drain(200ms);
  const auto goodbye = std::chrono::steady_clock::now();
  a.Send(Control("DISCONNECT/KoTU"));
  EXPECT_EQ(next(2, 1s), (std::vector<std::string>{"80 3C 00", "B0 40 00"}));
  EXPECT_LT(std::chrono::steady_clock::now() - goodbye, 1s) << "the Note off came too late";
  std::vector<std::string> at_b;
  for (const Datagram& d : b.rx.Drain(300ms)) at_b.push_back(ToHex(d.data));
  EXPECT_EQ(at_b, (std::vector<std::string>{"80 3C 00", "B0 40 00"}));

  // Panic: B's note, then All Notes Off and the pedal on each channel.
  b.Send(Hex("91 30 50"));
  EXPECT_EQ(next(1, 5s), std::vector<std::string>{"91 30 50"});
  hub->Write("panic\n");
  const std::vector<std::string> panic = PanicMessages({"81 30 00"});
  EXPECT_EQ(next(panic.size(), 5s), panic);

  // The stop: B's new note ends before the goodbye, at the output port; B
  // itself never hears back the release of its own note.
  b.Send(Hex("9F 7F 01"));
  EXPECT_EQ(next(1, 5s), std::vector<std::string>{"9F 7F 01"});
  b.rx.Drain(200ms);
  ASSERT_NO_FATAL_FAILURE(StopCleanly(*hub, SIGTERM));
  EXPECT_EQ(next(1, 5s), std::vector<std::string>{"8F 7F 00"});
  EXPECT_EQ(HexOf(b.rx.Receive(1s)), ToHex(Control("DISCONNECT/KoTU")));
  listener.CloseStdin();
}

// Every message of a datagram, whole (see EveryMessageOfADatagram).
TEST_F(JackTest, EveryMessageOfADatagramComesOutAndAChordEndsWhole) {
  auto hub = StartJackHub();
  ASSERT_NO_FATAL_FAILURE(EveryMessageOfADatagram(*hub, "KoTU Hub:KoTU Hub"));
}

// A remote whose app has gone (its socket closed) while it holds a note:
// the note ends at the output port within 2 s of the hub's next datagram to
// it, which the system answers with a port unreachable.
TEST_F(JackTest, AnUnreachableRemotesNoteEndsAtTheOutput) {
  auto hub = StartJackHub({"--stdin"});
  Child listener(ProbeArgv({"listen", "KoTU Hub:KoTU Hub"}), ProbeSetup());
  ASSERT_TRUE(listener.WaitForOutLine("listening to KoTU Hub:KoTU Hub", 10s, true)) << listener.Transcript();
  Remote a = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  a.Send(Hex("90 3C 64"));
  ASSERT_TRUE(listener.WaitForOutLine("90 3C 64", 5s)) << listener.Transcript();
  a.rx = Udp();  // nobody receives at A's port 1802 any more
  const auto sent = std::chrono::steady_clock::now();
  hub->Write("B0 07 64\n");  // the hub's own MIDI goes to A
  EXPECT_TRUE(listener.WaitForOutLine("80 3C 00", 5s)) << listener.Transcript() << hub->Transcript();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s) << "the Note off came too late";
  EXPECT_TRUE(hub->WaitForErrLine("kotu-hub: 2001:db8::16 is unreachable ", 5s, true)) << hub->Transcript();
  ASSERT_NO_FATAL_FAILURE(StopCleanly(*hub, SIGTERM));
  listener.CloseStdin();
}

// Existing ports, as a device or another program has them: --list-ports
// shows them, --midi-in and --midi-out connect the hub's ports to the ones
// they name (by number or by part of the name, in any case), an unknown
// name is one line naming those there are.
TEST_F(JackTest, ListsExistingPortsAndConnectsToTheNamedOnes) {
  Child device(ProbeArgv({"device"}), ProbeSetup());
  ASSERT_TRUE(device.WaitForOutLine("ready", 10s)) << device.Transcript();

  const Finished list = RunToEnd({HubPath(), "--midi", "jack", "--list-ports"}, 10s, HubSetup());
  EXPECT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(list.out,
            "MIDI input ports on JACK:\n  0  kotu-device-01:device out\nMIDI output ports on JACK:\n  0  "
            "kotu-device:device in\n")
      << "the device's two clients, named as JACK names them";

  struct UnknownCase {
    std::vector<std::string> args;
    std::string line;
  } unknown[] = {
      {{"--midi-in", "keyboard"},
       "kotu-hub: no MIDI input port matches \"keyboard\"; the input ports are: 0 \"kotu-device-01:device out\""},
      {{"--midi-out", "1"},
       "kotu-hub: no MIDI output port matches \"1\"; the output ports are: 0 \"kotu-device:device in\""},
  };
  for (const UnknownCase& c : unknown) {
    std::vector<std::string> argv = {HubPath(), "--midi", "jack"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Finished f = RunToEnd(argv, 10s, HubSetup());
    EXPECT_EQ(f.exit_code, 2) << c.line;
    EXPECT_EQ(f.err, c.line + "\n");
    EXPECT_THAT(f.out, Not(HasSubstr("Starting server thread")));
  }

  auto hub = StartHub({"--midi", "jack", "--midi-in", "DEVICE OUT", "--midi-out", "0"}, HubSetup());
  ASSERT_TRUE(
      hub->WaitForErrLine("kotu-hub: MIDI ports \"KoTU Hub\" open on JACK, input from \"kotu-device-01:device "
                          "out\", output to \"kotu-device:device in\"",
                          10s))
      << hub->Transcript();
  Remote a = MakeRemote(), b = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_NO_FATAL_FAILURE(Connect(b));
  a.Send(Hex("90 3C 64"));
  EXPECT_EQ(HexOf(b.rx.Receive()), "90 3C 64");
  EXPECT_TRUE(device.WaitForOutLine("90 3C 64", 5s)) << device.Transcript();
  device.Write("B0 07 64\n");
  for (Remote* r : {&a, &b}) EXPECT_EQ(HexOf(r->rx.Receive()), "B0 07 64");
  ASSERT_NO_FATAL_FAILURE(StopCleanly(*hub, SIGTERM));
  device.CloseStdin();
  EXPECT_TRUE(device.Wait(10s).has_value());
}

// The MIDI system and the ports chosen in the user's configuration file are
// those the hub opens and connects, as with the options; the command line's
// choice wins over the file's.
TEST_F(JackTest, MidiSystemAndPortsChosenInTheConfigurationFile) {
  Child device(ProbeArgv({"device"}), ProbeSetup());
  ASSERT_TRUE(device.WaitForOutLine("ready", 10s)) << device.Transcript();
  TempDir config;
  config.Write("kotu/kotu-hub.conf", "# the studio\nmidi = jack\nmidi-in = DEVICE OUT\nmidi-out = 0\n");
  ChildSetup setup = HubSetup();
  setup.env.push_back("XDG_CONFIG_HOME=" + config.Path());

  auto hub = StartHub({}, setup);
  ASSERT_TRUE(
      hub->WaitForErrLine("kotu-hub: MIDI ports \"KoTU Hub\" open on JACK, input from \"kotu-device-01:device "
                          "out\", output to \"kotu-device:device in\"",
                          10s))
      << hub->Transcript();
  Remote a = MakeRemote(), b = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_NO_FATAL_FAILURE(Connect(b));
  a.Send(Hex("90 3C 64"));
  EXPECT_EQ(HexOf(b.rx.Receive()), "90 3C 64");
  EXPECT_TRUE(device.WaitForOutLine("90 3C 64", 5s)) << device.Transcript();
  device.Write("B0 07 64\n");
  for (Remote* r : {&a, &b}) EXPECT_EQ(HexOf(r->rx.Receive()), "B0 07 64");
  ASSERT_NO_FATAL_FAILURE(StopCleanly(*hub, SIGTERM));

  // The command line's --midi-in replaces the file's (which names a port
  // that is there): no port matches it.
  Finished f = RunToEnd({HubPath(), "--midi-in", "keyboard"}, 10s, setup);
  EXPECT_EQ(f.exit_code, 2) << f.err;
  EXPECT_EQ(
      f.err,
      "kotu-hub: no MIDI input port matches \"keyboard\"; the input ports are: 0 \"kotu-device-01:device out\"\n");
  // --list-ports (which a file may not ask for) lists the file's system.
  f = RunToEnd({HubPath(), "--list-ports"}, 10s, setup);
  EXPECT_EQ(f.exit_code, 0) << f.err;
  EXPECT_THAT(f.out, HasSubstr("MIDI output ports on JACK:\n  0  kotu-device:device in\n"));
  device.CloseStdin();
  EXPECT_TRUE(device.Wait(10s).has_value());
}

// The ports that --midi-in and --midi-out name are the ones connected, also
// where the hub's own ports come first in the server's lists (they take the
// places of a client that has gone): its input is never connected to its own
// output. Each message goes where it is sent, once.
TEST_F(JackTest, NamedPortsAreConnectedWhereverTheHubsOwnPortsAreListed) {
  auto gone = std::make_unique<Child>(ProbeArgv({"device"}), ProbeSetup());
  ASSERT_TRUE(gone->WaitForOutLine("ready", 10s)) << gone->Transcript();
  Child device(ProbeArgv({"device"}), ProbeSetup());
  ASSERT_TRUE(device.WaitForOutLine("ready", 10s)) << device.Transcript();
  gone->CloseStdin();
  ASSERT_TRUE(gone->Wait(10s).has_value());
  gone.reset();
  std::string device_out, device_in;
  for (const std::string& line : Lines(Probe({"list"}).out)) {
    if (line.rfind("source: ", 0) == 0 && line.find(":device out") != std::string::npos) device_out = line.substr(8);
    if (line.rfind("sink: ", 0) == 0 && line.find(":device in") != std::string::npos) device_in = line.substr(6);
  }
  ASSERT_FALSE(device_out.empty() || device_in.empty()) << Probe({"list"}).out;

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto hub = StartHub({"--midi", "jack", "--midi-in", "device out", "--midi-out", "device in"}, HubSetup());
    ASSERT_TRUE(hub->WaitForErrLine("kotu-hub: MIDI ports \"KoTU Hub\" open on JACK, input from \"" + device_out +
                                    "\", output to \"" + device_in + "\""))
        << hub->Transcript();
    Remote a = MakeRemote(), b = MakeRemote();
    ASSERT_NO_FATAL_FAILURE(Connect(a));
    ASSERT_NO_FATAL_FAILURE(Connect(b));
    // The keyboard reaches both remotes, and nothing comes back to them.
    device.Write("90 3C 64\n");
    for (Remote* r : {&a, &b}) {
      std::vector<std::string> got;
      for (const Datagram& d : r->rx.Drain(500ms)) got.push_back(ToHex(d.data));
      EXPECT_EQ(got, std::vector<std::string>{"90 3C 64"});
    }
    // A remote's note reaches the device, once.
    a.Send(Hex("91 40 50"));
    EXPECT_EQ(HexOf(b.rx.Receive()), "91 40 50");
    EXPECT_TRUE(b.rx.Drain(300ms).empty());
    EXPECT_TRUE(device.WaitForOutLine("91 40 50", 5s)) << device.Transcript();
    ASSERT_NO_FATAL_FAILURE(StopCleanly(*hub, SIGTERM));
    int heard = 0;
    for (const std::string& l : device.OutLines()) heard += l == "91 40 50";
    EXPECT_EQ(heard, round + 1) << device.Transcript();
  }
  device.CloseStdin();
  EXPECT_TRUE(device.Wait(10s).has_value());
}

// After a restart of the JACK server the hub's own ports come back at once,
// though the ports that --midi-in and --midi-out name are not there yet
// (each said once); they are connected when they appear.
TEST_F(JackTest, KOTU_SERVER_DIES(NamedPortsAreConnectedWhenTheyAppearAfterARestart)) {
  auto device = std::make_unique<Child>(ProbeArgv({"device"}), ProbeSetup());
  ASSERT_TRUE(device->WaitForOutLine("ready", 10s)) << device->Transcript();
  auto hub = StartHub({"--midi", "jack", "--midi-in", "device out", "--midi-out", "device in"}, HubSetup());
  const std::string open =
      "kotu-hub: MIDI ports \"KoTU Hub\" open on JACK, input from \"kotu-device-01:device out\", output to "
      "\"kotu-device:device in\"";
  ASSERT_TRUE(hub->WaitForErrLine(open)) << hub->Transcript();

  ASSERT_NO_FATAL_FAILURE(KillJackd());
  device.reset();
  ASSERT_TRUE(hub->WaitForErrLine(kGone)) << hub->Transcript();
  ASSERT_NO_FATAL_FAILURE(StartJackd());
  // The server is back, the device not yet: the hub's ports are there.
  EXPECT_TRUE(hub->WaitForErrLine(kOpen, 10s)) << hub->Transcript();
  EXPECT_TRUE(hub->WaitForErrLine(
      "kotu-hub: no MIDI output port matches \"device in\"; there are no output ports; connected when it appears"))
      << hub->Transcript();
  EXPECT_TRUE(hub->WaitForErrLine(
      "kotu-hub: no MIDI input port matches \"device out\"; there are no input ports; connected when it appears"))
      << hub->Transcript();
  EXPECT_THAT(HubPorts(), ::testing::ElementsAre("source: KoTU Hub:KoTU Hub", "sink: KoTU Hub-01:KoTU Hub"));
  const Finished list = RunToEnd({HubPath(), "--midi", "jack", "--list-ports"}, 10s, HubSetup());
  EXPECT_EQ(
      list.out,
      "MIDI input ports on JACK:\n  0  KoTU Hub:KoTU Hub\nMIDI output ports on JACK:\n  0  KoTU Hub-01:KoTU Hub\n");
  std::this_thread::sleep_for(1500ms);  // a few tries in vain

  device = std::make_unique<Child>(ProbeArgv({"device"}), ProbeSetup());
  ASSERT_TRUE(device->WaitForOutLine("ready", 10s)) << device->Transcript();
  ASSERT_TRUE(hub->WaitFor(
      [&](const std::string&, const std::string& err) {
        std::size_t n = 0, at = 0;
        while ((at = err.find(open + "\n", at)) != std::string::npos) ++n, ++at;
        return n >= 2;
      },
      10s))
      << hub->Transcript();
  Remote a = MakeRemote(), b = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_NO_FATAL_FAILURE(Connect(b));
  a.Send(Hex("90 3C 64"));
  EXPECT_TRUE(device->WaitForOutLine("90 3C 64", 5s)) << device->Transcript();
  device->Write("B0 07 64\n");
  for (Remote* r : {&a, &b}) {
    std::vector<std::string> got;
    for (const Datagram& d : r->rx.Drain(500ms)) got.push_back(ToHex(d.data));
    EXPECT_EQ(got, (r == &a ? std::vector<std::string>{"B0 07 64"} : std::vector<std::string>{"90 3C 64", "B0 07 64"}));
  }
  ASSERT_NO_FATAL_FAILURE(StopCleanly(*hub, SIGTERM));
  int said = 0;
  for (const std::string& l : hub->ErrLines()) said += l.rfind("kotu-hub: no MIDI ", 0) == 0;
  EXPECT_EQ(said, 2) << hub->Transcript();
  device->CloseStdin();
  EXPECT_TRUE(device->Wait(10s).has_value());
}

// The JACK server goes away under kotu-remote and comes back: it says so in
// its own words, stays joined to its hub meanwhile, and its ports come back
// with their names and carry MIDI both ways again.
TEST_F(JackTest, KOTU_SERVER_DIES(RemoteFollowsTheServerAwayAndBack)) {
  auto hub = StartHub({"--midi", "none"}, HubSetup());
  Remote raw = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(raw));
  const auto& a = lab->AddHost();
  auto remote = StartJackRemote(a, {"--print", "2001:db8::1"});
  ASSERT_TRUE(remote->WaitForErrLine(kRemoteOpen)) << remote->Transcript();
  ASSERT_TRUE(remote->WaitForErrLine("status: Connected to [2001:db8::1]:1802")) << remote->Transcript();

  ASSERT_NO_FATAL_FAILURE(KillJackd());
  EXPECT_TRUE(remote->WaitForErrLine(kRemoteGone, 10s)) << remote->Transcript();
  raw.Send(Hex("90 3C 64"));
  EXPECT_TRUE(remote->WaitForOutLine("90 3C 64", 5s)) << "still joined\n" << remote->Transcript();

  ASSERT_NO_FATAL_FAILURE(StartJackd());
  ASSERT_TRUE(remote->WaitFor(
      [](const std::string&, const std::string& err) {
        const auto first = err.find(kRemoteOpen + "\n");
        return first != std::string::npos && err.find(kRemoteOpen + "\n", first + 1) != std::string::npos;
      },
      10s))
      << remote->Transcript();
  std::vector<std::string> ports;
  for (const std::string& line : Lines(Probe({"list"}).out))
    if (line.find(":KoTU Remote") != std::string::npos) ports.push_back(line);
  EXPECT_THAT(ports, ::testing::ElementsAre("source: KoTU Remote:KoTU Remote", "sink: KoTU Remote-01:KoTU Remote"));

  Child player(ProbeArgv({"player", "KoTU Remote-01:KoTU Remote"}), ProbeSetup());
  Child listener(ProbeArgv({"listen", "KoTU Remote:KoTU Remote"}), ProbeSetup());
  ASSERT_TRUE(player.WaitForOutLine("playing to KoTU Remote-01:KoTU Remote", 10s)) << player.Transcript();
  ASSERT_TRUE(listener.WaitForOutLine("listening to KoTU Remote:KoTU Remote", 10s)) << listener.Transcript();
  raw.Send(Hex("90 3E 64"));
  EXPECT_TRUE(listener.WaitForOutLine("90 3E 64", 5s)) << listener.Transcript() << remote->Transcript();
  player.Write("B0 07 64\n");
  EXPECT_EQ(HexOf(raw.rx.Receive(5s)), "B0 07 64") << remote->Transcript();
  player.CloseStdin();
  EXPECT_TRUE(player.Wait(10s).has_value());

  remote->Signal(SIGTERM);
  const auto status = remote->Wait(10s);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << remote->Transcript();
  EXPECT_EQ(CountErrLines(*remote, kRemoteGone), 1) << remote->Transcript();
  for (const std::string& line : remote->ErrLines())
    EXPECT_NE(line.rfind("kotu-hub", 0), 0u) << "another program's words: " << line;
}

// What the hub's MIDI holds down at kotu-remote's output ends when the hub
// goes and when kotu-remote stops (LocalMidiTest::RemoteReleasesWhatTheHubHeld).
TEST_F(JackTest, RemoteReleasesWhatTheHubHeldAtItsGoodbyeAndAtItsStop) {
  RemoteReleasesWhatTheHubHeld(
      [this](const NetLab::Host& a, const std::vector<std::string>& args) { return StartJackRemote(a, args); },
      kRemoteOpen, "KoTU Remote:KoTU Remote");
}

// kotu-remote's --list-ports, --midi-in and --midi-out, as kotu-hub's: the
// ports listed, a name that matches none said in its own words (exit 2),
// and the named ports connected and carrying MIDI both ways.
TEST_F(JackTest, RemoteListsPortsAndConnectsToTheNamedOnes) {
  Child device(ProbeArgv({"device"}), ProbeSetup());
  ASSERT_TRUE(device.WaitForOutLine("ready", 10s)) << device.Transcript();
  const auto& a = lab->AddHost();
  const auto run = [&](const std::vector<std::string>& args) {
    ChildSetup in_a = JackSetup();
    in_a.netns = a.netns;
    std::vector<std::string> argv = {KOTU_REMOTE_PATH, "--midi", "jack"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunToEnd(argv, 10s, in_a);
  };
  const Finished list = run({"--list-ports"});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(list.out,
            "MIDI input ports on JACK:\n  0  kotu-device-01:device out\nMIDI output ports on JACK:\n  0  "
            "kotu-device:device in\n");
  struct UnknownCase {
    std::vector<std::string> args;
    std::string line;
  } unknown[] = {
      {{"--midi-in", "keyboard", "2001:db8::1"},
       "kotu-remote: no MIDI input port matches \"keyboard\"; the input ports are: 0 \"kotu-device-01:device out\""},
      {{"--midi-out", "1", "2001:db8::1"},
       "kotu-remote: no MIDI output port matches \"1\"; the output ports are: 0 \"kotu-device:device in\""},
  };
  for (const UnknownCase& c : unknown) {
    const Finished f = run(c.args);
    EXPECT_EQ(f.exit_code, 2) << c.line;
    EXPECT_EQ(f.err, c.line + "\n");
  }

  auto hub = StartHub({"--midi", "none"}, HubSetup());
  Remote raw = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(raw));
  auto remote = StartJackRemote(a, {"--midi-in", "DEVICE OUT", "--midi-out", "0", "2001:db8::1"});
  ASSERT_TRUE(remote->WaitForErrLine(
      "kotu-remote: MIDI ports \"KoTU Remote\" open on JACK, input from \"kotu-device-01:device out\", output to "
      "\"kotu-device:device in\""))
      << remote->Transcript();
  ASSERT_TRUE(remote->WaitForErrLine("status: Connected to [2001:db8::1]:1802")) << remote->Transcript();
  raw.Send(Hex("90 3C 64"));
  EXPECT_TRUE(device.WaitForOutLine("90 3C 64", 5s)) << device.Transcript() << remote->Transcript();
  device.Write("B0 07 64\n");
  EXPECT_EQ(HexOf(raw.rx.Receive(5s)), "B0 07 64") << remote->Transcript();
  remote->Signal(SIGTERM);
  const auto status = remote->Wait(10s);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << remote->Transcript();
  EXPECT_TRUE(device.WaitForOutLine("80 3C 00", 5s)) << "the held note released at the stop\n" << device.Transcript();
  device.CloseStdin();
  EXPECT_TRUE(device.Wait(10s).has_value());
}

}  // namespace
}  // namespace kotu::testing
