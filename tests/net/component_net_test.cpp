// The component's life as a host lives it: initialise, dispose, initialise
// again, two components, disposal from inside a callback.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "tests/support/engine_probe.h"
#include "tests/support/hub_test.h"
#include "tests/support/thread_hooks.h"

namespace kotu::testing {
namespace {

using ComponentTest = HubTest;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A component whose engine a test can wait on.
struct ProbedComponent : KoTUCLI::KoTU {
  kotu_native::KoTU* Engine() const { return _native_instance; }
};

std::thread NoDisposalThread(kotu_native::ThreadRole role, std::function<void()> body) {
  if (role == kotu_native::ThreadRole::kDisposal)
    throw std::system_error(EAGAIN, std::generic_category(), "disposal thread");
  return std::thread(std::move(body));
}

TEST_F(ComponentTest, RoadOfOneNoteOn) {
  auto probed = std::make_unique<ProbedComponent>();
  ProbedComponent& hub = *probed;
  component = std::move(probed);
  std::mutex m;
  std::vector<std::string> midi;
  std::vector<std::pair<int, int>> levels;
  std::thread::id midi_thread, level_thread;
  component->SendMidiMessageCallback = [&](int s, int d1, int d2) {
    std::lock_guard<std::mutex> hold(m);
    midi.push_back(std::to_string(s) + " " + std::to_string(d1) + " " + std::to_string(d2));
    midi_thread = std::this_thread::get_id();
  };
  component->SetIndicatorLevelCallback = [&](int which, int level) {
    std::lock_guard<std::mutex> hold(m);
    levels.emplace_back(which, level);
    level_thread = std::this_thread::get_id();
  };
  StartComponent();
  Remote a = MakeRemote(), b = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_NO_FATAL_FAILURE(Connect(b));
  // Let the handshakes' activity fall back to 0 and its decay end first.
  ASSERT_TRUE(kotu_native::EngineProbe::WaitForNoDecays(*hub.Engine(), 10s));
  {
    std::lock_guard<std::mutex> hold(m);
    levels.clear();
  }

  a.Send(Hex("90 3C 64"));
  auto relayed = b.rx.Receive();
  ASSERT_TRUE(relayed);
  EXPECT_EQ(ToHex(relayed->data), "90 3C 64");
  EXPECT_TRUE(console->WaitForLine("Note on (channel: 1, note: 60, velocity: 100)"));
  component->Dispose();  // waits for the decay to end

  std::vector<std::pair<int, int>> expected;
  for (int l = 24; l >= 0; --l) expected.emplace_back(0, l);
  std::lock_guard<std::mutex> hold(m);
  EXPECT_EQ(midi, std::vector<std::string>{"144 60 100"});
  EXPECT_EQ(levels, expected);
  EXPECT_NE(midi_thread, std::this_thread::get_id());
  EXPECT_NE(level_thread, std::this_thread::get_id());
  EXPECT_NE(level_thread, midi_thread) << "levels are reported from a decay thread";
}

// The address record of `text` (IPv6 text, or dotted IPv4 in mapped form),
// with a port and a scope that play no part.
KoTUCLI::RemoteAddress AddressOf(const std::string& text) {
  KoTUCLI::RemoteAddress a;
  const std::string v6 = text.find(':') == std::string::npos ? "::ffff:" + text : text;
  EXPECT_EQ(inet_pton(AF_INET6, v6.c_str(), a.bytes), 1) << text;
  a.port_be = 0x3930;
  a.scope_id = 7;
  return a;
}

// A message to every remote but one: the others get it, the one named does
// not (whichever of its addresses, port or scope); a name that is no
// remote's leaves nobody out; one console line and the activity each time,
// as for ProcessMidiMsg.
TEST_F(ComponentTest, ProcessMidiMsgToAllButLeavesOutOnlyTheOneNamed) {
  auto probed = std::make_unique<ProbedComponent>();
  ProbedComponent& hub = *probed;
  component = std::move(probed);
  std::atomic<int> output_rises{0};
  component->SetIndicatorLevelCallback = [&](int which, int level) {
    if (which == 1 && level == 24) output_rises.fetch_add(1);
  };
  component->ProcessMidiMsgToAllBut(AddressOf("2001:db8::16"), 0x90, 60, 100);  // no engine: nothing
  StartComponent();
  Remote a = MakeRemote(), b = MakeRemote(), c = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_NO_FATAL_FAILURE(Connect(b));
  ASSERT_NO_FATAL_FAILURE(Connect(c, NetLab::kHubV4));  // c as an IPv4 remote
  ASSERT_TRUE(kotu_native::EngineProbe::WaitForNoDecays(*hub.Engine(), 10s));

  struct Case {
    std::string except;
    std::vector<const Remote*> hear;
  } cases[] = {
      {a.host->v6, {&b, &c}},         {b.host->v6, {&a, &c}},
      {c.host->v4, {&a, &b}},         {c.host->v6, {&a, &b, &c}},  // c joined from its IPv4 address, not this one
      {"2001:db8::99", {&a, &b, &c}},
  };
  int lines = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.except);
    const int rises = output_rises.load();
    component->ProcessMidiMsgToAllBut(AddressOf(k.except), 0x80, 60, 0);
    ++lines;
    for (const Remote* r : {&a, &b, &c}) {
      const bool hears = std::find(k.hear.begin(), k.hear.end(), r) != k.hear.end();
      std::vector<std::string> got;
      for (const Datagram& d : r->rx.Drain(200ms)) got.push_back(ToHex(d.data));
      EXPECT_EQ(got, hears ? std::vector<std::string>{"80 3C 00"} : std::vector<std::string>{}) << r->host->v6;
    }
    EXPECT_TRUE(console->WaitForLine("Note off: 60 (velocity: 0)", lines));
    ASSERT_TRUE(kotu_native::EngineProbe::WaitForNoDecays(*hub.Engine(), 10s));
    EXPECT_EQ(output_rises.load(), rises + 1) << "the output indicator rose once";
  }
  // What ProcessMidiMsg drops, this drops too, with the same line.
  component->ProcessMidiMsgToAllBut(AddressOf(a.host->v6), 0xE0, 0, 64);
  EXPECT_TRUE(console->WaitForLine("Unknown: 224"));
  for (const Remote* r : {&a, &b, &c}) EXPECT_TRUE(r->rx.Drain(200ms).empty());
  EXPECT_EQ(console->CountLine("Note off: 60 (velocity: 0)"), lines);
}

