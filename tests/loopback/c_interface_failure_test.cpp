// The C interface's failures as a host meets them, against libkotu.so: memory
// that runs out inside kotu_create, kotu_set_*_callback and
// kotu_initialize_instance (the program's own operator new fails on demand:
// failing_new.h), and threads that the system refuses (RLIMIT_NPROC, in a
// child process that runs as a user of its own). After each failure the call
// has returned its code, nothing has leaked, and the component can be used:
// initialised again once the cause is gone, a remote joins, it is destroyed.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "host/kotu_c.h"
#include "tests/loopback/failing_new.h"
#include "tests/loopback/support/console.h"
#include "tests/loopback/support/loopback.h"
#include "tests/loopback/support/network.h"
#include "tests/support/fake_remote.h"
#include "tests/support/must_run.h"

namespace kotu::loopback {
namespace {

using namespace std::chrono_literals;
using kotu::testing::Allocations;
using kotu::testing::FailAllocationOnThisThread;
using kotu::testing::LiveBlocks;
using kotu::testing::StopFailingAllocations;
using Midi = std::tuple<int, int, int>;

// No call of the interface needs more allocations than this; a sweep that
// gets there has found a call that never stops allocating.
constexpr long kMostAllocations = 2000;

// What one component's callbacks heard.
class Heard {
 public:
  static void KOTU_CALL OnMidi(void* user, int status, int data1, int data2) {
    Self(user).Add([&](Heard& h) { h.midi_.emplace_back(status, data1, data2); });
  }
  static void KOTU_CALL OnStatus(void* user, const char* text, int length) {
    Self(user).Add([&](Heard& h) { h.status_.emplace_back(text, static_cast<std::size_t>(length)); });
  }
  static void KOTU_CALL OnLevel(void* user, int, int) {
    Self(user).Add([](Heard& h) { ++h.levels_; });
  }
  static void KOTU_CALL OnLine(void* user, int, int, const char* text, int length) {
    Self(user).Add([&](Heard& h) { h.lines_.emplace_back(text, static_cast<std::size_t>(length)); });
  }
  static void KOTU_CALL OnRemote(void* user, int event, const kotu_remote_address*, const char* text) {
    Self(user).Add([&](Heard& h) { h.remotes_.push_back(std::to_string(event) + " " + text); });
  }
  static void KOTU_CALL OnRemoteMidi(void* user, const kotu_remote_address*, const char*, int, int, int) {
    Self(user).Add([](Heard& h) { ++h.remote_midi_; });
  }
  static int KOTU_CALL OnAdmit(void* user, const kotu_remote_address*, const char*, int, char*, int) {
    Self(user).Add([](Heard& h) { ++h.admits_; });
    return 1;
  }

  template <class Done>
  bool WaitUntil(Done done, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, timeout, [&] { return done(*this); });
  }
  template <class Reader>
  auto Read(Reader read) {
    std::lock_guard<std::mutex> hold(mutex_);
    return read(*this);
  }
  bool Listening() { return !status_.empty() && status_.back().rfind("Listening on: ", 0) == 0; }

  std::vector<Midi> midi_;
  std::vector<std::string> status_, lines_, remotes_;
  int levels_ = 0, remote_midi_ = 0, admits_ = 0;

 private:
  static Heard& Self(void* user) { return *static_cast<Heard*>(user); }
  template <class Change>
  void Add(Change change) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      change(*this);
    }
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
};

