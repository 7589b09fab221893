// The component's callback slots and the bridge, without an engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/bridge.h"
#include "host/kotu_cli.h"

namespace KoTUCLI {
namespace {

// Both components are alive while the three reports run, and each callback puts its own name
// before what it records. A report that went to the older component would therefore show up as
// "first 144" and fail the comparison.
TEST(Bridge, ReportsGoToTheMostRecentComponent) {
  std::vector<std::string> seen;
  KoTU first;
  first.SendMidiMessageCallback = [&](int s, int, int) { seen.push_back("first " + std::to_string(s)); };
  KoTU second;
  second.SendMidiMessageCallback = [&](int s, int, int) { seen.push_back("second " + std::to_string(s)); };
  second.SetIndicatorLevelCallback = [&](int w, int l) {
    seen.push_back("level " + std::to_string(w) + "," + std::to_string(l));
  };
  second.SetStatusMessageCallback = [&](const std::string& t) { seen.push_back("status " + t); };

  send_midi_message(144, 60, 100);
  set_indicator_level(1, 24);
  // The byte 0xe9 is not valid UTF-8 before "t", so this also checks that the text reaches the
  // slot byte for byte. The escape ends there because "t" is no hexadecimal digit.
  set_status_text("Listening on: h\xe9te:1802");
  EXPECT_EQ(seen, (std::vector<std::string>{"second 144", "level 1,24", "status Listening on: h\xe9te:1802"}));
}

// Of the four MIDI reports only the second meets a filled slot, so the count must end at 1: the
// first finds the slot empty, the third finds it cleared, the fourth comes after the component is
// gone.
TEST(Bridge, EmptySlotsAndDestroyedComponentsDropReports) {
  int calls = 0;
  {
    // The inner scope ends this component's life before the checks below, which need a bridge with
    // no component behind it. The counter lives outside so that it can still be read then.
    KoTU component;
    send_midi_message(144, 60, 100);  // empty slot
    component.SendMidiMessageCallback = [&](int, int, int) { ++calls; };
    send_midi_message(144, 60, 100);
    component.SendMidiMessageCallback = nullptr;
    send_midi_message(144, 60, 100);
  }
  // With runs the function on the current component and returns its result. The destructor must
  // have taken the component out, or a dangling pointer would come back here and the three reports
  // below would go through it.
  EXPECT_EQ(KoTU::_cli_instance.With([](const KoTU* c) { return c; }), nullptr);
  send_midi_message(144, 60, 100);  // no component at all
  set_status_text("x");
  set_indicator_level(0, 1);
  EXPECT_EQ(calls, 1);
}

// A destructor may only clear the current component if that is the one being destroyed. If it
// cleared it in any case, the check would find null here, and the reports of the living component
// would be lost.
TEST(Bridge, DestroyingAnOlderComponentKeepsTheCurrentOne) {
  // It is held on the heap so that it can go first: two plain locals would be destroyed in reverse
  // order, the younger before the older.
  auto older = std::make_unique<KoTU>();
  KoTU current;
  older.reset();
  EXPECT_EQ(KoTU::_cli_instance.With([](const KoTU* c) { return c; }), &current);
}

// The two slots throw different things: an exception whose what() text belongs in the report, and
// an int, which has no text and is reported as "unknown exception". Neither may leave the bridge
// call, or the test would end at the first report.
TEST(Bridge, ThrowingCallbackIsContainedAndReported) {
  KoTU component;
  component.SendMidiMessageCallback = [](int, int, int) { throw std::runtime_error("synth went away"); };
  component.SetStatusMessageCallback = [](const std::string&) { throw 42; };
  testing::internal::CaptureStderr();
  send_midi_message(144, 60, 100);
  set_status_text("x");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "Host callback SendMidiMessageCallback failed: synth went away\n"
            "Host callback SetStatusMessageCallback failed: unknown exception\n");
}

TEST(Bridge, SlotsMayBeReassignedWhileReportsRun) {
  // Run under ThreadSanitizer this also shows that assignment and reading
  // never race.
  KoTU component;
  // The callbacks add to these on the reporter thread while the loop below reads them on this one,
  // hence atomics. They are captured by reference, so the reporter must be joined before they go.
  std::atomic<int> a{0}, b{0};
  std::atomic<bool> stop{false};
  std::thread reporter([&] {
    while (!stop) send_midi_message(144, 1, 2);
  });
  // The deadline bounds the wait: if a new callback were never picked up, its counter would stay 0
  // and the checks at the end would fail, instead of the loop running forever.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int i = 0; (a == 0 || b == 0) && std::chrono::steady_clock::now() < deadline; ++i) {
    // Odd rounds install the callback that counts in a, even rounds the one that counts in b. In
    // rounds 0, 100, 200 and so on the callback just set is cleared at once, so the reporter can
    // meet an empty slot too.
    if (i % 2)
      component.SendMidiMessageCallback = [&](int, int, int) { ++a; };
    else
      component.SendMidiMessageCallback = [&](int, int, int) { ++b; };
    if (i % 100 == 0) component.SendMidiMessageCallback = nullptr;
    std::this_thread::yield();
  }
  // The order matters: the flag ends the reporter's loop, then join waits for its last call. Only
  // after that may the counters and the component be destroyed, and a std::thread still joinable
  // at its destruction would end the program.
  stop = true;
  reporter.join();
  EXPECT_GT(a, 0) << "each newly assigned callback is the one that runs";
  EXPECT_GT(b, 0);
}