// Raw MIDI bytes: one datagram, byte for byte, to every remote, with one
// line and one rise of the output activity each; what cannot go out as one
// MIDI datagram is refused with nothing sent and nothing printed.
TEST_F(ComponentTest, ProcessMidiBytesSendsOneDatagramToEveryRemote) {
  auto probed = std::make_unique<ProbedComponent>();
  ProbedComponent& hub = *probed;
  component = std::move(probed);
  std::atomic<int> output_rises{0};
  component->SetIndicatorLevelCallback = [&](int which, int level) {
    if (which == 1 && level == 24) output_rises.fetch_add(1);
  };
  const std::uint8_t bend[] = {0xE3, 0x00, 0x40};
  component->ProcessMidiBytes(bend, sizeof bend);  // no engine: nothing
  StartComponent();
  Remote a = MakeRemote(), b = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_NO_FATAL_FAILURE(Connect(b, NetLab::kHubV4));
  ASSERT_TRUE(kotu_native::EngineProbe::WaitForNoDecays(*hub.Engine(), 10s));

  std::vector<std::uint8_t> long_sysex(1500, 0x11);
  long_sysex.front() = 0xF0;
  long_sysex.back() = 0xF7;
  const struct Case {
    std::vector<std::uint8_t> bytes;
    std::string hex;
    std::string line;
  } cases[] = {
      {{0xE3, 0x00, 0x40}, "E3 00 40", "MIDI bytes: 3 (status: 227)"},
      {{0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}, "F0 7E 7F 06 01 F7", "MIDI bytes: 6 (status: 240)"},
      {{0xC5, 0x07, 0xD5, 0x40, 0xF8}, "C5 07 D5 40 F8", "MIDI bytes: 5 (status: 197)"},
      {{0x90, 0x3C, 0x64, 0x40, 0x64}, "90 3C 64 40 64", "MIDI bytes: 5 (status: 144)"},  // running status
      {{0xFE}, "FE", "MIDI bytes: 1 (status: 254)"},
      {long_sysex, ToHex(long_sysex), "MIDI bytes: 1500 (status: 240)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line);
    const int rises = output_rises.load();
    component->ProcessMidiBytes(k.bytes.data(), k.bytes.size());
    for (const Remote* r : {&a, &b}) {
      std::vector<std::string> got;
      for (const Datagram& d : r->rx.Drain(200ms)) got.push_back(ToHex(d.data));
      EXPECT_EQ(got, std::vector<std::string>{k.hex}) << r->host->v6;
    }
    EXPECT_TRUE(console->WaitForLine(k.line));
    EXPECT_EQ(console->CountLine(k.line), 1);
    ASSERT_TRUE(kotu_native::EngineProbe::WaitForNoDecays(*hub.Engine(), 10s));
    EXPECT_EQ(output_rises.load(), rises + 1) << "the output indicator rose once";
  }

  std::vector<std::uint8_t> too_long(1501, 0x11);
  too_long.front() = 0xF0;
  const std::uint8_t data_first[] = {0x40, 0x64};
  const std::uint8_t zero_first[] = {0x00, 0x43, 0x4F};
  const struct Refused {
    const std::uint8_t* bytes;
    std::size_t length;
    const char* what;
  } refused[] = {
      {bend, 0, "no bytes"},
      {nullptr, 3, "no buffer"},
      {too_long.data(), too_long.size(), "1501 bytes"},
      {data_first, sizeof data_first, "a data byte first"},
      {zero_first, sizeof zero_first, "a zero first"},
  };
  const std::size_t lines = console->Out().size();
  for (const Refused& k : refused) {
    SCOPED_TRACE(k.what);
    EXPECT_THROW(component->ProcessMidiBytes(k.bytes, k.length), std::invalid_argument);
  }
  for (const Remote* r : {&a, &b}) EXPECT_TRUE(r->rx.Drain(300ms).empty());
  EXPECT_EQ(console->Out().size(), lines) << "nothing printed for what is refused";
}

TEST_F(ComponentTest, DisposeTwiceAndInitializeAgainBindsTheFirstPortsAgain) {
  component = std::make_unique<KoTUCLI::KoTU>();
  StartComponent();
  Remote a = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  component->Dispose();
  component->Dispose();
  EXPECT_EQ(ToHex(a.rx.Receive()->data), ToHex(Control("DISCONNECT/KoTU")));
  component->ProcessMidiMsg(0x90, 60, 100);
  EXPECT_EQ(console->CountLine("Note on: 60 (velocity: 100)"), 0) << "no engine, nothing happens";

  component->InitializeInstance();
  ASSERT_NO_FATAL_FAILURE(WaitForBound(1802, 1812, 2));
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  EXPECT_TRUE(console->WaitForText("New remote: 2001:db8::16/"));
}

TEST_F(ComponentTest, SecondInitializeReplacesTheRunningEngineCleanly) {
  component = std::make_unique<KoTUCLI::KoTU>();
  StartComponent();
  Remote a = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  component->InitializeInstance();
  ASSERT_NO_FATAL_FAILURE(WaitForBound(1802, 1812, 2));
  auto bye = a.rx.Receive();
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->data, Control("DISCONNECT/KoTU")) << "the first engine was shut down";
  EXPECT_EQ(console->CountLine("Successfully bound UDP server port 1802."), 2) << "and its ports are free again";
  EXPECT_EQ(console->CountLine("Cannot bind UDP server port 1802."), 0);
}