// Every callback of the interface, each set by one row.
struct Setter {
  const char* name;
  std::function<int(kotu_component*, Heard*)> set;
};
const std::vector<Setter>& AllSetters() {
  static const std::vector<Setter> setters = {
      {"kotu_set_send_midi_message_callback",
       [](kotu_component* c, Heard* h) { return kotu_set_send_midi_message_callback(c, Heard::OnMidi, h); }},
      {"kotu_set_status_message_callback",
       [](kotu_component* c, Heard* h) { return kotu_set_status_message_callback(c, Heard::OnStatus, h); }},
      {"kotu_set_indicator_level_callback",
       [](kotu_component* c, Heard* h) { return kotu_set_indicator_level_callback(c, Heard::OnLevel, h); }},
      {"kotu_set_console_line_callback",
       [](kotu_component* c, Heard* h) { return kotu_set_console_line_callback(c, Heard::OnLine, h); }},
      {"kotu_set_remote_event_callback",
       [](kotu_component* c, Heard* h) { return kotu_set_remote_event_callback(c, Heard::OnRemote, h); }},
      {"kotu_set_remote_midi_message_callback",
       [](kotu_component* c, Heard* h) { return kotu_set_remote_midi_message_callback(c, Heard::OnRemoteMidi, h); }},
      {"kotu_set_admit_remote_callback",
       [](kotu_component* c, Heard* h) { return kotu_set_admit_remote_callback(c, Heard::OnAdmit, h); }},
  };
  return setters;
}

// A remote at 127.0.0.2 (fake_remote.h): rx at 1802 (so the server takes
// 1803), tx anywhere.
struct Remote : testing::FakeRemote<Udp> {
  Remote()
      : testing::FakeRemote<Udp>(
            Make("127.0.0.2", "127.0.0.1", 1803, [](std::uint16_t port) { return Udp::Bound("127.0.0.2", port); })) {}
};

