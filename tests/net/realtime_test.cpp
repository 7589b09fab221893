// Real-time scheduling of the thread that carries MIDI: only when the host
// asks for it, and one line when the system refuses.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "tests/support/hub_test.h"

namespace kotu::testing {
namespace {

struct Scheduling {
  int policy = -1;
  int priority = -1;
};

// The calling thread's effective CAP_SYS_NICE, on or off (the permitted set
// keeps it, so it can come back). Capabilities belong to a thread: the
// others, the engine's among them, keep theirs.
bool SetSysNice(bool on) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  if (on)
    data[0].effective |= 1u << CAP_SYS_NICE;
  else
    data[0].effective &= ~(1u << CAP_SYS_NICE);
  return syscall(SYS_capset, &header, data) == 0;
}

class RealtimeTest : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    if (IsSkipped()) return;
    if (geteuid() != 0) KOTU_SKIP_OR_FAIL("real-time scheduling is granted to root here; not root");
    ASSERT_EQ(getrlimit(RLIMIT_RTPRIO, &saved_limit_), 0);
  }
  void TearDown() override {
    SetSysNice(true);
    setrlimit(RLIMIT_RTPRIO, &saved_limit_);
    HubTest::TearDown();
  }

  // How the thread that runs the MIDI callback is scheduled, seen from
  // inside the callback while a remote's Note on is delivered.
  Scheduling OfTheMidiThread(Remote& sender) {
    std::atomic<int> policy{-1}, priority{-1};
    std::atomic<bool> seen{false};
    component->SendMidiMessageCallback = [&](int, int, int) {
      sched_param param{};
      int p = -1;
      pthread_getschedparam(pthread_self(), &p, &param);
      policy = p;
      priority = param.sched_priority;
      seen = true;
    };
    sender.Send(Hex("90 3C 64"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!seen && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    component->SendMidiMessageCallback = nullptr;
    EXPECT_TRUE(seen) << "no MIDI delivered";
    return {policy.load(), priority.load()};
  }

  // The component's engine running, one remote joined.
  Remote Running() {
    StartComponent();
    Remote a = MakeRemote();
    Connect(a);
    return a;
  }

  int RefusalLines() const {
    int n = 0;
    for (const auto& line : console->ErrLines())
      if (line.rfind("Cannot get real-time scheduling", 0) == 0) ++n;
    return n;
  }

  rlimit saved_limit_{};
};

TEST_F(RealtimeTest, UnaskedTheMidiThreadKeepsTheSystemsScheduling) {
  component = std::make_unique<KoTUCLI::KoTU>();
  Remote a = Running();
  const Scheduling s = OfTheMidiThread(a);
  EXPECT_EQ(s.policy, SCHED_OTHER);
  EXPECT_EQ(RefusalLines(), 0);
}

// Asked before the engine starts, or while it runs: the thread that delivers
// MIDI (and relays it) runs SCHED_FIFO at the priority asked for, also for
// the next engine the component starts.
TEST_F(RealtimeTest, AskedTheMidiThreadRunsFifoBeforeOrAfterTheStart) {
  component = std::make_unique<KoTUCLI::KoTU>();
  EXPECT_TRUE(component->RequestRealtimeScheduling(20)) << "nothing to refuse with no engine";
  {
    Remote a = Running();
    const Scheduling s = OfTheMidiThread(a);
    EXPECT_EQ(s.policy, SCHED_FIFO);
    EXPECT_EQ(s.priority, 20);
    EXPECT_TRUE(component->RequestRealtimeScheduling(35));
    const Scheduling t = OfTheMidiThread(a);
    EXPECT_EQ(t.policy, SCHED_FIFO);
    EXPECT_EQ(t.priority, 35);
  }
  component->Dispose();
  component->InitializeInstance();
  WaitForBound(1802, 1812, 2);
  Remote b = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(b));
  const Scheduling s = OfTheMidiThread(b);
  EXPECT_EQ(s.policy, SCHED_FIFO);
  EXPECT_EQ(s.priority, 35);
  EXPECT_EQ(RefusalLines(), 0);
  // Asking no more leaves the running thread as it is.
  EXPECT_TRUE(component->RequestRealtimeScheduling(0));
  EXPECT_EQ(OfTheMidiThread(b).policy, SCHED_FIFO);
}

// A user without the privilege and with RLIMIT_RTPRIO 0 (the default for a
// user session): one line that says so, once per engine asked for, and the
// thread runs on as before.
TEST_F(RealtimeTest, RefusedItSaysSoInOneLineAndChangesNothing) {
  const rlimit none{0, 0};
  ASSERT_EQ(setrlimit(RLIMIT_RTPRIO, &none), 0);
  ASSERT_TRUE(SetSysNice(false));
  component = std::make_unique<KoTUCLI::KoTU>();
  EXPECT_TRUE(component->RequestRealtimeScheduling(20));
  Remote a = Running();
  EXPECT_EQ(OfTheMidiThread(a).policy, SCHED_OTHER);
  EXPECT_EQ(RefusalLines(), 1);
  EXPECT_FALSE(component->RequestRealtimeScheduling(10)) << "refused for the running engine";
  EXPECT_EQ(OfTheMidiThread(a).policy, SCHED_OTHER);
  const auto lines = console->ErrLines();
  ASSERT_EQ(RefusalLines(), 2);
  EXPECT_EQ(lines.front(),
            "Cannot get real-time scheduling (SCHED_FIFO, priority 20, RLIMIT_RTPRIO 0): Operation not permitted");
  EXPECT_EQ(lines.back(),
            "Cannot get real-time scheduling (SCHED_FIFO, priority 10, RLIMIT_RTPRIO 0): Operation not permitted");
}

}  // namespace
}  // namespace kotu::testing
