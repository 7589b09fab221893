// Remotes that go away without a word: the host forgetting one (Forget),
// and the system's report that one can no longer be reached
// (RemoteUnreachableCallback), with the ICMP coming back for real from
// remotes on hosts of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/address.h"
#include "tests/support/engine_probe.h"
#include "tests/support/hub_test.h"

namespace kotu::testing {
namespace {

using namespace std::chrono_literals;
using KoTUCLI::RemoteAddress;
using KoTUCLI::RemoteEvent;

std::string HexOf(const std::optional<Datagram>& d) { return d ? ToHex(d->data) : "<nothing>"; }

std::string Shown(const RemoteAddress& a) { return KoTUCLI::AddressText(a) + "/" + std::to_string(a.Port()); }

// The record of `text` at `port`, as a host would hold it.
RemoteAddress AddressOf(const std::string& text, std::uint16_t port = 0) {
  net::Address6 a{};
  EXPECT_TRUE(net::ParseAddress(text, a)) << text;
  a.family = net::Inet6Family();
  net::SetPort(a, port);
  return std::bit_cast<RemoteAddress>(a);
}

// The component with its reports about remotes written down, in order.
class VanishedRemoteTest : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    if (IsSkipped()) return;
    component = std::make_unique<KoTUCLI::KoTU>();
    component->RemoteEventCallback = [this](RemoteEvent e, const RemoteAddress& a) {
      const char* what = e == RemoteEvent::Joined ? "joined " : e == RemoteEvent::Left ? "left " : "reconnected ";
      Record(what + Shown(a));
    };
    component->RemoteUnreachableCallback = [this](const RemoteAddress& a) { Record("unreachable " + Shown(a)); };
    component->AdmitRemoteCallback = [this](const RemoteAddress& a, int connected, std::string& reason) {
      Record("asked " + KoTUCLI::AddressText(a) + " " + std::to_string(connected));
      if (connected < cap) return true;
      reason = "full";
      return false;
    };
    component->SetStatusMessageCallback = [this](const std::string& text) {
      std::lock_guard<std::mutex> hold(mutex_);
      status_.push_back(text);
    };
  }