// What went wrong in a check made where gtest's assertions cannot report
// (a child process), or empty.
class Findings {
 public:
  void Expect(bool ok, const std::string& what) {
    if (!ok) text_ += what + "\n";
  }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

// Starts `c`'s engine (no engine may be running), lets `remote` join and
// play a Note on, and checks that `heard` got the status text and the
// message. Leaves the engine running.
void ARemoteJoins(Findings& f, kotu_component* c, Heard& heard, const Remote& remote) {
  heard.Read([](Heard& h) { return h.status_.clear(), h.midi_.clear(), 0; });
  f.Expect(kotu_initialize_instance(c) == KOTU_OK, "kotu_initialize_instance failed once the cause was gone");
  f.Expect(heard.WaitUntil([](Heard& h) { return h.Listening(); }), "no \"Listening on\" status text");
  remote.Send(Control("CONNECT/KoTU"));
  auto reply = remote.rx.Receive();
  f.Expect(reply && reply->data == Control("CONNECTED/HELOHOY"), "the remote is not answered");
  remote.Send(Hex("90 3C 64"));
  f.Expect(heard.WaitUntil([](Heard& h) { return !h.midi_.empty(); }), "the remote's Note on is not heard");
  f.Expect(heard.Read([](Heard& h) { return h.midi_; }) == std::vector<Midi>{Midi(0x90, 60, 100)},
           "the remote's Note on, as heard");
}

// Polls `done` until it holds; false on timeout.
template <class Done>
bool WaitFor(Done done, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Whether the server port is free again: nothing of an engine left holds it.
bool ServerPortFree() {
  try {
    Udp::Bound("::", 1803);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

class CInterfaceFailures : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!network.Unavailable().empty()) KOTU_SKIP_OR_FAIL(network.Unavailable());
  }
  TestNetwork network;  // first made, last gone
};

// The library asks the program's operator new, so its allocations can be
// made to fail at all.
TEST_F(CInterfaceFailures, TheLibraryAllocatesThroughTheProgramsOperatorNew) {
  kotu_component* c = nullptr;
  FailAllocationOnThisThread(kMostAllocations);
  ASSERT_EQ(kotu_create(&c), KOTU_OK);
  const Allocations asked = StopFailingAllocations();
  EXPECT_GT(asked.asked, 0) << "libkotu.so does not take operator new from the program";
  EXPECT_EQ(kotu_destroy(c), KOTU_OK);
}

// kotu_create with every one of its allocations failing in turn: each time
// KOTU_ERROR_OUT_OF_MEMORY, no component, nothing leaked, and the component
// created before stays the one that hears the engine's reports.
TEST_F(CInterfaceFailures, CreateThatRunsOutOfMemory) {
  kotu_component* warm = nullptr;  // whatever the first component sets up once
  ASSERT_EQ(kotu_create(&warm), KOTU_OK);
  ASSERT_EQ(kotu_destroy(warm), KOTU_OK);

  long failures = 0;
  kotu_component* created = nullptr;
  for (long n = 1;; ++n) {
    ASSERT_LT(n, kMostAllocations);
    const long live = LiveBlocks();
    kotu_component* c = reinterpret_cast<kotu_component*>(&failures);  // any pointer but NULL
    FailAllocationOnThisThread(n);
    const int result = kotu_create(&c);
    const Allocations asked = StopFailingAllocations();
    if (!asked.failed) {
      ASSERT_EQ(result, KOTU_OK);
      ASSERT_NE(c, nullptr);
      created = c;
      break;
    }
    ++failures;
    EXPECT_EQ(result, KOTU_ERROR_OUT_OF_MEMORY) << "allocation " << n << " failed";
    EXPECT_EQ(c, nullptr) << "allocation " << n << " failed";
    EXPECT_EQ(LiveBlocks(), live) << "leaked when allocation " << n << " failed";
  }
  EXPECT_GT(failures, 0);
  ASSERT_EQ(kotu_destroy(created), KOTU_OK);

  // The same while another component runs an engine: a creation that fails
  // leaves that component the one the reports go to.
  Console console;
  Remote remote;
  Heard heard;
  kotu_component* running = nullptr;
  ASSERT_EQ(kotu_create(&running), KOTU_OK);
  ASSERT_EQ(kotu_set_status_message_callback(running, Heard::OnStatus, &heard), KOTU_OK);
  ASSERT_EQ(kotu_set_send_midi_message_callback(running, Heard::OnMidi, &heard), KOTU_OK);
  Findings f;
  ARemoteJoins(f, running, heard, remote);
  ASSERT_EQ(f.Text(), "");
  for (long n = 1; n <= failures; ++n) {
    kotu_component* c = nullptr;
    FailAllocationOnThisThread(n);
    const int result = kotu_create(&c);
    const Allocations asked = StopFailingAllocations();
    ASSERT_TRUE(asked.failed);
    ASSERT_EQ(result, KOTU_ERROR_OUT_OF_MEMORY);
    const std::size_t before = heard.Read([](Heard& h) { return h.midi_.size(); });
    remote.Send(Hex("B0 07 01"));
    EXPECT_TRUE(heard.WaitUntil([before](Heard& h) { return h.midi_.size() > before; }))
        << "after allocation " << n << " of kotu_create failed, the running component hears nothing";
  }
  EXPECT_EQ(kotu_destroy(running), KOTU_OK);
}

// Each kotu_set_*_callback with every one of its allocations failing in
// turn: KOTU_ERROR_OUT_OF_MEMORY and nothing leaked each time; set at last,
// every callback hears what it is for.
TEST_F(CInterfaceFailures, SettingACallbackThatRunsOutOfMemory) {
  Console console;
  kotu_component* c = nullptr;
  ASSERT_EQ(kotu_create(&c), KOTU_OK);
  Heard heard;
  for (const Setter& setter : AllSetters()) {
    long failures = 0;
    for (long n = 1;; ++n) {
      ASSERT_LT(n, kMostAllocations) << setter.name;
      const long live = LiveBlocks();
      FailAllocationOnThisThread(n);
      const int result = setter.set(c, &heard);
      const Allocations asked = StopFailingAllocations();
      if (!asked.failed) {
        ASSERT_EQ(result, KOTU_OK) << setter.name;
        break;
      }
      ++failures;
      EXPECT_EQ(result, KOTU_ERROR_OUT_OF_MEMORY) << setter.name << ", allocation " << n << " failed";
      EXPECT_EQ(LiveBlocks(), live) << setter.name << " leaked when allocation " << n << " failed";
    }
    EXPECT_GT(failures, 0) << setter.name << " allocates nothing to fail";
  }

  Remote remote;
  Findings f;
  ARemoteJoins(f, c, heard, remote);
  EXPECT_EQ(f.Text(), "");
  EXPECT_TRUE(heard.WaitUntil([](Heard& h) { return h.levels_ > 0 && h.remote_midi_ > 0; }));
  EXPECT_EQ(heard.Read([](Heard& h) { return h.admits_; }), 1);
  EXPECT_EQ(heard.Read([](Heard& h) { return h.remotes_; }), std::vector<std::string>{"0 ::ffff:127.0.0.2"});
  EXPECT_TRUE(heard.Read([](Heard& h) {
    for (const std::string& line : h.lines_)
      if (line == "Successfully bound UDP server port 1803.\n") return true;
    return false;
  })) << "the console lines go to the callback";
  EXPECT_EQ(kotu_destroy(c), KOTU_OK);
  EXPECT_EQ(console.Out(), "") << "with the console-line callback set, the library prints nothing";
}

// Callbacks that allocate nothing, so that the blocks counted around a
// failing kotu_initialize_instance are the engine's alone.
std::atomic<int> quiet_status{0};
void KOTU_CALL QuietStatus(void*, const char*, int) { ++quiet_status; }
void KOTU_CALL QuietLevel(void*, int, int) {}
void KOTU_CALL QuietLine(void*, int, int, const char*, int) {}

// kotu_initialize_instance with every one of its allocations failing in
// turn: KOTU_ERROR_OUT_OF_MEMORY, no engine left running, nothing leaked;
// the next call starts one, and a remote joins.
TEST_F(CInterfaceFailures, InitializeThatRunsOutOfMemory) {
  Console console;
  Remote remote;
  kotu_component* c = nullptr;
  ASSERT_EQ(kotu_create(&c), KOTU_OK);
  ASSERT_EQ(kotu_set_status_message_callback(c, QuietStatus, nullptr), KOTU_OK);
  ASSERT_EQ(kotu_set_indicator_level_callback(c, QuietLevel, nullptr), KOTU_OK);
  // An engine started and disposed of once: what the first one sets up for
  // good is not counted as a leak below.
  ASSERT_EQ(kotu_initialize_instance(c), KOTU_OK);
  ASSERT_TRUE(console.WaitForLine("Successfully bound UDP server port 1803."));
  ASSERT_EQ(kotu_dispose(c), KOTU_OK);

  long failures = 0;
  for (long n = 1;; ++n) {
    ASSERT_LT(n, kMostAllocations);
    const long live = LiveBlocks();
    FailAllocationOnThisThread(n);
    const int result = kotu_initialize_instance(c);
    const Allocations asked = StopFailingAllocations();
    if (!asked.failed) {
      ASSERT_EQ(result, KOTU_OK);
      ASSERT_TRUE(console.WaitForLine("Successfully bound UDP server port 1803.", 2));
      ASSERT_EQ(kotu_dispose(c), KOTU_OK);
      break;
    }
    ++failures;
    EXPECT_EQ(result, KOTU_ERROR_OUT_OF_MEMORY) << "allocation " << n << " failed";
    EXPECT_EQ(LiveBlocks(), live) << "leaked when allocation " << n << " failed";
    EXPECT_TRUE(ServerPortFree()) << "an engine still holds its port after allocation " << n << " failed";
    EXPECT_EQ(kotu_process_midi_msg(c, 0x90, 60, 100), KOTU_OK) << "no engine: nothing happens";
  }
  EXPECT_GT(failures, 0);
  EXPECT_EQ(console.Err(), "");

  Heard heard;
  ASSERT_EQ(kotu_set_status_message_callback(c, Heard::OnStatus, &heard), KOTU_OK);
  ASSERT_EQ(kotu_set_send_midi_message_callback(c, Heard::OnMidi, &heard), KOTU_OK);
  Findings f;
  ARemoteJoins(f, c, heard, remote);
  EXPECT_EQ(f.Text(), "");
  EXPECT_EQ(kotu_destroy(c), KOTU_OK);
}

// What the MIDI callback below did at its one message: kotu_dispose or
// kotu_initialize_instance with the `nth` allocation of the server thread
// failing.
struct InsideCall {
  kotu_component* component = nullptr;
  bool initialize = false;
  long nth = 0;
  std::atomic<bool> done{false};
  int result = 1;
  Allocations asked;
} inside;
void KOTU_CALL CallRunningOutOfMemory(void*, int, int, int) {
  if (inside.done) return;
  FailAllocationOnThisThread(inside.nth);
  inside.result = inside.initialize ? kotu_initialize_instance(inside.component) : kotu_dispose(inside.component);
  inside.asked = StopFailingAllocations();
  inside.done = true;
}

// kotu_dispose and kotu_initialize_instance from inside a callback, with
// every one of their allocations failing in turn. Either the call did its
// work (the old engine says goodbye) and says KOTU_OK, or it says
// KOTU_ERROR_OUT_OF_MEMORY and, where it could not hand the work off, has
// shut the old engine down all the same, or else left it running as the
// component's own. Never another code, never an engine running unowned.
TEST_F(CInterfaceFailures, DisposeOrInitializeInsideACallbackThatRunsOutOfMemory) {
  Console console;
  Remote remote;
  kotu_component* c = nullptr;
  ASSERT_EQ(kotu_create(&c), KOTU_OK);
  Heard heard;
  ASSERT_EQ(kotu_set_status_message_callback(c, Heard::OnStatus, &heard), KOTU_OK);
  inside.component = c;
  for (bool initialize : {false, true}) {
    const char* call = initialize ? "kotu_initialize_instance" : "kotu_dispose";
    long failures = 0;
    for (long n = 1;; ++n) {
      ASSERT_LT(n, kMostAllocations) << call;
      // A fresh engine (the one before is disposed of first) and a remote.
      ASSERT_EQ(kotu_set_send_midi_message_callback(c, nullptr, nullptr), KOTU_OK);
      heard.Read([](Heard& h) { return h.status_.clear(), 0; });
      ASSERT_EQ(kotu_initialize_instance(c), KOTU_OK);
      ASSERT_TRUE(heard.WaitUntil([](Heard& h) { return h.Listening(); }));
      remote.rx.Drain(50ms);  // the goodbye of the engine before
      remote.Send(Control("CONNECT/KoTU"));
      auto reply = remote.rx.Receive();
      ASSERT_TRUE(reply && reply->data == Control("CONNECTED/HELOHOY")) << call << ", allocation " << n;

      inside.initialize = initialize;
      inside.nth = n;
      inside.done = false;
      ASSERT_EQ(kotu_set_send_midi_message_callback(c, CallRunningOutOfMemory, nullptr), KOTU_OK);
      remote.Send(Hex("90 3C 64"));
      ASSERT_TRUE(WaitFor([] { return inside.done.load(); })) << call << ", allocation " << n;
      auto next = remote.rx.Receive(1s);
      const bool goodbye = next && next->data == Control("DISCONNECT/KoTU");
      if (!inside.asked.failed) {
        EXPECT_EQ(inside.result, KOTU_OK) << call;
        EXPECT_TRUE(goodbye) << call << ": no goodbye from the old engine";
        EXPECT_GT(failures, 0) << call << " allocates nothing to fail";
        break;
      }
      ++failures;
      const std::string where = std::string(call) + ", allocation " + std::to_string(n) + " failed";
      if (inside.result == KOTU_OK) {
        EXPECT_TRUE(goodbye) << where << ": KOTU_OK, but no goodbye from the old engine";
        continue;
      }
      EXPECT_EQ(inside.result, KOTU_ERROR_OUT_OF_MEMORY) << where;
      if (goodbye) continue;  // shut down, without a new engine
      // Left running: still the component's own.
      EXPECT_FALSE(next) << where << ": " << ToHex(next->data);
      ASSERT_EQ(kotu_process_midi_msg(c, 0x90, 61, 1), KOTU_OK);
      auto sent = remote.rx.Receive();
      EXPECT_TRUE(sent && sent->data == Hex("90 3D 01")) << where << ": the engine left running is not the component's";
    }
  }
  EXPECT_EQ(kotu_destroy(c), KOTU_OK);
}

// Runs `body` in a child process, which has this thread's network, and
// returns what it found (empty: nothing), or why it could not tell.
std::string InChildProcess(const std::function<std::string()>& body, std::chrono::seconds timeout) {
  int pipe_ends[2];
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) return std::string("pipe2: ") + std::strerror(errno);
  const pid_t child = fork();
  if (child < 0) return std::string("fork: ") + std::strerror(errno);
  if (child == 0) {
    close(pipe_ends[0]);
    std::string found;
    try {
      found = body();
    } catch (const std::exception& e) {
      found = std::string("threw: ") + e.what();
    }
    if (found.size() > 4000) found.resize(4000);  // within the pipe's buffer
    const ssize_t written = write(pipe_ends[1], found.data(), found.size());
    _exit(written == static_cast<ssize_t>(found.size()) ? 0 : 3);
  }
  close(pipe_ends[1]);
  std::string found;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool ended = false;
  while (!ended) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{pipe_ends[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[512];
    const ssize_t n = read(pipe_ends[0], buffer, sizeof buffer);
    if (n <= 0) ended = true;
    if (n > 0) found.append(buffer, static_cast<std::size_t>(n));
  }
  close(pipe_ends[0]);
  if (!ended) kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  if (!ended) return found + "the child process did not finish in time";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return found + "the child process ended with status " + std::to_string(status);
  return found;
}

// A user no process of this machine runs as, so that the child's own tasks
// are all that RLIMIT_NPROC counts.
constexpr uid_t kUserOfItsOwn = 61802;

// Sets the soft limit of RLIMIT_NPROC to `tasks`, or back to the hard limit
// (which is not changed: raising it would need CAP_SYS_RESOURCE).
bool LimitThreads(rlim_t tasks) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NPROC, &limit) != 0) return false;
  limit.rlim_cur = tasks == RLIM_INFINITY ? limit.rlim_max : tasks;
  return setrlimit(RLIMIT_NPROC, &limit) == 0;
}

