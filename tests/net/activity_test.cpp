// The activity levels: what one bump reports and when, what a stream does,
// and how long destruction waits for a decay.
#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/engine_probe.h"
#include "tests/support/hub_test.h"
#include "tests/support/thread_hooks.h"

namespace kotu::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Report {
  int which, level;
  Clock::time_point at;
};

class ActivityTest : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    if (IsSkipped()) return;
    component = std::make_unique<KoTUCLI::KoTU>();
    component->SetIndicatorLevelCallback = [this](int which, int level) {
      std::lock_guard<std::mutex> hold(mutex);
      reports.push_back({which, level, Clock::now()});
    };
    StartComponent();
  }
  std::vector<Report> Reports() {
    std::lock_guard<std::mutex> hold(mutex);
    return reports;
  }
  bool WaitForReports(std::size_t n, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = Clock::now() + timeout;
    while (Reports().size() < n)
      if (Clock::now() > deadline)
        return false;
      else
        std::this_thread::sleep_for(5ms);
    return true;
  }
  std::mutex mutex;
  std::vector<Report> reports;
};

int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

TEST_F(ActivityTest, OneDatagramReportsTwentyFiveFallingLevelsOnTheSchedule) {
  // From a sender the server does not know: dropped, but still traffic.
  Remote stranger = MakeRemote();
  const auto sent = Clock::now();
  stranger.Send(Hex("90 3C 64"));
  ASSERT_TRUE(WaitForReports(25));
  std::this_thread::sleep_for(200ms);
  const auto r = Reports();
  ASSERT_EQ(r.size(), 25u) << "the peak itself is never reported";
  // The first report comes as soon as the server has received the datagram
  // and started the decay: on a loaded machine that can take a while.
  EXPECT_LE(r[0].at - sent, 2s);
  for (int k = 1; k <= 25; ++k) {
    EXPECT_EQ(r[k - 1].which, 0);
    EXPECT_EQ(r[k - 1].level, 25 - k);
    // The k-th report comes 2k(k-1) ms after the bump, so after the first.
    // Sleeps only run late, and on a loaded machine each of them by a good
    // deal, but not so that the decay takes half as long again as its
    // schedule (a decay at half speed would end 1.2 s late).
    const auto due = std::chrono::milliseconds(2 * k * (k - 1));
    EXPECT_GE(r[k - 1].at - r[0].at, due - 5ms) << "report " << k;
    EXPECT_LE(r[k - 1].at - r[0].at, due + due / 4 + 500ms) << "report " << k;
  }
  EXPECT_GE(r[24].at - r[23].at, 90ms) << "the steps slow down towards the end";
  EXPECT_LT(r[1].at - r[0].at, 40ms) << "and are quick at first";
}

// The decay's waits, as it asks for them: a sleep hook records each interval
// and, where a test says so, holds the decay in it.
struct Sleeps {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> intervals;  // ms, guarded by mutex
  int hold_at = 0;             // the sleep (counted from 1) to hold in, 0: none
  bool held = false, released = false;
  int second_hold_at = 0;  // another sleep to hold in, released on its own
  bool second_held = false, second_released = false;
};
Sleeps sleeps;

void RecordSleep(std::chrono::milliseconds interval) {
  std::unique_lock<std::mutex> hold(sleeps.mutex);
  sleeps.intervals.push_back(static_cast<int>(interval.count()));
  sleeps.changed.notify_all();
  if (static_cast<int>(sleeps.intervals.size()) == sleeps.hold_at) {
    sleeps.held = true;
    sleeps.changed.notify_all();
    sleeps.changed.wait_for(hold, 20s, [] { return sleeps.released; });
  } else if (static_cast<int>(sleeps.intervals.size()) == sleeps.second_hold_at) {
    sleeps.second_held = true;
    sleeps.changed.notify_all();
    sleeps.changed.wait_for(hold, 20s, [] { return sleeps.second_released; });
  }
}

class DecayScheduleTest : public ActivityTest {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> hold(sleeps.mutex);
    sleeps.intervals.clear();
    sleeps.held = sleeps.released = false;
    sleeps.hold_at = 0;
    sleeps.second_held = sleeps.second_released = false;
    sleeps.second_hold_at = 0;
  }
  void Start(int hold_at) {
    sleeps.hold_at = hold_at;
    ActivityTest::SetUp();
  }
  std::vector<int> Intervals(std::size_t n) {
    std::unique_lock<std::mutex> hold(sleeps.mutex);
    sleeps.changed.wait_for(hold, 10s, [&] { return sleeps.intervals.size() >= n; });
    return sleeps.intervals;
  }
  ThreadHooksInPlace hooks{{nullptr, &RecordSleep}};
};

std::vector<int> Steps(int reports) {
  std::vector<int> out;
  for (int k = 1; k <= reports; ++k) out.push_back(4 * k);
  return out;
}

