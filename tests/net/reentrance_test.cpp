// Dispose and InitializeInstance called from inside every callback, on every
// thread that callback runs on, with and without a thread to hand the
// shutdown to; and the console-line sink calling ProcessMidiMsg on each line
// the server prints about a remote. One table of cases: each must return at
// once, shut the old engine down completely (goodbyes, its last line), start
// the new one where asked, and leave the host's next call free to return.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/support/hub_test.h"
#include "tests/support/thread_hooks.h"

namespace kotu::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using KoTUCLI::ConsoleLineKind;
using KoTUCLI::ConsoleStream;

// Runs `work` and waits for it; a call that has not returned after
// `timeout` is a deadlock, which ends the test program with a message
// (a hung test would otherwise hold CI until its time limit).
void MustReturnWithin(std::chrono::seconds timeout, const std::string& what, const std::function<void()>& work) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> hold(m);
    if (!cv.wait_for(hold, timeout, [&] { return done; })) {
      std::fprintf(stderr, "DEADLOCK: %s did not return within %llds\n", what.c_str(),
                   static_cast<long long>(timeout.count()));
      std::fflush(stderr);
      std::_Exit(3);
    }
  });
  work();
  {
    std::lock_guard<std::mutex> hold(m);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
}

std::thread NoDisposalThread(kotu_native::ThreadRole role, std::function<void()> body) {
  if (role == kotu_native::ThreadRole::kDisposal)
    throw std::system_error(EAGAIN, std::generic_category(), "disposal thread");
  return std::thread(std::move(body));
}

// The callback that calls back into the component, and the thread it runs
// on when it does.
enum class Where {
  kMidiOnServer,          // SendMidiMessageCallback, a remote's Note on
  kRemoteMidiOnServer,    // RemoteMidiMessageCallback, the same Note on
  kRemoteEventOnServer,   // RemoteEventCallback, a second remote joining
  kAdmitOnServer,         // AdmitRemoteCallback, the same join
  kStatusOnNamesThread,   // SetStatusMessageCallback, the status after it, on the names thread
  kLevelOnDecay,          // SetIndicatorLevelCallback, the Note on's activity
  kSinkOnServer,          // ConsoleLineCallback, the Note on's decoded line
  kSinkOnDiscovery,       // ConsoleLineCallback, a probe's line
  kSinkInProcessMidiMsg,  // ConsoleLineCallback, the host's own Note on line
  kSinkEndingADisposal,   // ConsoleLineCallback, "Exiting master." of an engine
                          // disposed of from the MIDI callback: on the
                          // hand-off thread, or (without one) on the server
                          // thread that finishes the shutdown
};
enum class Call { kDispose, kInitialize };

struct Case {
  Where where;
  Call call;
  bool hand_off;  // a thread can be had for the hand-off
};

std::string Name(const Case& c) {
  static const char* const where[] = {"Midi",
                                      "RemoteMidi",
                                      "RemoteEvent",
                                      "Admit",
                                      "Status",
                                      "Level",
                                      "SinkOnServer",
                                      "SinkOnDiscovery",
                                      "SinkInProcessMidiMsg",
                                      "SinkEndingADisposal"};
  return std::string(where[static_cast<int>(c.where)]) + (c.call == Call::kDispose ? "_Dispose" : "_Initialize") +
         (c.hand_off ? "" : "_NoHandOffThread");
}

std::vector<Case> AllCases() {
  std::vector<Case> cases;
  for (bool hand_off : {true, false})
    for (Call call : {Call::kDispose, Call::kInitialize})
      for (int w = 0; w <= static_cast<int>(Where::kSinkEndingADisposal); ++w)
        cases.push_back({static_cast<Where>(w), call, hand_off});
  return cases;
}

// The fixture's teardown destroys the component: a deadlock there (a
// failed case leaves one behind) ends the program too, rather than holding
// the run until its time limit.
class WatchedHubTest : public HubTest {
 protected:
  void TearDown() override {
    MustReturnWithin(30s, "the test's teardown", [this] { HubTest::TearDown(); });
  }
};

class ReentranceTest : public WatchedHubTest, public ::testing::WithParamInterface<Case> {};

