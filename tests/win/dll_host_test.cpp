// A host application that uses kotu.dll through its import library and
// nothing else: the component, its callbacks and its three operations.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "host/kotu_cli.h"
#include "tests/loopback/support/console.h"
#include "tests/loopback/support/loopback.h"

namespace kotu::loopback {
namespace {

using namespace std::chrono_literals;

// What the host's callbacks saw, with a wait for the next item.
template <class T>
class Seen {
 public:
  void Add(T item) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      items_.push_back(std::move(item));
    }
    changed_.notify_all();
  }
  // Waits until an item satisfies `match`; returns it, or nothing.
  template <class Match>
  std::optional<T> WaitFor(Match match, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> hold(mutex_);
    std::optional<T> found;
    changed_.wait_for(hold, timeout, [&] {
      for (const auto& i : items_) {
        if (match(i)) {
          found = i;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<T> items_;
};

bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }
bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

TEST(DllHost, TheComponentComesFromKotuDll) {
  EXPECT_NE(GetModuleHandleA("kotu.dll"), nullptr) << "linked through the import library, loaded at start";
  KoTUCLI::KoTU component;
  EXPECT_EQ(KoTUCLI::KoTU::_cli_instance.With([](const KoTUCLI::KoTU* c) { return c; }), &component)
      << "the DLL's static field, seen from the host";
}

TEST(DllHost, DrivesTheHubThroughTheComponentOnly) {
  SocketLibraryUser sockets;
  Console console;
  // A remote at 127.0.0.2, receiving at 1802: the hub binds 1803.
  Udp rx = Udp::Bound("127.0.0.2", 1802), tx = Udp::Bound("127.0.0.2", 0);

  Seen<std::tuple<int, int, int, std::thread::id>> midi;
  Seen<std::string> status;
  std::atomic<int> levels{0};
  KoTUCLI::KoTU hub;
  hub.SendMidiMessageCallback = [&](int s, int d1, int d2) { midi.Add({s, d1, d2, std::this_thread::get_id()}); };
  hub.SetStatusMessageCallback = [&](const std::string& text) { status.Add(text); };
  hub.SetIndicatorLevelCallback = [&](int, int) { ++levels; };
  hub.ProcessMidiMsg(0x90, 60, 100);  // no engine yet: nothing happens
  hub.InitializeInstance();

  auto listening = status.WaitFor([](const std::string& t) { return StartsWith(t, "Listening on: "); });
  ASSERT_TRUE(listening) << "no status line";
  EXPECT_TRUE(EndsWith(*listening, ":1803")) << *listening;

  tx.SendTo("127.0.0.1", 1803, Control("CONNECT/KoTU"));
  auto accepted = rx.Receive();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->data, Control("CONNECTED/HELOHOY"));
  ASSERT_TRUE(status.WaitFor([](const std::string& t) { return StartsWith(t, "Connected to: "); }));

  // A Note on from the remote reaches the host's callback, on an engine thread.
  tx.SendTo("127.0.0.1", 1803, Hex("90 3C 64"));
  auto note = midi.WaitFor([](const auto&) { return true; });
  ASSERT_TRUE(note);
  EXPECT_EQ(std::get<0>(*note), 144);
  EXPECT_EQ(std::get<1>(*note), 60);
  EXPECT_EQ(std::get<2>(*note), 100);
  EXPECT_NE(std::get<3>(*note), std::this_thread::get_id());

  // The host's own MIDI goes to the remote as 3 bytes; a Program Change is
  // not the host's to send and goes nowhere.
  hub.ProcessMidiMsg(0xC0, 5, 0);
  hub.ProcessMidiMsg(0x90, 64, 90);
  auto sent = rx.Receive();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->data, Hex("90 40 5A"));
  EXPECT_EQ(sent->port, 1803);

  hub.Dispose();
  auto goodbye = rx.Drain();
  ASSERT_EQ(goodbye.size(), 1u) << "one goodbye, nothing else";
  EXPECT_EQ(goodbye[0].data, Control("DISCONNECT/KoTU"));
  hub.Dispose();  // a second time does nothing
  EXPECT_GT(levels.load(), 0) << "traffic moved the activity levels";
  EXPECT_TRUE(EndsWith(console.Out(), "\nExiting master."));
  EXPECT_EQ(console.Err(), "");
}

}  // namespace
}  // namespace kotu::loopback