// Set from inside the MIDI callback below.
std::atomic<int> inside_initialize{1};
kotu_component* restarted = nullptr;
Heard* restarted_heard = nullptr;
// At its first message: with no thread to be had, starts a new engine in
// place of the running one from inside the callback.
void KOTU_CALL RestartWithoutThreads(void*, int status, int data1, int data2) {
  if (inside_initialize == 1) {
    LimitThreads(1);
    inside_initialize = kotu_initialize_instance(restarted);
    LimitThreads(RLIM_INFINITY);
  }
  Heard::OnMidi(restarted_heard, status, data1, data2);
}

// The child: the engine's threads refused by the system, at the server's
// start, at the discovery responder's after the server's has started, and
// for the hand-off of a restart from inside a callback.
std::string ThreadsRefused() {
  Findings f;
  Remote remote;
  Heard heard;
  kotu_component* c = nullptr;
  f.Expect(kotu_create(&c) == KOTU_OK, "kotu_create");
  // While the engine's starts fail, callbacks that allocate nothing, so that
  // the blocks counted are the engine's alone.
  f.Expect(kotu_set_status_message_callback(c, QuietStatus, nullptr) == KOTU_OK, "status callback");
  f.Expect(kotu_set_console_line_callback(c, QuietLine, nullptr) == KOTU_OK, "console-line callback");
  // An engine started and disposed of once: what the first one sets up for
  // good is not counted as a leak below.
  f.Expect(kotu_initialize_instance(c) == KOTU_OK, "the first kotu_initialize_instance");
  f.Expect(WaitFor([] { return quiet_status > 0; }), "no status text from the first engine");
  f.Expect(kotu_dispose(c) == KOTU_OK, "the first kotu_dispose");
  if (!f.Text().empty()) return f.Text();
  // Root is never held to RLIMIT_NPROC; the user of its own is.
  if (setgroups(0, nullptr) != 0 || setresgid(kUserOfItsOwn, kUserOfItsOwn, kUserOfItsOwn) != 0 ||
      setresuid(kUserOfItsOwn, kUserOfItsOwn, kUserOfItsOwn) != 0)
    return std::string("cannot become a user of its own: ") + std::strerror(errno);

  // This process is the user's one task: a limit of 1 refuses every new
  // thread, one of 2 lets the server thread start and refuses the next.
  for (rlim_t limit : {1, 2}) {
    const std::string which = limit == 1 ? "the server thread refused" : "the discovery thread refused";
    const long live = LiveBlocks();
    if (!LimitThreads(limit)) return std::string("setrlimit: ") + std::strerror(errno);
    const int result = kotu_initialize_instance(c);
    LimitThreads(RLIM_INFINITY);
    const long leaked = LiveBlocks() - live;
    f.Expect(result == KOTU_ERROR_SYSTEM, which + ": kotu_initialize_instance returned " + std::to_string(result));
    f.Expect(leaked == 0, which + ": leaked " + std::to_string(leaked) + " blocks");
    f.Expect(ServerPortFree(), which + ": an engine still holds the server port");
    f.Expect(kotu_process_midi_msg(c, 0x90, 60, 100) == KOTU_OK, which + ": kotu_process_midi_msg without an engine");
  }
  f.Expect(kotu_set_status_message_callback(c, Heard::OnStatus, &heard) == KOTU_OK, "status callback");
  f.Expect(kotu_set_send_midi_message_callback(c, Heard::OnMidi, &heard) == KOTU_OK, "MIDI callback");
  f.Expect(kotu_set_console_line_callback(c, Heard::OnLine, &heard) == KOTU_OK, "console-line callback");
  ARemoteJoins(f, c, heard, remote);

  // From inside a callback no thread can take the restart over: the old
  // engine is shut down all the same, the call says so, and the host's next
  // kotu_initialize_instance starts a new one.
  restarted = c;
  restarted_heard = &heard;
  f.Expect(kotu_set_send_midi_message_callback(c, RestartWithoutThreads, nullptr) == KOTU_OK, "restart callback");
  remote.Send(Hex("90 3E 64"));
  f.Expect(heard.WaitUntil([](Heard& h) { return h.midi_.size() == 2; }), "the second Note on is not heard");
  f.Expect(inside_initialize == KOTU_ERROR_SYSTEM,
           "inside the callback, kotu_initialize_instance returned " + std::to_string(inside_initialize));
  auto goodbye = remote.rx.Receive();
  f.Expect(goodbye && goodbye->data == Control("DISCONNECT/KoTU"), "no goodbye from the engine shut down inside");
  f.Expect(kotu_set_send_midi_message_callback(c, Heard::OnMidi, &heard) == KOTU_OK, "MIDI callback again");
  ARemoteJoins(f, c, heard, remote);

  f.Expect(kotu_destroy(c) == KOTU_OK, "kotu_destroy");
  const std::vector<std::string> lines = heard.Read([](Heard& h) { return h.lines_; });
  int exits = 0;
  for (const std::string& line : lines) exits += line == "Exiting master.";
  // One for the engine shut down inside the callback, one for the last.
  f.Expect(exits == 2, "\"Exiting master.\" " + std::to_string(exits) + " times, not once per engine that ran");
  return f.Text();
}

TEST_F(CInterfaceFailures, InitializeWhenTheSystemRefusesThreads) {
  if (geteuid() != 0) KOTU_SKIP_OR_FAIL("the test changes its child process's user, which needs root");
  EXPECT_EQ(InChildProcess(ThreadsRefused, 60s), "");
}

}  // namespace
}  // namespace kotu::loopback