TEST_F(ComponentTest, ReportsOfEveryEngineGoToTheNewestComponent) {
  auto first = std::make_unique<KoTUCLI::KoTU>();
  std::atomic<int> first_calls{0}, second_calls{0};
  first->SendMidiMessageCallback = [&](int, int, int) { ++first_calls; };
  first->InitializeInstance();
  ASSERT_NO_FATAL_FAILURE(WaitForBound());
  component = std::make_unique<KoTUCLI::KoTU>();
  component->SendMidiMessageCallback = [&](int, int, int) { ++second_calls; };
  component->InitializeInstance();
  ASSERT_NO_FATAL_FAILURE(WaitForBound(1803, 1813));

  Remote a = MakeRemote(), b = MakeRemote();
  a.tx.SendTo(NetLab::kHubV6, 1802, Control("CONNECT/KoTU"));
  b.tx.SendTo(NetLab::kHubV6, 1803, Control("CONNECT/KoTU"));
  ASSERT_TRUE(a.rx.Receive());
  ASSERT_TRUE(b.rx.Receive());
  a.tx.SendTo(NetLab::kHubV6, 1802, Hex("90 3C 64"));
  b.tx.SendTo(NetLab::kHubV6, 1803, Hex("90 3C 64"));
  ASSERT_TRUE(console->WaitForLine("Note on (channel: 1, note: 60, velocity: 100)", 2));
  first.reset();
  EXPECT_EQ(second_calls, 2);
  EXPECT_EQ(first_calls, 0);
}

