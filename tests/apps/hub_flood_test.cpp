// A stranger on the link sends 10,000 requests to join from forged
// link-local sources (whole Ethernet frames, from a host of the lab): a
// kotu-hub with its default options admits none of them, with --ask it
// admits only what the musician admits, and either way it goes on relaying a
// real remote's notes about as fast as before.
#include <gmock/gmock.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "apps/hub/admission_rules.h"
#include "tests/apps/forged_requests.h"
#include "tests/apps/hub_fixture.h"

namespace kotu::testing {
namespace {

using namespace std::chrono_literals;

using HubFlood = HubAppTest;

constexpr int kForged = 10000;
constexpr int kTimed = 300;  // relayed datagrams timed each time

int LinesStarting(const std::vector<std::string>& lines, const std::string& start) {
  int n = 0;
  for (const std::string& l : lines) n += l.rfind(start, 0) == 0;
  return n;
}

// Until the hub's commentary has stopped growing for `quiet` (it has taken
// what reached it), at most `within`.
void WaitUntilQuiet(const Child& hub, std::chrono::milliseconds quiet = 1000ms, std::chrono::seconds within = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  std::size_t size = hub.Out().size();
  auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    const std::size_t now = hub.Out().size();
    if (now != size) {
      size = now;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since >= quiet) {
      return;
    }
  }
}

// The requests still queued at the hub (a loaded machine) are taken before
// the relay is timed: a marker from `a` reaches `b` first.
void WaitUntilRelayed(const Child& hub, Remote& a, Remote& b) {
  bool through = false;
  for (int i = 0; i < 300 && !through; ++i) {
    a.Send(Hex("E0 7F 7F"));
    if (const auto d = b.rx.Receive(100ms)) through = d->data == Hex("E0 7F 7F");
  }
  ASSERT_TRUE(through) << "nothing relayed for 30 s after the flood\n" << hub.Transcript();
  b.rx.Drain(300ms);
}

// The relay's times after the flood against those before: generous bounds
// (a loaded machine, the sanitizers), far below the tens of milliseconds
// per datagram that thousands of registered remotes would cost.
void ExpectUsualLatency(const RelayTimes& before, const RelayTimes& after) {
  EXPECT_EQ(before.lost, 0) << before.Text();
  EXPECT_EQ(after.lost, 0) << after.Text();
  EXPECT_LE(after.Percentile(50), before.Percentile(50) + 10.0)
      << "before: " << before.Text() << "; after: " << after.Text();
  EXPECT_LE(after.Percentile(99), before.Percentile(99) + 25.0)
      << "before: " << before.Text() << "; after: " << after.Text();
}

// Every forged request is refused: the system never learnt the link-layer
// address of its source, since nobody there looked the hub up. Were they
// admitted (up to the 256 of the default limit), every copy sent to them
// would wait in the system for a link-layer answer that never comes, and the
// relay would wait for room behind those copies.
TEST_F(HubFlood, TenThousandForgedRequestsLeaveTheRelayAtItsUsualLatency) {
  auto hub = StartHub({"--midi", "none"});
  Remote a = MakeRemote(), b = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_NO_FATAL_FAILURE(Connect(b));
  TimeRelay(a, b, 50);
  const RelayTimes before = TimeRelay(a, b, kTimed);

  const NetLab::Host& stranger = lab->AddHost();
  SendForgedConnects(*lab, stranger, HubBridgeMac(), kForged);
  WaitUntilQuiet(*hub);
  ASSERT_NO_FATAL_FAILURE(WaitUntilRelayed(*hub, a, b));
  const RelayTimes after = TimeRelay(a, b, kTimed);
  std::printf("relay A -> B, before the flood: %s\nafter %d forged requests: %s\n", before.Text().c_str(), kForged,
              after.Text().c_str());
  ExpectUsualLatency(before, after);

  ASSERT_NO_FATAL_FAILURE(StopCleanly(*hub, SIGTERM));
  const std::vector<std::string> out = hub->OutLines();
  EXPECT_EQ(LinesStarting(out, "New remote: "), 2) << hub->Transcript();
  int refused = 0;
  for (const std::string& l : out) {
    if (l.rfind("Refused remote fe80::2:0:", 0) != 0) continue;
    ++refused;
    EXPECT_THAT(l, ::testing::EndsWith(std::string(": ") + kotu_hub::kUnknownOnLinkReason));
  }
  EXPECT_GT(refused, 0) << hub->Transcript();
}

// With --admit-unknown the same requests join, as they did before the check
// (a few, so that what is sent to them stays small).
TEST_F(HubFlood, AdmitUnknownAdmitsSourcesNobodyLookedUp) {
  auto hub = StartHub({"--midi", "none", "--admit-unknown"});
  const NetLab::Host& stranger = lab->AddHost();
  SendForgedConnects(*lab, stranger, HubBridgeMac(), 3);
  for (int n = 1; n <= 3; ++n)
    ASSERT_TRUE(hub->WaitForOutLine("New remote: " + ForgedSource(n) + "/", 10s, true)) << hub->Transcript();
  ASSERT_NO_FATAL_FAILURE(StopCleanly(*hub, SIGTERM));
}

TEST_F(HubFlood, WithAskOnlyWhatTheMusicianAdmitsJoins) {
  auto hub = StartHub({"--midi", "none", "--stdin", "--ask"});
  Remote a = MakeRemote(), b = MakeRemote();
  hub->Write("admit 2001:db8::16\nadmit 2001:db8::17\n");
  ASSERT_TRUE(hub->WaitForErrLine("kotu-hub: admitted 2001:db8::17 (--ask): it joins when it asks"))
      << hub->Transcript();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_NO_FATAL_FAILURE(Connect(b));
  TimeRelay(a, b, 50);
  const RelayTimes before = TimeRelay(a, b, kTimed);

  const NetLab::Host& stranger = lab->AddHost();
  const auto start = std::chrono::steady_clock::now();
  SendForgedConnects(*lab, stranger, HubBridgeMac(), kForged);
  const std::string full =
      "kotu-hub: 64 remotes are waiting to be admitted (--ask), as many as are listed: other new remotes are refused "
      "without a row until one joins or stops asking";
  ASSERT_TRUE(hub->WaitForErrLine(full, 30s)) << hub->Transcript();
  WaitUntilQuiet(*hub);
  ASSERT_NO_FATAL_FAILURE(WaitUntilRelayed(*hub, a, b));
  const auto took = std::chrono::steady_clock::now() - start;
  const RelayTimes after = TimeRelay(a, b, kTimed);
  std::printf("--ask: relay A -> B, before the flood: %s\nafter %d forged requests: %s\n", before.Text().c_str(),
              kForged, after.Text().c_str());
  ExpectUsualLatency(before, after);

  // An address the musician admits joins at its next request; no forged one
  // joined.
  hub->Write("admit " + ForgedSource(7) + "\n");
  ASSERT_TRUE(hub->WaitForErrLine("kotu-hub: admitted " + ForgedSource(7) + " (--ask): ", 10s, true))
      << hub->Transcript();
  ASSERT_NO_FATAL_FAILURE(StopCleanly(*hub, SIGTERM));
  const std::vector<std::string> out = hub->OutLines(), err = hub->ErrLines();
  EXPECT_EQ(LinesStarting(out, "New remote: "), 2);
  EXPECT_EQ(LinesStarting(err, "joined: "), 2);
  // The list holds at most 64 at once; forged sources that stop asking leave
  // it after 10 s, which makes room for more if the flood took that long.
  const int listed = LinesStarting(err, "kotu-hub: fe80::2:0:");
  const int periods = 1 + static_cast<int>(took / 10s);
  EXPECT_GE(listed, 64);
  EXPECT_LE(listed, 64 * periods) << "the flood took " << std::chrono::duration<double>(took).count() << " s";
  // What the engine says of the others is its refusal, a few lines a second.
  for (const std::string& l : out) {
    if (l.rfind("Refused remote ", 0) == 0) {
      EXPECT_THAT(l, ::testing::EndsWith(": too many remotes waiting to be admitted (--ask)"));
    }
  }
}

}  // namespace
}  // namespace kotu::testing
