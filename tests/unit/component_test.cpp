// The component's callback slots and the bridge, without an engine.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/bridge.h"
#include "host/kotu_cli.h"

namespace KoTUCLI {
namespace {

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
  set_status_text("Listening on: h\xe9te:1802");
  EXPECT_EQ(seen, (std::vector<std::string>{"second 144", "level 1,24", "status Listening on: h\xe9te:1802"}));
}

TEST(Bridge, EmptySlotsAndDestroyedComponentsDropReports) {
  int calls = 0;
  {
    KoTU component;
    send_midi_message(144, 60, 100);  // empty slot
    component.SendMidiMessageCallback = [&](int, int, int) { ++calls; };
    send_midi_message(144, 60, 100);
    component.SendMidiMessageCallback = nullptr;
    send_midi_message(144, 60, 100);
  }
  EXPECT_EQ(KoTU::_cli_instance.With([](const KoTU* c) { return c; }), nullptr);
  send_midi_message(144, 60, 100);  // no component at all
  set_status_text("x");
  set_indicator_level(0, 1);
  EXPECT_EQ(calls, 1);
}

TEST(Bridge, DestroyingAnOlderComponentKeepsTheCurrentOne) {
  auto older = std::make_unique<KoTU>();
  KoTU current;
  older.reset();
  EXPECT_EQ(KoTU::_cli_instance.With([](const KoTU* c) { return c; }), &current);
}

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
  std::atomic<int> a{0}, b{0};
  std::atomic<bool> stop{false};
  std::thread reporter([&] {
    while (!stop) send_midi_message(144, 1, 2);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int i = 0; (a == 0 || b == 0) && std::chrono::steady_clock::now() < deadline; ++i) {
    if (i % 2)
      component.SendMidiMessageCallback = [&](int, int, int) { ++a; };
    else
      component.SendMidiMessageCallback = [&](int, int, int) { ++b; };
    if (i % 100 == 0) component.SendMidiMessageCallback = nullptr;
    std::this_thread::yield();
  }
  stop = true;
  reporter.join();
  EXPECT_GT(a, 0) << "each newly assigned callback is the one that runs";
  EXPECT_GT(b, 0);
}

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
