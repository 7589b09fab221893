// The library's own printing (no console-line sink set), in a host whose
// standard output is a pipe: each line arrives while the host runs, not at
// its end; an output that nobody reads does not stop the relay; and Dispose
// returns while it stays stalled, the lines it could not write counted in
// one line once the output is read again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/apps/child.h"
#include "tests/support/bytes.h"
#include "tests/support/netlab.h"

namespace kotu::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class LibraryPrintingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = NetLab::Unavailable();
    if (!why.empty()) KOTU_SKIP_OR_FAIL(why);
    lab = std::make_unique<NetLab>();
    host_a = &lab->AddHost();
    host_b = &lab->AddHost();
    a = lab->Socket(*host_a);
    a_rx = lab->Socket(*host_a, 1802);
    b = lab->Socket(*host_b);
    b_rx = lab->Socket(*host_b, 1802);
    host = std::make_unique<Child>(std::vector<std::string>{KOTU_PLAIN_HOST_PATH});
    ASSERT_TRUE(host->WaitForErrLine("started")) << host->Transcript();
  }

  // Both remotes join.
  void Join() {
    for (auto [tx, rx] : {std::pair{&a, &a_rx}, std::pair{&b, &b_rx}}) {
      tx->SendTo(NetLab::kHubV6, 1802, Control("CONNECT/KoTU"));
      auto reply = rx->Receive();
      ASSERT_TRUE(reply) << host->Transcript();
      ASSERT_EQ(reply->data, Control("CONNECTED/HELOHOY"));
    }
  }

  std::unique_ptr<NetLab> lab;
  const NetLab::Host* host_a = nullptr;
  const NetLab::Host* host_b = nullptr;
  Udp a, a_rx, b, b_rx;
  std::unique_ptr<Child> host;
};

// How long after `since` the host's standard output held `line` (as a whole
// line) `count` times, or nothing within 10 s.
std::optional<Clock::duration> Arrival(const Child& host, const std::string& line, int count, Clock::time_point since) {
  const bool seen = host.WaitFor(
      [&](const std::string& out, const std::string&) {
        const std::vector<std::string> lines = Lines(out);
        return std::count(lines.begin(), lines.end(), line) >= count;
      },
      10s);
  if (!seen) return std::nullopt;
  return Clock::now() - since;
}

TEST_F(LibraryPrintingTest, EachLineReachesAPipeWhileTheHostRuns) {
  const auto start = Clock::now();
  ASSERT_TRUE(Arrival(*host, "Successfully bound UDP server port 1802.", 1, start)) << host->Transcript();
  ASSERT_NO_FATAL_FAILURE(Join());
  // Each line is looked for right after what makes the engine print it: it
  // must be there long before the host ends (a pipe's C library buffer
  // would hold it until then). The bound is generous for a loaded machine;
  // the writer takes about 10 ms.
  Clock::duration slowest{};
  for (int i = 1; i <= 20; ++i) {
    const auto sent = Clock::now();
    a.SendTo(NetLab::kHubV6, 1802, Hex("90 3C 64"));
    ASSERT_TRUE(b_rx.Receive());
    const auto after = Arrival(*host, "Note on (channel: 1, note: 60, velocity: 100)", i, sent);
    ASSERT_TRUE(after) << "note " << i << ": " << host->Transcript();
    EXPECT_LT(*after, 1s) << "note " << i;
    slowest = std::max(slowest, *after);
  }
  std::printf("slowest line after its note: %.1f ms\n", std::chrono::duration<double, std::milli>(slowest).count());
  EXPECT_TRUE(host->Running());
  host->Write("exit\n");
  EXPECT_TRUE(host->Wait(10s));
}

TEST_F(LibraryPrintingTest, AStalledOutputStopsNeitherTheRelayNorDispose) {
  ASSERT_TRUE(host->WaitForOutLine("Successfully bound UDP server port 1802.")) << host->Transcript();
  ASSERT_TRUE(host->WaitForOutLine("Successfully bound UDP auto-discover port 1812.")) << host->Transcript();
  ASSERT_NO_FATAL_FAILURE(Join());
  ASSERT_TRUE(host->WaitForOutLine("New remote: 2001:db8::17/" + std::to_string(b.LocalPort()) + " !"));
  const std::size_t seen_before = Lines(host->Out()).size();

  // Nobody reads the host's output from here on: the pipe fills, and the
  // writes to it block. Every note is still relayed, each before the next
  // is sent.
  host->PauseOut(true);
  constexpr int kNotes = 3000;  // some 150 KB of lines, more than a pipe holds
  int relayed = 0;
  for (int i = 0; i < kNotes; ++i) {
    a.SendTo(NetLab::kHubV6, 1802, Hex("90 3C 64"));
    if (!b_rx.Receive(5s)) break;
    ++relayed;
  }
  EXPECT_EQ(relayed, kNotes) << "the relay stopped with the output";

  // Dispose returns while the output stays stalled.
  host->Write("dispose\n");
  ASSERT_TRUE(host->WaitForErrLine("disposed ", 20s, true)) << "Dispose did not return: " << host->Err();
  ASSERT_TRUE(a_rx.Receive()) << "the goodbye";

  // Read again: the lines come, then one that counts those that could not
  // be written in time, last.
  host->PauseOut(false);
  const std::string dropped_prefix = "KoTU: ";
  ASSERT_TRUE(host->WaitFor(
      [&](const std::string& out, const std::string&) {
        const std::vector<std::string> lines = Lines(out);
        return !lines.empty() && lines.back().rfind(dropped_prefix, 0) == 0;
      },
      10s))
      << host->Err();
  const std::vector<std::string> lines = Lines(host->Out());
  const std::string& last = lines.back();
  const std::string tail = " lines of commentary dropped: the output could not keep up";
  ASSERT_GT(last.size(), dropped_prefix.size() + tail.size());
  ASSERT_EQ(last.substr(last.size() - tail.size()), tail);
  std::string digits = last.substr(dropped_prefix.size(), last.size() - dropped_prefix.size() - tail.size());
  digits.erase(std::remove(digits.begin(), digits.end(), ','), digits.end());
  const std::size_t dropped = std::stoul(digits);
  EXPECT_GT(dropped, 0u);
  // Every line the engine printed after the stall is either written or
  // counted: two per note ("Received 3 bytes." and the decoded note), and at
  // the end "Received -1 bytes.", "Exiting server thread.", "Exiting
  // auto-discover thread." and "Exiting master.".
  const std::size_t written = lines.size() - 1 - seen_before;
  EXPECT_EQ(written + dropped, 2u * kNotes + 4u) << written << " written, " << dropped << " counted";
  for (std::size_t i = seen_before; i + 1 < lines.size(); ++i) {
    const std::string& l = lines[i];
    ASSERT_TRUE(l == "Received 3 bytes." || l == "Note on (channel: 1, note: 60, velocity: 100)" ||
                l == "Received -1 bytes." || l.rfind("Exiting ", 0) == 0)
        << "line " << i << ": " << l;
  }
  host->Write("exit\n");
  EXPECT_TRUE(host->Wait(10s));
}

}  // namespace
}  // namespace kotu::testing