TEST_F(DecayScheduleTest, OneBumpSleepsFourMillisecondsLongerAfterEachReport) {
  Start(0);
  if (IsSkipped() || HasFatalFailure()) return;
  component->ProcessMidiMsg(0x90, 60, 100);
  ASSERT_TRUE(WaitForReports(25));
  // 4 + 8 + ... + 4(k-1) = 2k(k-1) ms before the k-th report.
  EXPECT_EQ(Intervals(25), (std::vector<int>{4,  8,  12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52,
                                             56, 60, 64, 68, 72, 76, 80, 84, 88, 92, 96, 100}));
  std::vector<int> levels;
  for (const auto& r : Reports()) levels.push_back(r.level);
  EXPECT_EQ(levels, (std::vector<int>{24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12,
                                      11, 10, 9,  8,  7,  6,  5,  4,  3,  2,  1,  0}));
}

// A bump while the decay sleeps after its tenth report (level 15, interval
// 40 ms) puts the level back to 25 and the interval back to 4 ms.
TEST_F(DecayScheduleTest, ABumpDuringTheDecayRestartsTheLevelAndTheInterval) {
  Start(10);
  if (IsSkipped() || HasFatalFailure()) return;
  component->ProcessMidiMsg(0x90, 60, 100);
  {
    std::unique_lock<std::mutex> hold(sleeps.mutex);
    ASSERT_TRUE(sleeps.changed.wait_for(hold, 10s, [] { return sleeps.held; }));
  }
  component->ProcessMidiMsg(0x90, 61, 100);  // a decay runs: no second one
  {
    std::lock_guard<std::mutex> hold(sleeps.mutex);
    sleeps.released = true;
    sleeps.changed.notify_all();
  }
  ASSERT_TRUE(WaitForReports(35));
  std::vector<int> expected = Steps(10);
  for (int step : Steps(25)) expected.push_back(step);
  EXPECT_EQ(Intervals(35), expected);
  std::vector<int> levels;
  for (const auto& r : Reports()) levels.push_back(r.level);
  EXPECT_EQ(levels, (std::vector<int>{24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 24, 23, 22, 21, 20, 19, 18, 17,
                                      16, 15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4,  3,  2,  1,  0}));
  component.reset();
  EXPECT_EQ(Reports().size(), 35u) << "one decay thread, not two";
}

// A bump while the decay sleeps after its report of 0 finds the level at 0
// and starts a decay of its own; the old one ends after that sleep rather
// than decaying the new level alongside it (twice as fast, out of order).
TEST_F(DecayScheduleTest, ABumpAfterTheLastReportGetsOneDecayOfItsOwn) {
  sleeps.second_hold_at = 26;  // the new decay, after its first report
  Start(25);                   // the old one, after its report of 0
  if (IsSkipped() || HasFatalFailure()) return;
  const auto wait_for = [](bool Sleeps::*flag) {
    std::unique_lock<std::mutex> hold(sleeps.mutex);
    return sleeps.changed.wait_for(hold, 10s, [flag] { return sleeps.*flag; });
  };
  const auto release = [](bool Sleeps::*flag) {
    std::lock_guard<std::mutex> hold(sleeps.mutex);
    sleeps.*flag = true;
    sleeps.changed.notify_all();
  };
  component->ProcessMidiMsg(0x90, 60, 100);
  ASSERT_TRUE(wait_for(&Sleeps::held));
  component->ProcessMidiMsg(0x90, 61, 100);
  ASSERT_TRUE(wait_for(&Sleeps::second_held));  // the new decay at level 24
  release(&Sleeps::released);                   // the old one wakes up
  ASSERT_TRUE(WaitForReports(26));
  std::this_thread::sleep_for(100ms);  // time for an old decay that went on
  release(&Sleeps::second_released);
  ASSERT_TRUE(WaitForReports(50));
  component.reset();  // waits for every decay
  std::vector<int> expected = Steps(25);
  for (int step : Steps(25)) expected.push_back(step);
  std::vector<int> intervals;
  {
    std::lock_guard<std::mutex> hold(sleeps.mutex);
    intervals = sleeps.intervals;
  }
  EXPECT_EQ(intervals, expected) << "one decay at a time";
  std::vector<int> levels;
  for (const auto& r : Reports()) levels.push_back(r.level);
  std::vector<int> twice;
  for (int run = 0; run < 2; ++run)
    for (int level = 24; level >= 0; --level) twice.push_back(level);
  EXPECT_EQ(levels, twice);
}