// Dispose from inside each callback: it returns at once, the engine still
// shuts down completely (goodbyes, last line) on a thread of its own, and the
// component's destructor waits for that: when it returns the old engine has
// printed its last line, so no report of it can come any more. Also when no
// thread can be started for the shutdown: then the engine's own thread
// finishes it, nothing leaks (AddressSanitizer) and Dispose does not throw.
TEST_F(ComponentTest, DisposeFromInsideEachCallbackNeitherBlocksNorEndsTheProcess) {
  enum Which { kMidi, kStatus, kLevel };
  int round = 0;
  for (bool thread_for_it : {true, false}) {
    std::optional<ThreadHooksInPlace> hooks;
    if (!thread_for_it) hooks.emplace(kotu_native::ThreadHooks{&NoDisposalThread, nullptr});
    for (Which which : {kMidi, kStatus, kLevel}) {
      SCOPED_TRACE(::testing::Message() << "callback " << which
                                        << (thread_for_it ? "" : ", no thread for the shutdown"));
      ++round;
      const std::size_t masters_before = console->Out().size();
      component = std::make_unique<KoTUCLI::KoTU>();
      std::promise<Clock::duration> returned;
      // The handshake's own activity reaches the level callback too, on a
      // thread of its own, possibly before the hub has answered: the
      // callbacks act only once the remote is in.
      std::atomic<bool> armed{false}, once{false}, threw{false};
      auto dispose_here = [&] {
        if (!armed || once.exchange(true)) return;
        const auto start = Clock::now();
        try {
          component->Dispose();
        } catch (...) {
          threw = true;
        }
        returned.set_value(Clock::now() - start);
      };
      Remote a = MakeRemote();
      if (which == kMidi) component->SendMidiMessageCallback = [&](int, int, int) { dispose_here(); };
      if (which == kLevel) component->SetIndicatorLevelCallback = [&](int, int) { dispose_here(); };
      component->InitializeInstance();
      ASSERT_NO_FATAL_FAILURE(WaitForBound(1802, 1812, round));
      ASSERT_NO_FATAL_FAILURE(Connect(a));
      armed = true;
      // The status line is refreshed after each registry change.
      if (which == kStatus) component->SetStatusMessageCallback = [&](const std::string&) { dispose_here(); };
      if (which == kStatus) {
        Remote b = MakeRemote();
        b.Send(Control("CONNECT/KoTU"));
      } else {
        a.Send(Hex("90 3C 64"));
      }
      auto took = returned.get_future();
      ASSERT_EQ(took.wait_for(10s), std::future_status::ready);
      EXPECT_LT(took.get(), 500ms);
      EXPECT_FALSE(threw);
      component->ProcessMidiMsg(0x90, 1, 1);  // disposed: does nothing
      component.reset();
      EXPECT_NE(console->Out().find("Exiting master.", masters_before), std::string::npos)
          << "the shutdown had finished when the destructor returned";
      auto bye = a.rx.Receive(5s);
      ASSERT_TRUE(bye);
      EXPECT_EQ(bye->data, Control("DISCONNECT/KoTU"));
      EXPECT_EQ(console->CountLine("Note on: 1 (velocity: 1)"), 0);
      lab = std::make_unique<NetLab>();  // fresh ports and hosts for the next round
    }
  }
  EXPECT_EQ(console->Err(), "");
}

