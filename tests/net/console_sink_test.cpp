// The console-line sink with a running engine: every line of every thread
// that prints reaches it whole, in that thread's order, and nothing reaches
// the console; and the discovery reply line stays whole on the console while
// another thread prints.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/hub_test.h"

namespace kotu::testing {
namespace {

using ConsoleSinkTest = HubTest;
using namespace std::chrono_literals;
using KoTUCLI::ConsoleLineKind;
using KoTUCLI::ConsoleStream;

// What a sink was handed, by the thread that handed it.
class SinkRecord {
 public:
  struct Line {
    ConsoleStream stream;
    ConsoleLineKind kind;
    std::string text;
    bool operator==(const Line&) const = default;
  };

  void Install(KoTUCLI::KoTU& component) {
    component.ConsoleLineCallback = [this](ConsoleStream stream, ConsoleLineKind kind, std::string_view text) {
      std::lock_guard<std::mutex> hold(mutex_);
      by_thread_[std::this_thread::get_id()].push_back({stream, kind, std::string(text)});
      all_.push_back(std::string(text));
    };
  }

  // Waits until `text` has been handed over.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = 10s) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      {
        std::lock_guard<std::mutex> hold(mutex_);
        if (std::find(all_.begin(), all_.end(), text) != all_.end()) return true;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
  }