// Takes the address in network order and writes the port through its two bytes, high one first, so
// the result is the same on a host of either byte order: 0x07 and 0x0a give 7 * 256 + 10 = 1802.
// The copy checks no bounds, so the list must not be longer than the bytes field; the callers pass
// 16.
RemoteAddress AddressOf(std::initializer_list<std::uint8_t> bytes, std::uint8_t port_high, std::uint8_t port_low) {
  RemoteAddress a;
  std::copy(bytes.begin(), bytes.end(), a.bytes);
  auto* port = reinterpret_cast<std::uint8_t*>(&a.port_be);
  port[0] = port_high;
  port[1] = port_low;
  return a;
}

TEST(RemoteAddressText, TextPortAndFamily) {
  struct Case {
    RemoteAddress address;
    const char* text;
    std::uint16_t port;
    bool v4;
  } cases[] = {
      {AddressOf({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x16}, 0x07, 0x0a), "2001:db8::16", 1802,
       false},
      {AddressOf({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}, 0x02, 0x2b), "fe80::1", 555, false},
      {AddressOf({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7}, 0xff, 0xff), "::ffff:192.0.2.7", 65535,
       true},
      {AddressOf({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xfe, 192, 0, 2, 7}, 0, 1), "::fffe:c000:207", 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AddressText(c.address), c.text);
    EXPECT_EQ(c.address.Port(), c.port) << c.text;
    EXPECT_EQ(c.address.IsV4Mapped(), c.v4) << c.text;
  }
}