// The component destroyed from inside its own MIDI callback: it hears no
// report from then on, and its engine is shut down all the same (goodbyes,
// last line) on a thread of its own, which the destructor cannot wait for.
TEST_F(ComponentTest, DestroyingTheComponentFromInsideItsCallbackStillShutsTheEngineDown) {
  auto* hub = new KoTUCLI::KoTU();
  std::atomic<int> calls{0};
  std::promise<void> destroyed;
  hub->SendMidiMessageCallback = [&](int, int, int) {
    if (calls++ != 0) return;
    delete hub;
    destroyed.set_value();
  };
  hub->InitializeInstance();
  ASSERT_NO_FATAL_FAILURE(WaitForBound());
  Remote a = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  a.Send(Hex("90 3C 64"));
  ASSERT_EQ(destroyed.get_future().wait_for(10s), std::future_status::ready);
  auto bye = a.rx.Receive();
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->data, Control("DISCONNECT/KoTU"));
  EXPECT_TRUE(console->WaitForText("Exiting master."));
  a.Send(Hex("90 3C 64"));  // nobody there any more
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(KoTUCLI::KoTU::_cli_instance.With([](const KoTUCLI::KoTU* current) { return current; }), nullptr);
}

// InitializeInstance from inside a callback: it returns at once; the old
// engine shuts down, and only then does the new one start, on the first
// ports again. Nothing of the old engine is printed after its last line.
TEST_F(ComponentTest, InitializeFromInsideACallbackStartsTheNewEngineAfterTheOldHasGone) {
  component = std::make_unique<KoTUCLI::KoTU>();
  std::atomic<int> calls{0};
  std::promise<void> returned;
  component->SendMidiMessageCallback = [&](int, int, int) {
    if (calls++ != 0) return;
    component->InitializeInstance();
    returned.set_value();
  };
  StartComponent();
  Remote a = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  a.Send(Hex("90 3C 64"));
  ASSERT_EQ(returned.get_future().wait_for(10s), std::future_status::ready);
  auto bye = a.rx.Receive();
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->data, Control("DISCONNECT/KoTU"));
  ASSERT_NO_FATAL_FAILURE(WaitForBound(1802, 1812, 2));

  const std::string out = console->Out();
  const auto last = out.find("Exiting master.");
  ASSERT_NE(last, std::string::npos);
  const std::string before = out.substr(0, last), after = out.substr(last + 15);
  auto count = [](const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  for (const char* line : {"Starting server thread...\n", "Starting auto-discover thread...\n",
                           "Successfully bound UDP server port 1802.\n"}) {
    EXPECT_EQ(count(before, line), 1) << line;
    EXPECT_EQ(count(after, line), 1) << line;
  }
  for (const char* line : {"Exiting server thread.\n", "Exiting auto-discover thread.\n"}) {
    EXPECT_EQ(count(before, line), 1) << line;
    EXPECT_EQ(count(after, line), 0) << line;
  }
  EXPECT_TRUE(after.starts_with("Starting ")) << "the new engine's first line follows the old one's last";

  ASSERT_NO_FATAL_FAILURE(Connect(a));  // the new engine takes remotes
  a.Send(Hex("90 3C 64"));
  EXPECT_TRUE(console->WaitForLine("Note on (channel: 1, note: 60, velocity: 100)", 2));
  component->Dispose();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(console->Err(), "");
}

}  // namespace
}  // namespace kotu::testing