TEST_P(ReentranceTest, CallFromInsideReturnsAtOnceAndTheEngineStillEnds) {
  const Case c = GetParam();
  std::optional<ThreadHooksInPlace> hooks;
  if (!c.hand_off) hooks.emplace(kotu_native::ThreadHooks{&NoDisposalThread, nullptr});
  const std::thread::id test_thread = std::this_thread::get_id();

  component = std::make_unique<KoTUCLI::KoTU>();
  std::atomic<bool> armed{false}, once{false}, disposed_from_midi{false};
  std::atomic<bool> threw{false};
  std::promise<Clock::duration> returned;
  auto act = [&] {
    if (!armed || once.exchange(true)) return;
    const auto start = Clock::now();
    try {
      if (c.call == Call::kDispose)
        component->Dispose();
      else
        component->InitializeInstance();
    } catch (...) {
      threw = true;
    }
    returned.set_value(Clock::now() - start);
  };

  // The sink passes every line on to the console, where the fixture reads
  // it, and acts on the case's line.
  auto line_of_the_case = [&](std::string_view line) {
    switch (c.where) {
      case Where::kSinkOnServer:
        return line == "Note on (channel: 1, note: 60, velocity: 100)\n";
      case Where::kSinkOnDiscovery:
        return line.starts_with("Auto-discover received");
      case Where::kSinkInProcessMidiMsg:
        return line == "Note on: 60 (velocity: 100)\n";
      case Where::kSinkEndingADisposal:
        return line == "Exiting master." && std::this_thread::get_id() != test_thread && disposed_from_midi;
      default:
        return false;
    }
  };
  component->ConsoleLineCallback = [&](ConsoleStream stream, ConsoleLineKind, std::string_view line) {
    std::FILE* to = stream == ConsoleStream::Error ? stderr : stdout;
    std::fwrite(line.data(), 1, line.size(), to);
    std::fflush(to);
    if (line_of_the_case(line)) act();
  };
  switch (c.where) {
    case Where::kMidiOnServer:
      component->SendMidiMessageCallback = [&](int, int, int) { act(); };
      break;
    case Where::kRemoteMidiOnServer:
      component->RemoteMidiMessageCallback = [&](const KoTUCLI::RemoteAddress&, int, int, int) { act(); };
      break;
    case Where::kRemoteEventOnServer:
      component->RemoteEventCallback = [&](KoTUCLI::RemoteEvent, const KoTUCLI::RemoteAddress&) { act(); };
      break;
    case Where::kAdmitOnServer:
      component->AdmitRemoteCallback = [&](const KoTUCLI::RemoteAddress&, int, std::string&) {
        act();
        return true;
      };
      break;
    case Where::kStatusOnNamesThread:
      component->SetStatusMessageCallback = [&](const std::string&) { act(); };
      break;
    case Where::kLevelOnDecay:
      component->SetIndicatorLevelCallback = [&](int, int) { act(); };
      break;
    case Where::kSinkEndingADisposal:
      component->SendMidiMessageCallback = [&](int, int, int) {
        if (!armed || disposed_from_midi.exchange(true)) return;
        component->Dispose();
      };
      break;
    default:
      break;
  }

  component->InitializeInstance();
  ASSERT_NO_FATAL_FAILURE(WaitForBound());
  Remote a = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  armed = true;

  switch (c.where) {
    case Where::kRemoteEventOnServer:
    case Where::kAdmitOnServer:
    case Where::kStatusOnNamesThread: {
      Remote b = MakeRemote();
      b.Send(Control("CONNECT/KoTU"));
      break;
    }
    case Where::kSinkOnDiscovery:
      a.tx.SendTo(NetLab::kHubV6, 1812, ToBytes("PING/KoTU"));
      break;
    case Where::kSinkInProcessMidiMsg:
      MustReturnWithin(20s, "ProcessMidiMsg", [&] { component->ProcessMidiMsg(0x90, 60, 100); });
      break;
    default:
      a.Send(Hex("90 3C 64"));
      break;
  }

  auto took = returned.get_future();
  ASSERT_EQ(took.wait_for(10s), std::future_status::ready) << "the callback did not call in";
  EXPECT_LT(took.get(), 2s) << "the call from inside waited for the shutdown";

  // The old engine has gone: its goodbye reached the remote (after the
  // host's own note, where that went out before it).
  auto bye = a.rx.Receive(5s);
  if (bye && c.where == Where::kSinkInProcessMidiMsg && ToHex(bye->data) == "90 3C 64") bye = a.rx.Receive(5s);
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->data, Control("DISCONNECT/KoTU"));

  // Where the shutdown of a new engine's start could not be handed off,
  // the start is refused (and the old engine still shut down).
  const bool restarts = c.call == Call::kInitialize && c.hand_off;
  EXPECT_EQ(threw.load(), c.call == Call::kInitialize && !c.hand_off);
  if (restarts) {
    ASSERT_NO_FATAL_FAILURE(WaitForBound(1802, 1812, 2));
    ASSERT_NO_FATAL_FAILURE(Connect(a));  // the new engine takes remotes
  }

  // The host's next call on its own thread returns; when it does, the old
  // engine has printed its last line.
  MustReturnWithin(20s, "the component's destructor", [&] {
    if (c.where != Where::kSinkInProcessMidiMsg) component->ProcessMidiMsg(0x90, 1, 1);
    component.reset();
  });
  const std::string out = console->Out();
  int masters = 0;
  for (auto at = out.find("Exiting master."); at != std::string::npos; at = out.find("Exiting master.", at + 1))
    ++masters;
  EXPECT_EQ(masters, restarts ? 2 : 1);
  if (!restarts) {
    EXPECT_EQ(console->CountLine("Note on: 1 (velocity: 1)"), 0) << "disposed: nothing is sent";
  }
  EXPECT_EQ(console->Err(), "");
}

