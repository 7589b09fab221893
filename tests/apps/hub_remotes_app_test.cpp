// kotu-hub and its remotes end to end: who may connect (--allow,
// --max-remotes), joins and leaves as lines, and the notes that remotes hold
// ended when they leave, on a panic and when the hub stops.
#include <gmock/gmock.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "tests/apps/forged_requests.h"
#include "tests/apps/hub_fixture.h"

namespace kotu::testing {
namespace {

using namespace std::chrono_literals;

using HubRemotes = HubAppTest;

std::vector<std::string> Received(const Remote& r, std::chrono::milliseconds quiet = 300ms) {
  std::vector<std::string> got;
  for (const Datagram& d : r.rx.Drain(quiet)) got.push_back(ToHex(d.data));
  return got;
}

std::vector<std::string> Refusals(const Child& hub) {
  std::vector<std::string> lines;
  for (const std::string& l : hub.OutLines())
    if (l.rfind("Refused remote ", 0) == 0) lines.push_back(l);
  return lines;
}

// The hosts are 2001:db8::N and 169.254.0.N, N = 16 (A), 17 (B), 18 (C),
// 19 (D) in decimal for IPv4 and in hex digits for IPv6.
TEST_F(HubRemotes, AllowAndMaxRemotesRefuseExactlyWhatTheyShouldAndSaySo) {
  auto hub =
      StartHub({"--midi", "none", "--allow", "2001:db8::16/127", "--allow=169.254.0.18/32", "--max-remotes", "2"});
  Remote a = MakeRemote(), b = MakeRemote(), c = MakeRemote(), d = MakeRemote();
  const std::string pa = std::to_string(a.tx_port), pb = std::to_string(b.tx_port), pc = std::to_string(c.tx_port),
                    pd = std::to_string(d.tx_port);

  struct Step {
    Remote* remote;
    const char* hub_address;
    bool admitted;
  } steps[] = {
      {&a, NetLab::kHubV6, true},   // 2001:db8::16 is in 2001:db8::16/127
      {&c, NetLab::kHubV6, false},  // 2001:db8::18 is not
      {&c, NetLab::kHubV4, true},   // ::ffff:169.254.0.18 matches 169.254.0.18/32
      {&b, NetLab::kHubV6, false},  // 2001:db8::17 is allowed, but two are connected
      {&a, NetLab::kHubV6, true},   // a reconnect is always admitted
      {&d, NetLab::kHubV4, false},  // 169.254.0.19 is in no network
      {&b, NetLab::kHubV4, false},  // 169.254.0.17 neither, though 2001:db8::17 is
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.remote->host->v6 + " via " + s.hub_address);
    s.remote->Send(Control("CONNECT/KoTU"), s.hub_address);
    const auto reply = s.remote->rx.Receive(s.admitted ? 5s : 500ms);
    EXPECT_EQ(HexOf(reply), s.admitted ? ToHex(Control("CONNECTED/HELOHOY")) : "<nothing>");
  }
  // A leaves: now B's IPv6 address gets in.
  a.Send(Control("DISCONNECT/KoTU"));
  ASSERT_TRUE(hub->WaitForErrLine("left: 2001:db8::16")) << hub->Transcript();
  b.Send(Control("CONNECT/KoTU"));
  EXPECT_EQ(HexOf(b.rx.Receive()), ToHex(Control("CONNECTED/HELOHOY")));
  ASSERT_TRUE(hub->WaitForErrLine("joined: 2001:db8::17")) << hub->Transcript();

  // Refused remotes are strangers: their MIDI goes nowhere.
  d.Send(Hex("90 3C 64"), NetLab::kHubV4);
  EXPECT_TRUE(b.rx.Drain(300ms).empty());