  void Record(const std::string& what) {
    std::lock_guard<std::mutex> hold(mutex_);
    reports_.push_back(what);
    threads_.push_back(std::this_thread::get_id());
  }
  std::vector<std::string> Reports() {
    std::lock_guard<std::mutex> hold(mutex_);
    return reports_;
  }
  bool WaitForReport(const std::string& what, int count = 1, std::chrono::seconds within = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      const auto seen = Reports();
      if (std::count(seen.begin(), seen.end(), what) >= count) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
  }
  int CountReports(const std::string& what) {
    const auto seen = Reports();
    return static_cast<int>(std::count(seen.begin(), seen.end(), what));
  }
  // The remote's machine answers every datagram to a closed port with its
  // port unreachable, not only the first of each second.
  void AnswerEveryDatagram(const Remote& remote) {
    lab->RunIn(*remote.host, "sysctl -qw net.ipv6.icmp.ratelimit=0 net.ipv4.icmp_ratelimit=0");
  }
  std::string LastStatus() {
    std::lock_guard<std::mutex> hold(mutex_);
    return status_.empty() ? "<none>" : status_.back();
  }
  bool WaitForStatus(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (LastStatus() != text && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return LastStatus() == text;
  }

  std::atomic<int> cap{1000};  // remotes the admission check lets in
  std::mutex mutex_;
  std::vector<std::string> reports_;      // guarded by mutex_
  std::vector<std::thread::id> threads_;  // guarded by mutex_
  std::vector<std::string> status_;       // guarded by mutex_
};

// A forgotten remote hears its goodbye, is sent nothing more, is a stranger
// when it sends again, and is reported Left on the server thread after its
// line; the others go on as before.
TEST_F(VanishedRemoteTest, ForgetSaysGoodbyeAndRemovesTheRemote) {
  EXPECT_FALSE(component->Forget(AddressOf("2001:db8::16"))) << "no engine yet";
  StartComponent();
  Remote a = MakeRemote(), b = MakeRemote();
  const std::string pa = std::to_string(a.tx_port), pb = std::to_string(b.tx_port);
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_NO_FATAL_FAILURE(Connect(b));
  ASSERT_TRUE(WaitForStatus("Connected to: 2001:db8::16, 2001:db8::17"));

  // Port and scope play no part: the address bytes name the remote.
  EXPECT_TRUE(component->Forget(AddressOf("2001:db8::16", 4242)));
  const std::optional<Datagram> goodbye = a.rx.Receive();
  EXPECT_EQ(HexOf(goodbye), ToHex(Control("DISCONNECT/KoTU")));
  if (goodbye) {
    EXPECT_EQ(goodbye->port, 1802);
  }
  EXPECT_FALSE(component->Forget(AddressOf("2001:db8::16"))) << "forgotten already";
  EXPECT_FALSE(component->Forget(AddressOf("2001:db8::99"))) << "never registered";
  ASSERT_TRUE(console->WaitForLine("2001:db8::16/1802 forgotten."));
  ASSERT_TRUE(WaitForStatus("Connected to: 2001:db8::17"));

  // A is sent nothing more: neither the host's MIDI nor B's.
  component->ProcessMidiMsg(0x90, 60, 100);
  EXPECT_EQ(HexOf(b.rx.Receive()), "90 3C 64");
  b.Send(Hex("91 3E 50"));
  ASSERT_TRUE(console->WaitForLine("Note on (channel: 2, note: 62, velocity: 80)"));
  EXPECT_TRUE(a.rx.Drain(300ms).empty()) << "a forgotten remote is sent nothing";
  // Its MIDI is a stranger's.
  a.Send(Hex("90 3C 64"));
  ASSERT_TRUE(console->WaitForLine("Unknown source without proper connection request."));
  EXPECT_TRUE(b.rx.Drain(200ms).empty()) << "a forgotten remote's MIDI is relayed to nobody";
  // Until it joins anew.
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_TRUE(console->WaitForLine("New remote: 2001:db8::16/" + pa + " !", 2));
  component->Dispose();

  EXPECT_EQ(Reports(), (std::vector<std::string>{
                           "asked 2001:db8::16 0",
                           "joined 2001:db8::16/" + pa,
                           "asked 2001:db8::17 1",
                           "joined 2001:db8::17/" + pb,
                           "left 2001:db8::16/1802",
                           "asked 2001:db8::16 1",
                           "joined 2001:db8::16/" + pa,
                       }));
  std::lock_guard<std::mutex> hold(mutex_);
  for (const auto& id : threads_) EXPECT_EQ(id, threads_.front()) << "every report on the server thread";
  const std::vector<std::string> lines = ServerLines(console->OutLines());
  const auto forgotten = std::find(lines.begin(), lines.end(), "2001:db8::16/1802 forgotten.");
  ASSERT_NE(forgotten, lines.end());
  EXPECT_EQ(forgotten[-1], "New remote: 2001:db8::17/" + pb + " !") << "one line, and nothing else, for the forget";
  EXPECT_EQ(forgotten[1], "Note on: 60 (velocity: 100)");
  EXPECT_EQ(console->Err(), "");
}

// A forgotten remote's place under the admission check is free again.
TEST_F(VanishedRemoteTest, ForgetFreesThePlaceOfTheForgotten) {
  cap = 1;
  StartComponent();
  Remote a = MakeRemote(), b = MakeRemote();
  const std::string pb = std::to_string(b.tx_port);
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  b.Send(Control("CONNECT/KoTU"));
  ASSERT_TRUE(console->WaitForLine("Refused remote 2001:db8::17/" + pb + ": full"));
  EXPECT_TRUE(b.rx.Drain(200ms).empty());

  ASSERT_TRUE(component->Forget(AddressOf("2001:db8::16")));
  ASSERT_NO_FATAL_FAILURE(Connect(b));
  EXPECT_TRUE(WaitForReport("joined 2001:db8::17/" + pb));
  EXPECT_TRUE(WaitForReport("asked 2001:db8::17 0")) << "the forgotten remote no longer counts";
}

// Forget from inside a callback on the server thread, and from a report
// about the remote itself: its Left comes once, after the report.
TEST_F(VanishedRemoteTest, ForgetFromInsideACallback) {
  StartComponent();
  Remote a = MakeRemote(), b = MakeRemote();
  const std::string pa = std::to_string(a.tx_port);
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_NO_FATAL_FAILURE(Connect(b));
  std::atomic<int> forgotten{-1};
  component->RemoteMidiMessageCallback = [&](const RemoteAddress& source, int, int, int) {
    forgotten = component->Forget(source) ? 1 : 0;
  };
  a.Send(Hex("90 3C 64"));
  EXPECT_EQ(HexOf(a.rx.Receive()), ToHex(Control("DISCONNECT/KoTU")));
  // Relayed to B all the same: it came while A was registered.
  EXPECT_EQ(HexOf(b.rx.Receive()), "90 3C 64");
  ASSERT_TRUE(WaitForReport("left 2001:db8::16/1802"));
  EXPECT_EQ(forgotten.load(), 1);
  // Its goodbye now is a stranger's.
  a.Send(Control("DISCONNECT/KoTU"));
  ASSERT_TRUE(console->WaitForLine("Unknown source without proper connection request."));
  component->Dispose();
  const std::vector<std::string> reports = Reports();
  EXPECT_EQ(std::count(reports.begin(), reports.end(), "left 2001:db8::16/1802"), 1);
  EXPECT_EQ(console->CountLine("2001:db8::16/1802 forgotten."), 1);
  EXPECT_EQ(console->CountLine("2001:db8::16/" + pa + " disconnecting."), 0);
}

// Once the goodbyes of the shutdown are out, there is nothing to forget.
TEST_F(VanishedRemoteTest, ForgetAfterTheGoodbyesDoesNothing) {
  component.reset();
  StartEngine();
  Remote a = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  const RemoteAddress at = AddressOf("2001:db8::16");
  kotu_native::EngineProbe::SayGoodbye(*engine);
  EXPECT_EQ(HexOf(a.rx.Receive()), ToHex(Control("DISCONNECT/KoTU")));
  EXPECT_FALSE(engine->Forget(at.bytes));
  EXPECT_TRUE(a.rx.Drain(200ms).empty()) << "one goodbye, the shutdown's";
  EXPECT_EQ(kotu_native::EngineProbe::Registered(*engine).size(), 1u);
}

// A remote whose program has closed its socket: the host is told once, and
// again only after the remote has been heard from; the remote stays
// registered, and the others hear everything as before.
TEST_F(VanishedRemoteTest, UnreachableIsReportedOnceUntilTheRemoteIsHeardFromAgain) {
  StartComponent();
  Remote a = MakeRemote(), b = MakeRemote(), c = MakeRemote();
  for (Remote* r : {&a, &b, &c}) AnswerEveryDatagram(*r);
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_NO_FATAL_FAILURE(Connect(b, NetLab::kHubV4));
  ASSERT_NO_FATAL_FAILURE(Connect(c));
  // A's program and B's close their sockets at 1802: their machines answer
  // what the hub sends there with a port unreachable.
  a.rx = Udp();
  b.rx = Udp();

  component->ProcessMidiMsg(0x90, 60, 100);
  EXPECT_EQ(HexOf(c.rx.Receive()), "90 3C 64");
  ASSERT_TRUE(WaitForReport("unreachable 2001:db8::16/1802"));
  ASSERT_TRUE(WaitForReport("unreachable ::ffff:169.254.0.17/1802"));
  for (int i = 0; i < 3; ++i) {
    component->ProcessMidiMsg(0x80, 60, 0);
    EXPECT_EQ(HexOf(c.rx.Receive()), "80 3C 00") << "copy " << i;
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(CountReports("unreachable 2001:db8::16/1802"), 1) << "once, however often the hub sends";

  // A is heard from: reachable again, until the next report.
  a.Send(Hex("B0 07 64"));
  EXPECT_EQ(HexOf(c.rx.Receive()), "B0 07 64") << "still registered: its MIDI is relayed";
  component->ProcessMidiMsg(0x90, 62, 100);
  EXPECT_EQ(HexOf(c.rx.Receive()), "90 3E 64");
  ASSERT_TRUE(WaitForReport("unreachable 2001:db8::16/1802", 2));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(CountReports("unreachable ::ffff:169.254.0.17/1802"), 1) << "B was not heard from";
  component->Dispose();

  // Nothing else: no Left, no line; the remotes were never forgotten.
  const std::vector<std::string> reports = Reports();
  EXPECT_EQ(std::count_if(reports.begin(), reports.end(), [](const std::string& r) { return r.starts_with("left"); }),
            0);
  const std::vector<std::string> lines = ServerLines(console->OutLines());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Received -1 bytes."), 1) << "only the stop's";
  EXPECT_EQ(console->Err(), "");
  std::lock_guard<std::mutex> hold(mutex_);
  for (const auto& id : threads_) EXPECT_EQ(id, threads_.front()) << "every report on the server thread";
}

// A remote whose machine is gone from the link: the hub's own system finds
// no neighbour there and reports the address (or host) unreachable.
TEST_F(VanishedRemoteTest, AMachineThatLeftTheLinkIsReportedUnreachable) {
  StartComponent();
  Remote a = MakeRemote(), b = MakeRemote(), c = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_NO_FATAL_FAILURE(Connect(b, NetLab::kHubV4));
  ASSERT_NO_FATAL_FAILURE(Connect(c));
  lab->RunIn(*a.host, "ip link set eth0 down");
  lab->RunIn(*b.host, "ip link set eth0 down");
  // What the hub knew of their link addresses goes, as it would in time.
  lab->Run("ip neigh flush dev br0");
  component->ProcessMidiMsg(0x90, 60, 100);
  EXPECT_EQ(HexOf(c.rx.Receive()), "90 3C 64");
  // The neighbour discovery gives up after about three seconds.
  EXPECT_TRUE(WaitForReport("unreachable 2001:db8::16/1802", 1, 20s));
  EXPECT_TRUE(WaitForReport("unreachable ::ffff:169.254.0.17/1802", 1, 20s));
  EXPECT_EQ(CountReports("unreachable 2001:db8::18/1802"), 0);
}

// A remote whose machine has left the link: the system asks for its
// link-layer address again for every datagram sent to it and keeps each
// one, charged to the server socket, until it gives up seconds later. Those
// copies must not fill the socket's send buffer, or every send waits, to
// any remote. Once the machine is back it is sent everything again, though
// it has said nothing.
TEST_F(VanishedRemoteTest, AMachineThatLeftTheLinkDoesNotHoldUpTheRelay) {
  StartComponent();
  Remote a = MakeRemote(), b = MakeRemote(), c = MakeRemote();
  for (Remote* r : {&a, &b, &c}) ASSERT_NO_FATAL_FAILURE(Connect(*r));
  // C's machine is cut off the link (its own link stays up, with its
  // addresses), and the hub's system forgets its link-layer address, as it
  // would in time.
  const std::string port = "kh" + std::to_string(c.host->number);
  lab->Run("ip link set " + port + " nomaster && ip -6 neigh flush to " + c.host->v6 + " dev br0");

  // A plays fast: more datagrams than the send buffer holds copies.
  constexpr int kFast = 1000;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  std::thread listen([&] {
    while (static_cast<int>(arrivals.size()) < kFast && b.rx.Receive(5s))
      arrivals.push_back(std::chrono::steady_clock::now());
  });
  for (int i = 0; i < kFast; ++i) {
    a.Send(Bytes{0xE0, static_cast<std::uint8_t>(i & 0x7F), static_cast<std::uint8_t>((i >> 7) & 0x7F)});
    std::this_thread::sleep_for(2ms);
  }
  listen.join();
  EXPECT_EQ(static_cast<int>(arrivals.size()), kFast);
  double longest = 0;
  for (std::size_t i = 1; i < arrivals.size(); ++i)
    longest = std::max(longest, std::chrono::duration<double>(arrivals[i] - arrivals[i - 1]).count());
  // Without the hold: about 2.5 s, every few hundred datagrams.
  EXPECT_LT(longest, 1.0) << "the relay to B stopped for " << longest << " s";
  EXPECT_TRUE(WaitForReport("unreachable " + c.host->v6 + "/1802", 1, 20s));

  // Back on the link: within a few seconds C is sent every datagram again.
  lab->Run("ip link set " + port + " master br0");
  c.rx.Drain(100ms);
  const auto back = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - back < 5s) {
    a.Send(Hex("B0 07 00"));
    std::this_thread::sleep_for(50ms);
  }
  c.rx.Drain(300ms);
  for (int i = 1; i <= 20; ++i) {
    a.Send(Bytes{0xB0, 0x07, static_cast<std::uint8_t>(i)});
    std::this_thread::sleep_for(20ms);
  }
  int heard = 0;
  for (const Datagram& d : c.rx.Drain(500ms)) heard += d.data.size() == 3 && d.data[0] == 0xB0 && d.data[2] != 0;
  EXPECT_EQ(heard, 20) << "C, back on the link, was sent " << heard << " of 20";
}

// What a hub prints and what a healthy remote receives are the same whether
// another remote has vanished or not, also where the system's report of the
// vanished one fails the hub's next receive or next send (the server thread
// held up in a callback meanwhile, so that it cannot take the report first).
TEST_F(VanishedRemoteTest, AVanishedRemoteCostsTheOthersNothing) {
  // A sorts last among those the host sends to, so that the report of its
  // copy comes after the batch (one that comes during it fails the next
  // copy of the batch, which is sent again from there) and meets the next
  // one's first copy, the healthy B's.
  Remote b = MakeRemote(5004), c = MakeRemote(5005), a = MakeRemote(5006), d = MakeRemote(5007);
  AnswerEveryDatagram(a);
  struct Run {
    std::vector<std::string> lines;
    std::vector<std::string> at_b, at_c;
  };
  auto run = [&](bool vanished) {
    Run result;
    std::mutex lines_mutex;
    std::vector<std::string> lines;
    component = std::make_unique<KoTUCLI::KoTU>();
    component->ConsoleLineCallback = [&](KoTUCLI::ConsoleStream, KoTUCLI::ConsoleLineKind, std::string_view line) {
      std::lock_guard<std::mutex> hold(lines_mutex);
      lines.emplace_back(line.substr(0, line.size() - (line.ends_with("\n") ? 1 : 0)));
    };
    auto has_line = [&](const std::string& wanted) {
      for (int i = 0; i < 1000; ++i) {
        {
          std::lock_guard<std::mutex> hold(lines_mutex);
          if (std::find(lines.begin(), lines.end(), wanted) != lines.end()) return true;
        }
        std::this_thread::sleep_for(10ms);
      }
      return false;
    };
    std::promise<void> left_entered, left_release, midi_entered, midi_release;
    std::shared_future<void> left_go = left_release.get_future().share(), midi_go = midi_release.get_future().share();
    component->RemoteEventCallback = [&](RemoteEvent e, const RemoteAddress&) {
      if (e != RemoteEvent::Left) return;
      left_entered.set_value();
      left_go.wait_for(10s);
    };
    component->SendMidiMessageCallback = [&](int status, int, int) {
      if (status != 0x91) return;
      midi_entered.set_value();
      midi_go.wait_for(10s);
    };
    component->RemoteUnreachableCallback = [this](const RemoteAddress& at) { Record("unreachable " + Shown(at)); };
    component->InitializeInstance();
    EXPECT_TRUE(has_line("Successfully bound UDP server port 1802."));
    for (Remote* r : {&b, &c, &a, &d}) Connect(*r);
    if (vanished) a.rx = Udp();

    // The report comes while the server is held in a report of its own, and
    // meets its next receive.
    d.Send(Control("DISCONNECT/KoTU"));
    EXPECT_EQ(left_entered.get_future().wait_for(10s), std::future_status::ready);
    component->ProcessMidiMsg(0x90, 60, 100);
    std::this_thread::sleep_for(300ms);  // the report is back
    left_release.set_value();
    // The report comes while the server is held in the MIDI callback, and
    // meets the host's next send, then the relay.
    c.Send(Hex("91 3E 50"));
    EXPECT_EQ(midi_entered.get_future().wait_for(10s), std::future_status::ready);
    component->ProcessMidiMsg(0x80, 60, 0);
    std::this_thread::sleep_for(300ms);
    component->ProcessMidiMsg(0xB0, 7, 100);
    std::this_thread::sleep_for(300ms);
    midi_release.set_value();
    EXPECT_TRUE(has_line("Note on (channel: 2, note: 62, velocity: 80)"));
    for (const Datagram& got : b.rx.Drain()) result.at_b.push_back(ToHex(got.data));
    for (const Datagram& got : c.rx.Drain()) result.at_c.push_back(ToHex(got.data));
    component->Dispose();
    component.reset();
    a.rx.Drain(100ms);
    for (Remote* r : {&b, &c}) r->rx.Drain(100ms);
    std::lock_guard<std::mutex> hold(lines_mutex);
    result.lines = ServerLines(lines);
    return result;
  };

  const Run healthy = run(false);
  EXPECT_EQ(CountReports("unreachable 2001:db8::18/1802"), 0);
  const Run with_vanished = run(true);
  EXPECT_EQ(CountReports("unreachable 2001:db8::18/1802"), 1);

  const std::vector<std::string> heard = {"90 3C 64", "80 3C 00", "B0 07 64", "91 3E 50"};
  EXPECT_EQ(healthy.at_b, heard);
  EXPECT_EQ(with_vanished.at_b, heard) << "a copy to the healthy remote was lost";
  EXPECT_EQ(with_vanished.at_c, (std::vector<std::string>{"90 3C 64", "80 3C 00", "B0 07 64"}));
  EXPECT_EQ(healthy.at_c, with_vanished.at_c);
  EXPECT_EQ(with_vanished.lines, healthy.lines);
  EXPECT_EQ(std::count(with_vanished.lines.begin(), with_vanished.lines.end(), "Received -1 bytes."), 1)
      << "only the stop's";
}

}  // namespace
}  // namespace kotu::testing