// The reports about remotes follow the same rules as the first three.
TEST(Bridge, RemoteReportsGoToTheCurrentComponentAndAreContained) {
  const RemoteAddress a = AddressOf({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x16}, 0x07, 0x0a);
  // A text that no callback here writes, so that it shows whether admit_remote leaves the reason
  // alone when there is nobody to ask.
  std::string reason = "unchanged";
  deliver_midi_message(a, 144, 60, 100);  // no component at all
  report_remote_event(RemoteEvent::Joined, a);
  EXPECT_EQ(admit_remote(a, 0, reason), Admission::kNoCheck);

  std::vector<std::string> seen;
  KoTU component;
  EXPECT_EQ(admit_remote(a, 0, reason), Admission::kNoCheck) << "empty slot";
  EXPECT_EQ(reason, "unchanged");
  deliver_midi_message(a, 144, 60, 100);
  component.SendMidiMessageCallback = [&](int s, int d1, int d2) {
    seen.push_back("midi " + std::to_string(s) + " " + std::to_string(d1) + " " + std::to_string(d2));
  };
  deliver_midi_message(a, 144, 60, 100);  // without a source slot, as before
  // With both MIDI slots filled, one delivery calls both, the plain one first: the expected list
  // has "midi 194 5 -1" directly before the "from" entry.
  component.RemoteMidiMessageCallback = [&](const RemoteAddress& from, int s, int d1, int d2) {
    seen.push_back("from " + AddressText(from) + " " + std::to_string(s) + " " + std::to_string(d1) + " " +
                   std::to_string(d2));
  };
  component.RemoteEventCallback = [&](RemoteEvent e, const RemoteAddress& at) {
    seen.push_back("event " + std::to_string(static_cast<int>(e)) + " " + AddressText(at) + "/" +
                   std::to_string(at.Port()));
  };
  // The callback writes a reason whether or not it admits, and refuses from two connected remotes
  // on: asked with 1 it admits, asked with 2 it refuses.
  component.AdmitRemoteCallback = [&](const RemoteAddress& at, int connected, std::string& why) {
    seen.push_back("asked " + AddressText(at) + " " + std::to_string(connected));
    why = "full";
    return connected < 2;
  };
  deliver_midi_message(a, 194, 5, -1);
  report_remote_event(RemoteEvent::Left, a);
  reason.clear();
  EXPECT_EQ(admit_remote(a, 1, reason), Admission::kAdmitted);
  // Cleared again because the admitting call has already written "full"; otherwise the check below
  // could pass on that old text.
  reason.clear();
  EXPECT_EQ(admit_remote(a, 2, reason), Admission::kRefused);
  EXPECT_EQ(reason, "full");
  // The two deliveries made with no component and with an empty slot leave no entry, so the list
  // starts with the first one after the plain slot was filled.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"midi 144 60 100", "midi 194 5 -1", "from 2001:db8::16 194 5 -1",
                                      "event 2 2001:db8::16/1802", "asked 2001:db8::16 1", "asked 2001:db8::16 2"}));

  // Now all four slots throw. The first exception must not keep the second MIDI slot from being
  // called, so one delivery yields two of the four lines expected on stderr.
  component.SendMidiMessageCallback = [](int, int, int) { throw std::runtime_error("synth gone"); };
  component.RemoteMidiMessageCallback = [](const RemoteAddress&, int, int, int) { throw 1; };
  component.RemoteEventCallback = [](RemoteEvent, const RemoteAddress&) { throw std::runtime_error("x"); };
  component.AdmitRemoteCallback = [](const RemoteAddress&, int, std::string&) -> bool {
    throw std::runtime_error("no list");
  };
  testing::internal::CaptureStderr();
  deliver_midi_message(a, 144, 60, 100);
  report_remote_event(RemoteEvent::Reconnected, a);
  reason.clear();
  // A check that fails must not let a remote in, so the exception turns into a refusal with a
  // fixed reason; the exception's own text, "no list", goes to stderr only.
  const Admission admission = admit_remote(a, 0, reason);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Host callback SendMidiMessageCallback failed: synth gone\n"
            "Host callback RemoteMidiMessageCallback failed: unknown exception\n"
            "Host callback RemoteEventCallback failed: x\n"
            "Host callback AdmitRemoteCallback failed: no list\n");
  EXPECT_EQ(admission, Admission::kRefused) << "a check that throws refuses";
  EXPECT_EQ(reason, "the admission check failed");
}

// A message given to a component without an engine is dropped without a line on stdout, and
// Dispose may be called twice, with the destructor still to come after it.
TEST(Component, WithoutAnEngineNothingHappens) {
  KoTU component;
  testing::internal::CaptureStdout();
  component.ProcessMidiMsg(0x90, 60, 100);
  component.Dispose();
  component.Dispose();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace KoTUCLI