  EXPECT_EQ(Refusals(*hub), (std::vector<std::string>{
                                "Refused remote 2001:db8::18/" + pc + ": not in --allow",
                                "Refused remote 2001:db8::17/" + pb + ": already 2 remotes (--max-remotes 2)",
                                "Refused remote ::ffff:169.254.0.19/" + pd + ": not in --allow",
                                "Refused remote ::ffff:169.254.0.17/" + pb + ": not in --allow",
                            }));
  EXPECT_THAT(hub->OutLines(), ::testing::Contains("Existing remote 2001:db8::16/" + pa + " reconnecting."));
  ASSERT_NO_FATAL_FAILURE(StopCleanly(*hub, SIGTERM));
  // Joins and leaves, each a line beside the status lines.
  std::vector<std::string> joins;
  for (const std::string& l : hub->ErrLines())
    if (l.rfind("joined: ", 0) == 0 || l.rfind("left: ", 0) == 0) joins.push_back(l);
  EXPECT_EQ(joins, (std::vector<std::string>{"joined: 2001:db8::16", "joined: 169.254.0.18", "left: 2001:db8::16",
                                             "joined: 2001:db8::17"}));
}

// How many of `hub`'s standard output lines start with `start`.
int OutLinesStarting(const Child& hub, const std::string& start) {
  int n = 0;
  for (const std::string& l : hub.OutLines()) n += l.rfind(start, 0) == 0;
  return n;
}

// Without --max-remotes kotu-hub admits 256 remotes at once: the 257th is
// refused, and the hub says once that it is full; when one leaves, the next
// gets in. --max-remotes 0 admits them all.
TEST_F(HubRemotes, AtMost256RemotesAtOnceUnlessToldOtherwise) {
  const NetLab::Host& host = lab->AddHost();
  std::string add = "for i in $(seq 1 257); do ip addr add 169.254.$((10 + i / 256)).$((i % 256)) dev eth0; done";
  lab->RunIn(host, add);
  // A host looks the hub up from one of its addresses, and the hub's system
  // learns that one's link-layer address: it is told the others' here, as
  // it would learn them from 257 hosts (without them the hub would refuse
  // these requests as forged).
  lab->Run("for i in $(seq 1 257); do ip neigh replace 169.254.$((10 + i / 256)).$((i % 256)) lladdr " +
           HostMac(*lab, host) + " dev br0 nud stale; done");
  // Each remote sends from a socket of its own and listens at 1802, where
  // the hub replies.
  std::vector<Udp> remotes, replies;
  std::vector<std::string> addresses;
  for (int i = 1; i <= 257; ++i) {
    addresses.push_back("169.254." + std::to_string(10 + i / 256) + "." + std::to_string(i % 256));
    remotes.push_back(lab->Socket(host, 0, addresses.back()));
    replies.push_back(lab->Socket(host, 1802, addresses.back()));
  }
  const std::string full =
      "kotu-hub: 256 remotes are connected, as many as this hub admits (--max-remotes 256; 0 for no limit): new "
      "remotes are refused until one leaves";
  for (const bool unlimited : {false, true}) {
    SCOPED_TRACE(unlimited ? "--max-remotes 0" : "no option");
    std::vector<std::string> args = {"--midi", "none"};
    if (unlimited) args.insert(args.end(), {"--max-remotes", "0"});
    auto hub = StartHub(args);
    // `n` more requests seen since the start.
    int requests = 0;
    const auto requested = [&](int n) {
      requests += n;
      return hub->WaitFor(
          [&](const std::string& out, const std::string&) {
            int seen = 0;
            for (std::size_t at = 0; (at = out.find("Control packet: CONNECT/KoTU\n", at)) != std::string::npos; ++at)
              ++seen;
            return seen >= requests;
          },
          20s);
    };
    // Paced, so that no request is lost in the hub's socket buffer.
    for (const Udp& r : remotes) {
      r.SendTo(NetLab::kHubV4, 1802, Control("CONNECT/KoTU"));
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(requested(257)) << hub->Transcript();
    const std::string last = "::ffff:" + addresses.back() + "/" + std::to_string(remotes.back().LocalPort());
    const std::string refused = "Refused remote " + last + ": already 256 remotes (--max-remotes 256)";
    // The last request's own line comes after its "Control packet" line.
    ASSERT_TRUE(hub->WaitForOutLine(unlimited ? "New remote: " + last + " !" : refused)) << hub->Transcript();
    EXPECT_EQ(OutLinesStarting(*hub, "New remote: "), unlimited ? 257 : 256);
    if (!unlimited) {
      EXPECT_THAT(Refusals(*hub), ::testing::ElementsAre(refused));
      // Asked again: refused again, not said again.
      remotes.back().SendTo(NetLab::kHubV4, 1802, Control("CONNECT/KoTU"));
      ASSERT_TRUE(requested(1)) << hub->Transcript();
      EXPECT_TRUE(hub->WaitFor(
          [&](const std::string& out, const std::string&) {
            std::size_t n = 0;
            for (std::size_t at = 0; (at = out.find("\nRefused remote ", at)) != std::string::npos; ++at) ++n;
            return n == 2;
          },
          10s))
          << hub->Transcript();
      EXPECT_EQ(Refusals(*hub).size(), 2u);
      // One leaves: the last one gets in.
      remotes.front().SendTo(NetLab::kHubV4, 1802, Control("DISCONNECT/KoTU"));
      ASSERT_TRUE(hub->WaitForErrLine("left: " + addresses.front())) << hub->Transcript();
      remotes.back().SendTo(NetLab::kHubV4, 1802, Control("CONNECT/KoTU"));
      EXPECT_TRUE(hub->WaitForOutLine("New remote: " + last + " !")) << hub->Transcript();
    } else {
      EXPECT_TRUE(Refusals(*hub).empty());
    }
    ASSERT_NO_FATAL_FAILURE(StopCleanly(*hub, SIGTERM));
    int said = 0;
    for (const std::string& l : hub->ErrLines()) said += l == full;
    EXPECT_EQ(said, unlimited ? 0 : 1) << hub->Transcript();
  }
}

TEST_F(HubRemotes, AFloodOfRefusedRequestsGetsAFewLines) {
  auto hub = StartHub({"--midi", "none", "--allow", "192.0.2.0/24"});
  Remote a = MakeRemote();
  for (int i = 0; i < 50; ++i) a.Send(Control("CONNECT/KoTU"));
  ASSERT_TRUE(hub->WaitFor(
      [](const std::string& out, const std::string&) {
        std::size_t n = 0, at = 0;
        while ((at = out.find("Control packet: CONNECT/KoTU\n", at)) != std::string::npos) ++n, ++at;
        return n == 50;
      },
      10s))
      << hub->Transcript();
  const std::size_t shown = Refusals(*hub).size();
  EXPECT_GE(shown, 5u);
  EXPECT_LE(shown, 15u);
  EXPECT_TRUE(a.rx.Drain(200ms).empty());
  ASSERT_NO_FATAL_FAILURE(StopCleanly(*hub, SIGTERM));
}

// How many of the lines are exactly `line`.
int Count(const std::vector<std::string>& lines, const std::string& line) {
  int n = 0;
  for (const std::string& l : lines) n += l == line;
  return n;
}

// --ask: a new remote gets no reply (so it keeps asking) until the musician
// admits it, here with "admit ADDRESS" on --stdin; it is said once that it
// wants to join, however often it asks, and what was admitted stays
// admitted until the hub stops.
TEST_F(HubRemotes, AskAdmitsOnlyWhatTheMusicianAdmits) {
  auto hub = StartHub({"--midi", "none", "--stdin", "--ask"});
  Remote a = MakeRemote(), b = MakeRemote(), c = MakeRemote();
  const std::string wants_a =
      "kotu-hub: 2001:db8::16 wants to join (--ask): to admit it, write the line \"admit 2001:db8::16\" on standard "
      "input";
  // A asks as a remote does, once a second or so; B asks too.
  for (int i = 0; i < 3; ++i) {
    a.Send(Control("CONNECT/KoTU"));
    b.Send(Control("CONNECT/KoTU"));
    EXPECT_EQ(HexOf(a.rx.Receive(400ms)), "<nothing>") << i;
  }
  ASSERT_TRUE(hub->WaitForErrLine(wants_a)) << hub->Transcript();
  ASSERT_TRUE(hub->WaitForErrLine("kotu-hub: 2001:db8::17 wants to join (--ask): ", 10s, true)) << hub->Transcript();
  // Waiting remotes are strangers: what they send goes nowhere.
  a.Send(Hex("90 3C 64"));
  EXPECT_TRUE(b.rx.Drain(200ms).empty());

  hub->Write("admit 2001:db8::16  # the phone\n");
  ASSERT_TRUE(hub->WaitForErrLine("kotu-hub: admitted 2001:db8::16 (--ask): it joins with its next request"))
      << hub->Transcript();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_TRUE(hub->WaitForErrLine("joined: 2001:db8::16")) << hub->Transcript();
  // B, never admitted, still gets nothing and hears nothing of A.
  b.Send(Control("CONNECT/KoTU"));
  EXPECT_EQ(HexOf(b.rx.Receive(500ms)), "<nothing>");
  a.Send(Hex("90 3C 64"));
  ASSERT_TRUE(hub->WaitForOutLine("Note on (channel: 1, note: 60, velocity: 100)")) << hub->Transcript();
  EXPECT_TRUE(b.rx.Drain(300ms).empty());

  // Admitted until the hub stops: A leaves and comes back without asking.
  a.Send(Control("DISCONNECT/KoTU"));
  ASSERT_TRUE(hub->WaitForErrLine("left: 2001:db8::16")) << hub->Transcript();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  // Admitted before it asks (by its IPv4 address, as it then asks).
  hub->Write("admit 169.254.0.18\n");
  ASSERT_TRUE(hub->WaitForErrLine("kotu-hub: admitted 169.254.0.18 (--ask): it joins when it asks"))
      << hub->Transcript();
  c.Send(Control("CONNECT/KoTU"), NetLab::kHubV4);
  EXPECT_EQ(HexOf(c.rx.Receive()), ToHex(Control("CONNECTED/HELOHOY")));
  // Lines that admit nothing say why.
  hub->Write("admit phone\nadmit 169.254.0.18\n");
  ASSERT_TRUE(hub->WaitForErrLine("kotu-hub: 169.254.0.18 was admitted already (--ask)")) << hub->Transcript();

  ASSERT_NO_FATAL_FAILURE(StopCleanly(*hub, SIGTERM));
  const std::vector<std::string> err = hub->ErrLines();
  EXPECT_EQ(Count(err, wants_a), 1) << hub->Transcript();
  EXPECT_EQ(Count(err, "kotu-hub: stdin line 3: \"admit phone\": 'phone' is not an IPv4 or IPv6 address; skipped"), 1)
      << hub->Transcript();
  // The engine's refusals of the waiting remotes are not in the commentary.
  EXPECT_TRUE(Refusals(*hub).empty()) << hub->Transcript();
  EXPECT_EQ(OutLinesStarting(*hub, "New remote: 2001:db8::17/"), 0);
  EXPECT_THAT(err, ::testing::Not(::testing::Contains("joined: 2001:db8::17")));
}

// Without --ask every remote is admitted, and "admit" says so.
TEST_F(HubRemotes, AdmitWithoutAskSaysWhyItDoesNothing) {
  auto hub = StartHub({"--midi", "none", "--stdin"});
  hub->Write("admit 2001:db8::16\n");
  EXPECT_TRUE(hub->WaitForErrLine(
      "kotu-hub: stdin line 1: \"admit 2001:db8::16\": every remote is admitted without --ask; skipped"))
      << hub->Transcript();
  Remote a = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_NO_FATAL_FAILURE(StopCleanly(*hub, SIGTERM));
}

// "forget ADDRESS" on --stdin: the remote gets its goodbye, what it held
// ends for the others, and its place under --max-remotes is free again.
TEST_F(HubRemotes, ForgetSaysGoodbyeEndsItsNotesAndFreesItsPlace) {
  auto hub = StartHub({"--midi", "none", "--stdin", "--max-remotes", "2"});
  Remote a = MakeRemote(), b = MakeRemote(), c = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_NO_FATAL_FAILURE(Connect(b));
  c.Send(Control("CONNECT/KoTU"));
  EXPECT_EQ(HexOf(c.rx.Receive(500ms)), "<nothing>") << "two are connected";
  a.Send(Hex("90 3C 64"));
  ASSERT_TRUE(hub->WaitForOutLine("Note on (channel: 1, note: 60, velocity: 100)")) << hub->Transcript();
  EXPECT_EQ(Received(b), std::vector<std::string>{"90 3C 64"});

  hub->Write("forget 2001:db8::16\n");
  EXPECT_EQ(Received(a), std::vector<std::string>{ToHex(Control("DISCONNECT/KoTU"))});
  EXPECT_EQ(Received(b), std::vector<std::string>{"80 3C 00"}) << "A's note ends";
  ASSERT_TRUE(hub->WaitForErrLine("left: 2001:db8::16")) << hub->Transcript();
  EXPECT_TRUE(hub->WaitForOutLine("2001:db8::16/1802 forgotten.")) << hub->Transcript();
  // Forgotten, A is a stranger: its MIDI goes nowhere.
  a.Send(Hex("90 40 64"));
  EXPECT_TRUE(b.rx.Drain(300ms).empty());
  // Its place is C's now.
  ASSERT_NO_FATAL_FAILURE(Connect(c));
  ASSERT_TRUE(hub->WaitForErrLine("joined: 2001:db8::18")) << hub->Transcript();

  // Lines that forget nothing say why.
  hub->Write("forget 2001:db8::16\nforget\nforget 169.254.0.17\n");
  ASSERT_TRUE(
      hub->WaitForErrLine("kotu-hub: stdin line 4: \"forget 169.254.0.17\": 169.254.0.17 is not connected; skipped"))
      << hub->Transcript();
  const std::vector<std::string> err = hub->ErrLines();
  EXPECT_EQ(Count(err, "kotu-hub: stdin line 2: \"forget 2001:db8::16\": 2001:db8::16 is not connected; skipped"), 1)
      << hub->Transcript();
  EXPECT_EQ(Count(err, "kotu-hub: stdin line 3: \"forget\": '' is not an IPv4 or IPv6 address; skipped"), 1)
      << hub->Transcript();
  EXPECT_TRUE(b.rx.Drain(200ms).empty()) << "B is still connected";
  ASSERT_NO_FATAL_FAILURE(StopCleanly(*hub, SIGTERM));
  EXPECT_EQ(Received(b), std::vector<std::string>{ToHex(Control("DISCONNECT/KoTU"))});
  EXPECT_TRUE(a.rx.Drain(200ms).empty()) << "A, forgotten, gets no second goodbye";
}

// A remote whose app has gone (its socket closed) while it holds a note:
// the hub's next datagram to it brings back an ICMP port unreachable, and
// the note ends for the others at once; once it is heard from again it is
// said.
TEST_F(HubRemotes, AnUnreachableRemotesNotesEndAtOnce) {
  auto hub = StartHub({"--midi", "none", "--stdin"});
  Remote a = MakeRemote(), b = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_NO_FATAL_FAILURE(Connect(b));
  a.Send(Hex("90 3C 64"));
  EXPECT_EQ(Received(b), std::vector<std::string>{"90 3C 64"});
  a.rx = Udp();             // nobody receives at A's port 1802 any more
  b.Send(Hex("90 40 64"));  // relayed to A: the system answers that nobody is there
  const auto sent = std::chrono::steady_clock::now();
  const auto release = b.rx.Receive(5s);
  EXPECT_EQ(HexOf(release), "80 3C 00");
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s);
  const std::string unreachable =
      "kotu-hub: 2001:db8::16 is unreachable (the system reports that nobody receives there): what it held is ended";
  EXPECT_TRUE(hub->WaitForErrLine(unreachable)) << hub->Transcript();
  // Still connected: the hub's MIDI goes to it too (and the mark is said
  // once however often that fails).
  hub->Write("90 41 64\n90 42 64\n");
  EXPECT_EQ(Received(b), (std::vector<std::string>{"90 41 64", "90 42 64"}));
  a.Send(Hex("90 43 64"));
  EXPECT_TRUE(hub->WaitForErrLine("kotu-hub: 2001:db8::16 is heard from again")) << hub->Transcript();
  EXPECT_EQ(Received(b), std::vector<std::string>{"90 43 64"});
  ASSERT_NO_FATAL_FAILURE(StopCleanly(*hub, SIGTERM));
  EXPECT_EQ(Count(hub->ErrLines(), unreachable), 1) << hub->Transcript();
  EXPECT_THAT(hub->ErrLines(), ::testing::Not(::testing::Contains("left: 2001:db8::16")));
}

// --forget-unreachable with --max-remotes 1: the one place is a vanished
// remote's until it has been unreachable long enough; then it is forgotten
// and a new remote gets in.
TEST_F(HubRemotes, AVanishedRemoteIsForgottenAndItsPlaceGoesToANewOne) {
  auto hub = StartHub({"--midi", "none", "--stdin", "--max-remotes", "1", "--forget-unreachable", "1"});
  Remote a = MakeRemote(), b = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  a.rx = Udp();
  b.Send(Control("CONNECT/KoTU"));
  EXPECT_EQ(HexOf(b.rx.Receive(500ms)), "<nothing>") << "A has the place";
  // The hub's own MIDI finds nobody at A.
  hub->Write("90 3C 64\n");
  EXPECT_TRUE(hub->WaitForErrLine(
      "kotu-hub: 2001:db8::16 is unreachable (the system reports that nobody receives there): what it held is "
      "ended, and it is forgotten if it stays so for 1 s (--forget-unreachable)"))
      << hub->Transcript();
  EXPECT_TRUE(hub->WaitForErrLine("kotu-hub: forgot 2001:db8::16: unreachable for 1 s (--forget-unreachable)"))
      << hub->Transcript();
  EXPECT_TRUE(hub->WaitForErrLine("left: 2001:db8::16")) << hub->Transcript();
  ASSERT_NO_FATAL_FAILURE(Connect(b));
  ASSERT_TRUE(hub->WaitForErrLine("joined: 2001:db8::17")) << hub->Transcript();
  ASSERT_NO_FATAL_FAILURE(StopCleanly(*hub, SIGTERM));
}

TEST_F(HubRemotes, WithoutTheOptionsEveryoneIsAdmittedAndNothingIsSaid) {
  auto hub = StartHub({"--midi", "none"});
  Remote a = MakeRemote(), b = MakeRemote(), c = MakeRemote();
  for (Remote* r : {&a, &b, &c}) ASSERT_NO_FATAL_FAILURE(Connect(*r));
  ASSERT_NO_FATAL_FAILURE(StopCleanly(*hub, SIGTERM));
  EXPECT_TRUE(Refusals(*hub).empty());
}

// What a remote holds is ended when it leaves; a panic ends everything.
TEST_F(HubRemotes, HeldNotesEndWhenTheirRemoteLeavesAndOnPanic) {
  auto hub = StartHub({"--midi", "none", "--stdin"});
  Remote a = MakeRemote(), b = MakeRemote(), c = MakeRemote();
  for (Remote* r : {&a, &b, &c}) ASSERT_NO_FATAL_FAILURE(Connect(*r));

  // A holds two notes and the pedal, and ends a third note itself.
  for (const char* m : {"90 3C 64", "92 40 64", "B0 40 7F", "90 43 64", "90 43 00"}) a.Send(Hex(m));
  b.Send(Hex("91 30 50"));  // B's note is B's own
  ASSERT_TRUE(hub->WaitForOutLine("Note on (channel: 2, note: 48, velocity: 80)")) << hub->Transcript();
  for (Remote* r : {&a, &b, &c}) Received(*r);

  a.Send(Control("DISCONNECT/KoTU"));
  const std::vector<std::string> a_release = {"80 3C 00", "82 40 00", "B0 40 00"};
  EXPECT_EQ(Received(b), a_release);
  EXPECT_EQ(Received(c), a_release);
  EXPECT_TRUE(a.rx.Drain(200ms).empty()) << "A is gone";
  EXPECT_THAT(hub->OutLines(), ::testing::IsSupersetOf({"Note off: 60 (velocity: 0)", "CC: 64 = 0"}));

  // Panic: B's note, then All Notes Off and the pedal on every channel.
  hub->Write("  panic  # all off\n");
  // All of it in one datagram, said in one line.
  const std::vector<std::string> panic = {PanicDatagram({"81 30 00"})};
  EXPECT_EQ(Received(b), panic);
  EXPECT_EQ(Received(c), panic);
  EXPECT_TRUE(hub->WaitForOutLine("Panic: 1 Note off, All Notes Off and the pedal up on every channel"))
      << hub->Transcript();
  // Ended once: a second panic has no Note off left to send.
  hub->Write("panic\n");
  for (Remote* r : {&b, &c}) EXPECT_EQ(Received(*r), std::vector<std::string>{PanicDatagram({})});
  EXPECT_TRUE(hub->WaitForOutLine("Panic: 0 Note off, All Notes Off and the pedal up on every channel"))
      << hub->Transcript();
  EXPECT_THAT(hub->OutLines(), ::testing::Not(::testing::Contains("CC: 123 = 0")));
  EXPECT_FALSE(hub->WaitForErrLine("kotu-hub: stdin line 1: ", 200ms, true)) << "panic is not a bad line";

  // The stop: what C holds ends before the goodbyes, for the others: C
  // itself, still connected, never hears back the release of its own note.
  c.Send(Hex("9F 7F 01"));
  ASSERT_TRUE(hub->WaitForOutLine("Note on (channel: 16, note: 127, velocity: 1)")) << hub->Transcript();
  Received(b);
  ASSERT_NO_FATAL_FAILURE(StopCleanly(*hub, SIGTERM));
  const std::string goodbye = ToHex(Control("DISCONNECT/KoTU"));
  EXPECT_EQ(Received(b), (std::vector<std::string>{"8F 7F 00", goodbye}));
  EXPECT_EQ(Received(c), (std::vector<std::string>{goodbye}));
}

}  // namespace
}  // namespace kotu::testing