INSTANTIATE_TEST_SUITE_P(EveryCallbackEveryThread, ReentranceTest, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return Name(info.param); });

// The lines the server prints about remotes, each with what makes it be
// printed, for a sink that plays a note from inside ProcessMidiMsg there.
struct LineCase {
  const char* name;
  const char* line_starts;
  // What the test does to make the server print it, with A (connected) and
  // B (connected, for the lines about a known remote) and C (a stranger).
  std::function<void(Remote& a, Remote& b, Remote& c)> cause;
};

class SinkPlaysTest : public WatchedHubTest, public ::testing::WithParamInterface<int> {};

const LineCase kLineCases[] = {
    {"NewRemote", "New remote: 2001:db8::18/", [](Remote&, Remote&, Remote& c) { c.Send(Control("CONNECT/KoTU")); }},
    {"Reconnecting", "Existing remote 2001:db8::17/",
     [](Remote&, Remote& b, Remote&) { b.Send(Control("CONNECT/KoTU")); }},
    {"Disconnecting", "2001:db8::17/", [](Remote&, Remote& b, Remote&) { b.Send(Control("DISCONNECT/KoTU")); }},
    {"UnknownSource", "Unknown source without proper connection request.",
     [](Remote&, Remote&, Remote& c) { c.Send(Hex("90 3C 64")); }},
    {"ControlPacket", "Control packet: CONNECT/KoTU",
     [](Remote&, Remote&, Remote& c) { c.Send(Control("CONNECT/KoTU")); }},
};

// The sink may call ProcessMidiMsg on any line: the server prints none of
// them while it holds a lock that the call takes.
TEST_P(SinkPlaysTest, ProcessMidiMsgFromTheSinkReachesTheRemotes) {
  const LineCase& lc = kLineCases[GetParam()];
  component = std::make_unique<KoTUCLI::KoTU>();
  std::atomic<bool> armed{false}, once{false};
  component->ConsoleLineCallback = [&](ConsoleStream stream, ConsoleLineKind, std::string_view line) {
    std::FILE* to = stream == ConsoleStream::Error ? stderr : stdout;
    std::fwrite(line.data(), 1, line.size(), to);
    std::fflush(to);
    if (armed && line.starts_with(lc.line_starts) && !once.exchange(true)) component->ProcessMidiMsg(0xB0, 7, 100);
  };
  component->InitializeInstance();
  ASSERT_NO_FATAL_FAILURE(WaitForBound());
  Remote a = MakeRemote(), b = MakeRemote(), c = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_NO_FATAL_FAILURE(Connect(b));
  armed = true;
  lc.cause(a, b, c);

  bool heard = false;
  for (auto d = a.rx.Receive(5s); d && !heard; d = a.rx.Receive(5s)) heard = ToHex(d->data) == "B0 07 64";
  EXPECT_TRUE(heard) << "the note played from the sink on \"" << lc.line_starts << "\" never reached A";
  // And the server goes on: it still answers and relays.
  b.rx.Drain();
  ASSERT_NO_FATAL_FAILURE(Connect(b));
  b.Send(Hex("90 3D 64"));
  bool relayed = false;
  for (auto d = a.rx.Receive(5s); d && !relayed; d = a.rx.Receive(5s)) relayed = ToHex(d->data) == "90 3D 64";
  EXPECT_TRUE(relayed);
  MustReturnWithin(20s, "the component's destructor", [&] { component.reset(); });
}

INSTANTIATE_TEST_SUITE_P(ServerLines, SinkPlaysTest, ::testing::Range(0, static_cast<int>(std::size(kLineCases))),
                         [](const ::testing::TestParamInfo<int>& info) { return kLineCases[info.param].name; });

}  // namespace
}  // namespace kotu::testing