TEST_F(ActivityTest, AStreamKeepsTheLevelUpWithOneDecayThread) {
  Remote a = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  const int before = ThreadCount();
  int most = before;
  const auto end = Clock::now() + 600ms;
  while (Clock::now() < end) {
    a.Send(Hex("90 3C 64"));
    most = std::max(most, ThreadCount());
    std::this_thread::sleep_for(10ms);
  }
  const auto r = Reports();
  int lowest = 25;
  for (const auto& rep : r) lowest = std::min(lowest, rep.level);
  EXPECT_GE(lowest, 10) << "each bump resets the level and the interval";
  EXPECT_LE(most, before + 1) << "a thread starts only on the edge from 0";
}

TEST_F(ActivityTest, HostMessagesMoveIndicatorOneOnlyWhenSent) {
  component->ProcessMidiMsg(0xC0, 5, 0);  // program change: not sent
  component->ProcessMidiMsg(0xE0, 0, 64);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(Reports().empty());
  component->ProcessMidiMsg(0x90, 60, 100);  // no remote: still shown
  ASSERT_TRUE(WaitForReports(25));
  for (const auto& rep : Reports()) EXPECT_EQ(rep.which, 1);
  EXPECT_EQ(Reports().front().level, 24);
}

TEST_F(ActivityTest, DestructionAwaitsTheRunningDecay) {
  component->ProcessMidiMsg(0x90, 60, 100);
  ASSERT_TRUE(WaitForReports(1));
  const auto start = Clock::now();
  component->Dispose();
  const auto took = Clock::now() - start;
  EXPECT_EQ(Reports().size(), 25u) << "the decay reports to the end while destruction waits";
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 3s) << "about 1.3 s after the bump";
}

// A component whose engine a test can wait on.
struct ProbedHub : KoTUCLI::KoTU {
  kotu_native::KoTU* Engine() const { return _native_instance; }
};

// Threads a process may run beside its own and an engine's: under
// ThreadSanitizer the sanitizer's background one, from the first start of
// a thread on.
#if defined(__SANITIZE_THREAD__)
constexpr int kSanitizerThreads = 1;
#else
constexpr int kSanitizerThreads = 0;
#endif

// With the thread limit reached, a bump cannot start its decay: the level
// goes back to 0 (so the next bump tries again) and the failure is reported.
// Threads are counted per user, so the engine runs in a child process under
// an unprivileged user of its own (no other process has that id, so nothing
// else counts against the limit) whose limit is what the child runs.
TEST(ActivityLimits, DecayThreadThatCannotStartIsReportedAndRetried) {
  KOTU_REQUIRE_NETLAB();
  NetLab lab;
  Console console;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const uid_t user = 2000000000u + static_cast<uid_t>(getpid());
    if (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0) _exit(10);
    rlimit limit{};
    getrlimit(RLIMIT_NPROC, &limit);
    const rlim_t hard = limit.rlim_max;
    int levels = 0;
    {
      const int own = ThreadCount();
      ProbedHub hub;
      hub.SetIndicatorLevelCallback = [&](int, int) { ++levels; };
      std::atomic<bool> listening{false};
      hub.SetStatusMessageCallback = [&](const std::string& text) { listening = text.starts_with("Listening on: "); };
      hub.InitializeInstance();
      // The server set up, the first status line made and the thread that
      // made it gone: no thread more than this process runs now (its own, the
      // engine's two workers and, under ThreadSanitizer, the sanitizer's
      // background one).
      for (const auto deadline = std::chrono::steady_clock::now() + 10s;
           !listening && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(1ms);
      if (!listening) _exit(14);
      if (!kotu_native::EngineProbe::WaitForStatusLines(*hub.Engine(), 10s)) _exit(15);
      const int settled = own + 2 + kSanitizerThreads;
      for (const auto deadline = std::chrono::steady_clock::now() + 10s;
           ThreadCount() > settled && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(1ms);
      if (ThreadCount() > settled) _exit(16);
      limit.rlim_cur = static_cast<rlim_t>(ThreadCount());
      if (setrlimit(RLIMIT_NPROC, &limit) != 0) _exit(11);
      hub.ProcessMidiMsg(0x90, 60, 100);
      hub.ProcessMidiMsg(0x90, 61, 100);  // tries again: the level was put back
      limit.rlim_cur = hard;
      if (setrlimit(RLIMIT_NPROC, &limit) != 0) _exit(12);
      hub.ProcessMidiMsg(0x90, 62, 100);
      hub.Dispose();
    }
    std::fflush(stdout);
    _exit(levels == 25 ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10-12: set-up failed; 13: the third bump did not run a full decay; 14-16: "
                                       "the engine did not settle (bound, status made, no thread but its workers)";
  EXPECT_EQ(console.ErrLines(),
            (std::vector<std::string>{"Cannot start activity decay thread.: Resource temporarily unavailable",
                                      "Cannot start activity decay thread.: Resource temporarily unavailable"}));
}

}  // namespace
}  // namespace kotu::testing
