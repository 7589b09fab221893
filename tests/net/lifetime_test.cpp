// The engine's narrow lifetime paths: a construction whose discovery thread
// cannot start, decay threads that cannot start for want of memory, and a
// remote that asks to join while the engine is saying goodbye.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/support/engine_probe.h"
#include "tests/support/hub_test.h"
#include "tests/support/thread_hooks.h"

namespace kotu::testing {
namespace {

using kotu_native::ThreadRole;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What the thread-start hook below does; set by each test before it starts
// an engine.
std::atomic<bool> fail_discovery{false};
std::atomic<bool> decays_without_memory{false};
std::function<void()> before_discovery_fails;  // on the constructing thread

std::thread StartOrFail(ThreadRole role, std::function<void()> body) {
  if (role == ThreadRole::kDiscovery && fail_discovery.load()) {
    if (before_discovery_fails) before_discovery_fails();
    throw std::system_error(EAGAIN, std::generic_category(), "discovery thread");
  }
  if (role == ThreadRole::kDecay && decays_without_memory.load()) throw std::bad_alloc();
  return std::thread(std::move(body));
}

class LifetimeTest : public HubTest {
 protected:
  void SetUp() override {
    fail_discovery = false;
    decays_without_memory = false;
    before_discovery_fails = nullptr;
    HubTest::SetUp();
    if (IsSkipped()) return;
    // A component only for the reports, which go to the newest component.
    component = std::make_unique<KoTUCLI::KoTU>();
    component->SetIndicatorLevelCallback = [this](int which, int level) {
      std::lock_guard<std::mutex> hold(mutex);
      levels.emplace_back(which, level);
    };
  }
  void TearDown() override {
    HubTest::TearDown();
    before_discovery_fails = nullptr;
  }
  std::vector<std::pair<int, int>> Levels() {
    std::lock_guard<std::mutex> hold(mutex);
    return levels;
  }
  bool WaitForLevels(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    for (const auto deadline = Clock::now() + timeout; Levels().size() < n;) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  static std::vector<std::pair<int, int>> FullDecay(int which) {
    std::vector<std::pair<int, int>> out;
    for (int level = 24; level >= 0; --level) out.emplace_back(which, level);
    return out;
  }

  ThreadHooksInPlace hooks{{&StartOrFail, nullptr}};
  std::mutex mutex;
  std::vector<std::pair<int, int>> levels;  // guarded by mutex
};

// The server thread started and, before the discovery thread failed to,
// received a datagram and started a decay. The failed construction stops
// and joins the server and awaits the decay before its error reaches the
// caller, who frees the engine's memory: every report has come by then.
TEST_F(LifetimeTest, FailedConstructionAwaitsTheDecayItsServerStarted) {
  Remote a = MakeRemote();
  before_discovery_fails = [&] {
    ASSERT_TRUE(console->WaitForLine("Successfully bound UDP server port 1802."));
    a.Send(Hex("90 3C 64"));
    ASSERT_TRUE(WaitForLevels(1)) << "a decay is under way";
  };
  fail_discovery = true;
  EXPECT_THROW({ kotu_native::KoTU never_started; }, std::system_error);
  EXPECT_EQ(Levels(), FullDecay(0)) << "all 25 reports before the constructor's error came out";
  const auto lines = console->OutLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Exiting server thread."), lines.end()) << "the server was joined";
  EXPECT_EQ(console->Err(), "");
}

// A decay whose thread cannot be started for want of memory: from the host's
// ProcessMidiMsg and from the server thread alike the failure is reported,
// the level goes back to 0, and the next bump, with memory again, runs a full
// decay.
TEST_F(LifetimeTest, DecayThatCannotGetMemoryIsReportedAndTheLevelGoesBack) {
  StartComponent();
  Remote a = MakeRemote();
  decays_without_memory = true;
  EXPECT_NO_THROW(component->ProcessMidiMsg(0x90, 60, 100));
  a.Send(Hex("90 3C 64"));  // dropped (unknown sender), but traffic: a bump on the server thread
  ASSERT_TRUE(console->WaitForLine("Unknown source without proper connection request."));
  EXPECT_EQ(console->ErrLines(),
            (std::vector<std::string>{"Cannot start activity decay thread.: Cannot allocate memory",
                                      "Cannot start activity decay thread.: Cannot allocate memory"}));
  EXPECT_TRUE(Levels().empty());

  decays_without_memory = false;
  component->ProcessMidiMsg(0x90, 60, 100);
  ASSERT_TRUE(WaitForLevels(25));
  a.Send(Hex("90 3C 64"));
  ASSERT_TRUE(WaitForLevels(50));
  auto expected = FullDecay(1);
  for (const auto& l : FullDecay(0)) expected.push_back(l);
  EXPECT_EQ(Levels(), expected) << "both levels were put back to 0, so each bump started a decay";
}

// Between the goodbyes and the closing of the sockets the server still
// handles what arrives. A remote accepted then would never hear a goodbye:
// no connection request is answered once the goodbyes have gone, neither a
// new remote's nor a known one's.
TEST_F(LifetimeTest, NoRemoteIsAcceptedAfterTheGoodbyes) {
  StartEngine();
  Remote a = MakeRemote(), b = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  kotu_native::EngineProbe::SayGoodbye(*engine);
  auto bye = a.rx.Receive();
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->data, Control("DISCONNECT/KoTU"));

  b.Send(Control("CONNECT/KoTU"));
  EXPECT_TRUE(console->WaitForLine("Ignoring connection request from 2001:db8::17/" + std::to_string(b.tx_port) +
                                   ": shutting down."));
  a.Send(Control("CONNECT/KoTU"));
  EXPECT_TRUE(console->WaitForLine("Ignoring connection request from 2001:db8::16/" + std::to_string(a.tx_port) +
                                   ": shutting down."));
  EXPECT_EQ(console->CountLine("New remote: 2001:db8::17/" + std::to_string(b.tx_port) + " !"), 0);
  engine.reset();
  EXPECT_TRUE(b.rx.Drain().empty()) << "neither accepted nor said goodbye to";
  EXPECT_TRUE(a.rx.Drain().empty()) << "one goodbye only, and no second acceptance";
}

}  // namespace
}  // namespace kotu::testing