  // The lines of the thread that handed over `first`, in order.
  std::vector<Line> ThreadOf(const std::string& first) const {
    std::lock_guard<std::mutex> hold(mutex_);
    for (const auto& [id, lines] : by_thread_)
      if (!lines.empty() && lines.front().text == first) return lines;
    return {};
  }
  std::vector<Line> Thread(std::thread::id id) const {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = by_thread_.find(id);
    return it == by_thread_.end() ? std::vector<Line>{} : it->second;
  }
  std::size_t Threads() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return by_thread_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::thread::id, std::vector<Line>> by_thread_;
  std::vector<std::string> all_;
};

constexpr auto Out = ConsoleStream::Output;
constexpr auto Err = ConsoleStream::Error;
constexpr auto Event = ConsoleLineKind::Event;
constexpr auto Traffic = ConsoleLineKind::Traffic;

TEST_F(ConsoleSinkTest, EveryThreadsLinesReachTheSinkWholeAndInOrder) {
  SinkRecord sink;  // outlives the component
  KoTUCLI::KoTU hub;
  sink.Install(hub);
  hub.InitializeInstance();
  ASSERT_TRUE(sink.WaitFor("Successfully bound UDP server port 1802.\n"));
  ASSERT_TRUE(sink.WaitFor("Successfully bound UDP auto-discover port 1812.\n"));

  Remote a = MakeRemote(4000), b = MakeRemote(4001);
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_NO_FATAL_FAILURE(Connect(b));
  a.Send(Hex("93 3C 64"));
  ASSERT_TRUE(b.rx.Receive());
  a.tx.SendTo(NetLab::kHubV6, 1812, ToBytes("PING/KoTU"));
  ASSERT_TRUE(a.disc.Receive());
  b.tx.SendTo(NetLab::kHubV4, 1812, ToBytes("PING/KoTU"));
  ASSERT_TRUE(b.disc.Receive());
  ASSERT_TRUE(sink.WaitFor("Sending \"PONG/KoTU:1802\" reply to: 169.254.0.17\n"));
  hub.ProcessMidiMsg(0x80, 60, 0);
  hub.ProcessMidiMsg(0xB0, 7, 100);
  hub.ProcessMidiMsg(0xC0, 5, 0);
  a.Send(Control("DISCONNECT/KoTU"));
  ASSERT_TRUE(sink.WaitFor("2001:db8::16/4000 disconnecting.\n"));
  hub.Dispose();

  using Line = SinkRecord::Line;
  std::vector<Line> server = {
      {Out, Event, "Starting server thread...\n"},
      {Out, Event, "Successfully bound UDP server port 1802.\n"},
      {Out, Traffic, "Received 13 bytes.\n"},
      {Out, Event, "Control packet: CONNECT/KoTU\n"},
      {Out, Event, "New remote: 2001:db8::16/4000 !\n"},
      {Out, Traffic, "Received 13 bytes.\n"},
      {Out, Event, "Control packet: CONNECT/KoTU\n"},
      {Out, Event, "New remote: 2001:db8::17/4001 !\n"},
      {Out, Traffic, "Received 3 bytes.\n"},
      {Out, Traffic, "Note on (channel: 4, note: 60, velocity: 100)\n"},
      {Out, Traffic, "Received 16 bytes.\n"},
      {Out, Event, "Control packet: DISCONNECT/KoTU\n"},
      {Out, Event, "2001:db8::16/4000 disconnecting.\n"},
      {Out, Traffic, "Received -1 bytes.\n"},
      {Out, Event, "Exiting server thread.\n"},
  };
  const std::vector<Line> discovery = {
      {Out, Event, "Starting auto-discover thread...\n"},
      {Out, Event, "Successfully bound UDP auto-discover port 1812.\n"},
      {Out, Event, "Auto-discover received 9 bytes: PING/KoTU\n"},
      {Out, Event, "Sending \"PONG/KoTU:1802\" reply to: 321:13184:00:00:00:00:00:022\n"},
      {Out, Event, "Auto-discover received 9 bytes: PING/KoTU\n"},
      {Out, Event, "Sending \"PONG/KoTU:1802\" reply to: 169.254.0.17\n"},
      {Out, Event, "Exiting auto-discover thread.\n"},
  };
  const std::vector<Line> host = {
      {Out, Traffic, "Note off: 60 (velocity: 0)\n"},
      {Out, Traffic, "CC: 7 = 100\n"},
      {Out, Traffic, "Unknown: 192\n"},
      {Out, Event, "Exiting master."},
  };
  // The receive that the stop ends is shown only if the server thread was
  // back in it: Dispose may come while it still reports the goodbye.
  const std::vector<Line> server_lines = sink.ThreadOf("Starting server thread...\n");
  const Line ended = {Out, Traffic, "Received -1 bytes.\n"};
  if (std::find(server_lines.begin(), server_lines.end(), ended) == server_lines.end())
    server.erase(std::find(server.begin(), server.end(), ended));
  EXPECT_EQ(server_lines, server);
  EXPECT_EQ(sink.ThreadOf("Starting auto-discover thread...\n"), discovery);
  EXPECT_EQ(sink.Thread(std::this_thread::get_id()), host);
  EXPECT_EQ(sink.Threads(), 3u) << "no other thread printed";
  EXPECT_EQ(console->RawOut(), "") << "with a sink set nothing is printed";
  EXPECT_EQ(console->Err(), "");
}

TEST_F(ConsoleSinkTest, ErrorLinesCarryTheErrorTextAndGoAsStandardError) {
  // Every server and discovery port taken: both threads end with an error.
  std::vector<Udp> taken;
  for (std::uint16_t port = 1802; port <= 1821; ++port) taken.push_back(lab->HubSocket(port));
  SinkRecord sink;  // outlives the component
  KoTUCLI::KoTU hub;
  sink.Install(hub);
  hub.InitializeInstance();
  ASSERT_TRUE(sink.WaitFor("All UDP ports in use. Close other instances before.: Address already in use\n"));
  ASSERT_TRUE(
      sink.WaitFor("All UDP auto-discover ports are in use. Close other instances before.: Address already in use\n"));
  hub.Dispose();

  using Line = SinkRecord::Line;
  std::vector<Line> server = {{Out, Event, "Starting server thread...\n"}};
  for (int port = 1802; port <= 1811; ++port)
    server.push_back({Out, Event, "Cannot bind UDP server port " + std::to_string(port) + ".\n"});
  server.push_back({Err, Event, "All UDP ports in use. Close other instances before.: Address already in use\n"});
  std::vector<Line> discovery = {{Out, Event, "Starting auto-discover thread...\n"}};
  for (int port = 1812; port <= 1821; ++port)
    discovery.push_back({Out, Event, "Cannot bind UDP auto-discover port " + std::to_string(port) + ".\n"});
  discovery.push_back(
      {Err, Event, "All UDP auto-discover ports are in use. Close other instances before.: Address already in use\n"});
  EXPECT_EQ(sink.ThreadOf("Starting server thread...\n"), server);
  EXPECT_EQ(sink.ThreadOf("Starting auto-discover thread...\n"), discovery);
  EXPECT_EQ(console->RawOut(), "");
  EXPECT_EQ(console->Err(), "");
}

// A sink that wants the events only is handed no traffic line at all, while
// the same session with no sink prints every line.
TEST_F(ConsoleSinkTest, ASinkThatWantsNoTrafficGetsNoneWhileTheDefaultPrintsThemAll) {
  Remote a = MakeRemote(4000), b = MakeRemote(4001);
  // Two remotes join, one plays a note to the other, the host plays one to
  // both, one leaves; `until` waits for a line of the run.
  auto session = [&](KoTUCLI::KoTU& hub, const std::function<bool(const std::string&)>& until) {
    hub.InitializeInstance();
    ASSERT_TRUE(until("Successfully bound UDP server port 1802.\n"));
    ASSERT_NO_FATAL_FAILURE(Connect(a));
    ASSERT_NO_FATAL_FAILURE(Connect(b));
    a.Send(Hex("90 3C 64"));
    ASSERT_TRUE(b.rx.Receive());
    hub.ProcessMidiMsg(0x80, 60, 0);
    ASSERT_TRUE(a.rx.Receive());
    ASSERT_TRUE(b.rx.Receive());
    a.Send(Control("DISCONNECT/KoTU"));
    ASSERT_TRUE(until("2001:db8::16/4000 disconnecting.\n"));
    hub.Dispose();
    ASSERT_TRUE(b.rx.Receive()) << "the goodbye to the remote still there";
  };

  SinkRecord sink;
  {
    KoTUCLI::KoTU hub;
    hub.ConsoleLinesWanted = KoTUCLI::ConsoleLineKinds::Events;
    sink.Install(hub);
    ASSERT_NO_FATAL_FAILURE(session(hub, [&](const std::string& line) { return sink.WaitFor(line); }));
  }
  using Line = SinkRecord::Line;
  const std::vector<Line> server = {
      {Out, Event, "Starting server thread...\n"},       {Out, Event, "Successfully bound UDP server port 1802.\n"},
      {Out, Event, "Control packet: CONNECT/KoTU\n"},    {Out, Event, "New remote: 2001:db8::16/4000 !\n"},
      {Out, Event, "Control packet: CONNECT/KoTU\n"},    {Out, Event, "New remote: 2001:db8::17/4001 !\n"},
      {Out, Event, "Control packet: DISCONNECT/KoTU\n"}, {Out, Event, "2001:db8::16/4000 disconnecting.\n"},
      {Out, Event, "Exiting server thread.\n"},
  };
  EXPECT_EQ(sink.ThreadOf("Starting server thread...\n"), server);
  EXPECT_EQ(sink.Thread(std::this_thread::get_id()), (std::vector<Line>{{Out, Event, "Exiting master."}}));
  EXPECT_EQ(console->RawOut(), "");

  // No sink: the engine's own printing, whatever the component would want.
  {
    KoTUCLI::KoTU hub;
    hub.ConsoleLinesWanted = KoTUCLI::ConsoleLineKinds::None;
    ASSERT_NO_FATAL_FAILURE(
        session(hub, [&](const std::string& line) { return console->WaitForLine(line.substr(0, line.size() - 1)); }));
  }
  std::vector<std::string> printed = {
      "Starting server thread...",
      "Successfully bound UDP server port 1802.",
      "Received 13 bytes.",
      "Control packet: CONNECT/KoTU",
      "New remote: 2001:db8::16/4000 !",
      "Received 13 bytes.",
      "Control packet: CONNECT/KoTU",
      "New remote: 2001:db8::17/4001 !",
      "Received 3 bytes.",
      "Note on (channel: 1, note: 60, velocity: 100)",
      "Received 16 bytes.",
      "Control packet: DISCONNECT/KoTU",
      "2001:db8::16/4000 disconnecting.",
      "Received -1 bytes.",
      "Exiting server thread.",
  };
  std::vector<std::string> lines = ServerLines(console->OutLines());
  // The host thread's lines, between the server thread's.
  const auto host_line = std::find(lines.begin(), lines.end(), "Note off: 60 (velocity: 0)");
  ASSERT_NE(host_line, lines.end());
  lines.erase(host_line);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Exiting master.");
  lines.pop_back();
  // As above: the receive that the stop ends is shown only if the server
  // thread was back in it.
  if (std::find(lines.begin(), lines.end(), "Received -1 bytes.") == lines.end())
    printed.erase(std::find(printed.begin(), printed.end(), "Received -1 bytes."));
  EXPECT_EQ(lines, printed);
}

// Without a sink, the reply line reaches standard output in one piece while
// host threads print lines of their own as fast as it can.
TEST_F(ConsoleSinkTest, DiscoveryReplyLineStaysWholeUnderConcurrentPrinting) {
  StartEngine();
  Remote a = MakeRemote();
  std::atomic<bool> stop{false};
  std::vector<std::thread> printers;
  for (int i = 0; i < 4; ++i) {
    printers.emplace_back([&] {
      while (!stop.load()) engine->ProcessMidiMsg(0xC0, 5, 0);  // "Unknown: 192"
    });
  }
  constexpr int kProbes = 1000;
  int answered = 0;
  for (int i = 0; i < kProbes; ++i) {
    a.tx.SendTo(NetLab::kHubV6, 1812, ToBytes("PING/KoTU"));
    if (a.disc.Receive()) ++answered;
  }
  stop.store(true);
  for (auto& printer : printers) printer.join();
  EXPECT_EQ(answered, kProbes);
  ASSERT_TRUE(console->WaitForLine("Sending \"PONG/KoTU:1802\" reply to: 321:13184:00:00:00:00:00:022", kProbes));
  for (const std::string& line : console->OutLines()) {
    const bool known = line == "Unknown: 192" || line == "Auto-discover received 9 bytes: PING/KoTU" ||
                       line == "Sending \"PONG/KoTU:1802\" reply to: 321:13184:00:00:00:00:00:022" ||
                       line.starts_with("Starting ") || line.starts_with("Successfully bound ");
    ASSERT_TRUE(known) << "a line in pieces: " << line;
  }
}

}  // namespace
}  // namespace kotu::testing
