// Construction and destruction: goodbyes, the order of the last lines, and
// destruction that overtakes the workers' set-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "tests/support/hub_test.h"

namespace kotu::testing {
namespace {

using LifecycleTest = HubTest;
using Clock = std::chrono::steady_clock;

TEST_F(LifecycleTest, DestructionSaysGoodbyeToEveryRemoteThenEndsBothThreads) {
  component = std::make_unique<KoTUCLI::KoTU>();
  std::atomic<int> names{0};
  component->SetStatusMessageCallback = [&](const std::string& text) {
    names = text.starts_with("Connected to: ") ? 1 + static_cast<int>(std::count(text.begin(), text.end(), ',')) : 0;
  };
  StartComponent();
  Remote r[3] = {MakeRemote(), MakeRemote(), MakeRemote()};
  for (auto& remote : r) ASSERT_NO_FATAL_FAILURE(Connect(remote));
  // Once the status line names all three, the server is back in its receive.
  for (int i = 0; i < 500 && names != 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(names, 3);
  component->Dispose();

  for (auto& remote : r) {
    auto bye = remote.rx.Drain();
    ASSERT_EQ(bye.size(), 1u) << remote.host->v6;
    EXPECT_EQ(bye[0].data, Control("DISCONNECT/KoTU"));
    EXPECT_EQ(bye[0].port, 1802);
  }
  const auto out = console->Out();
  const auto lines = ServerLines(console->OutLines());
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{"Received -1 bytes.", "Exiting server thread.", "Exiting master."}))
      << "the receive that the close ended is shown, the master line comes last";
  EXPECT_EQ(out.substr(out.size() - 15), "Exiting master.") << "no line end after it";
  EXPECT_LT(out.find("Exiting auto-discover thread.\n"), out.find("Exiting master."));
}

TEST_F(LifecycleTest, DestroyingAnIdleEngineTakesMilliseconds) {
  StartEngine();
  const auto start = Clock::now();
  engine.reset();
  const auto took = Clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(500)) << "woken, not timed out";
}

TEST_F(LifecycleTest, DestructionRacingTheWorkersSetUpLeavesNothingBehind) {
  // Destroy at once, before, during and after the workers create and bind
  // their sockets; each must end promptly and release its ports.
  for (int i = 0; i < 40; ++i) {
    const auto start = Clock::now();
    auto e = std::make_unique<kotu_native::KoTU>();
    if (i % 4 == 1) std::this_thread::yield();
    if (i % 4 == 2) std::this_thread::sleep_for(std::chrono::microseconds(100 * i));
    e.reset();
    ASSERT_LT(Clock::now() - start, std::chrono::seconds(2)) << "round " << i;
    // Both fixed ports are free again: no late-made socket was left open.
    Udp server = lab->HubSocket(1802);
    Udp discovery = lab->HubSocket(1812);
  }
  EXPECT_EQ(console->Err(), "");
  const std::string out = console->Out();
  int finished = 0;
  for (auto at = out.find("Exiting master."); at != std::string::npos; at = out.find("Exiting master.", at + 1))
    ++finished;
  EXPECT_EQ(finished, 40);
}

TEST_F(LifecycleTest, EngineThatNeverBoundSendsNoGoodbyes) {
  std::vector<Udp> busy;
  for (std::uint16_t p = 1802; p <= 1811; ++p) busy.push_back(lab->HubSocket(p));
  Remote a = MakeRemote();
  engine = std::make_unique<kotu_native::KoTU>();
  ASSERT_TRUE(console->WaitForLine("Cannot bind UDP server port 1811."));
  a.Send(Control("CONNECT/KoTU"));
  engine.reset();
  EXPECT_TRUE(a.rx.Drain().empty());
  EXPECT_TRUE(console->Out().ends_with("Exiting master."));
}

}  // namespace
}  // namespace kotu::testing
