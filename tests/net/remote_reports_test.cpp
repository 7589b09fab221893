// The component's optional reports about remotes: joins, reconnects and
// goodbyes with their addresses, the source of each delivered message, and
// the admission check that may refuse a new remote.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tests/support/hub_test.h"

namespace kotu::testing {
namespace {

using namespace std::chrono_literals;
using KoTUCLI::RemoteAddress;
using KoTUCLI::RemoteEvent;

std::string HexOf(const std::optional<Datagram>& d) { return d ? ToHex(d->data) : "<nothing>"; }

std::string Shown(const RemoteAddress& a) { return KoTUCLI::AddressText(a) + "/" + std::to_string(a.Port()); }

const char* EventName(RemoteEvent e) {
  switch (e) {
    case RemoteEvent::Joined:
      return "joined";
    case RemoteEvent::Reconnected:
      return "reconnected";
    case RemoteEvent::Left:
      return "left";
  }
  return "?";
}

// Everything the component reports, as lines, in the order reported.
class RemoteReportsTest : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    if (IsSkipped()) return;
    component = std::make_unique<KoTUCLI::KoTU>();
    component->RemoteEventCallback = [this](RemoteEvent e, const RemoteAddress& a) {
      Record(std::string(EventName(e)) + " " + Shown(a));
    };
    component->RemoteMidiMessageCallback = [this](const RemoteAddress& a, int s, int d1, int d2) {
      Record("midi " + Shown(a) + " " + std::to_string(s) + " " + std::to_string(d1) + " " + std::to_string(d2));
    };
    component->SendMidiMessageCallback = [this](int s, int, int) { Record("plain " + std::to_string(s)); };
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
  bool WaitForReports(std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (Reports().size() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return Reports().size() >= n;
  }

  std::mutex mutex_;
  std::vector<std::string> reports_;      // guarded by mutex_
  std::vector<std::thread::id> threads_;  // guarded by mutex_
};

TEST_F(RemoteReportsTest, JoinsReconnectsGoodbyesAndTheSourceOfEachMessage) {
  StartComponent();
  Remote a = MakeRemote(), b = MakeRemote();
  const std::string pa = std::to_string(a.tx_port), pb = std::to_string(b.tx_port);
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_NO_FATAL_FAILURE(Connect(b, NetLab::kHubV4));
  Udp from555 = lab->Socket(*a.host, 555);
  from555.SendTo(NetLab::kHubV6, 1802, Control("CONNECT/KoTU"));
  ASSERT_TRUE(a.rx.Receive());

  a.Send(Hex("93 3C 64"));
  b.Send(Hex("C2 05"), NetLab::kHubV4);
  a.Send(Hex("A0 3C 10"));  // aftertouch: relayed, not delivered, not reported
  a.Send(Hex("90 3C"));     // too short to deliver
  a.Send(Hex("E1 00 40"));
  ASSERT_TRUE(console->WaitForLine("Pitch (channel: 1, bend: 8192)"));

  // B leaves; a message sent from inside the report reaches only A.
  component->RemoteEventCallback = [this](RemoteEvent e, const RemoteAddress& addr) {
    Record(std::string(EventName(e)) + " " + Shown(addr));
    if (e == RemoteEvent::Left) component->ProcessMidiMsg(0xB0, 64, 0);
  };
  a.rx.Drain(100ms);
  b.rx.Drain(100ms);  // what A played, relayed
  b.Send(Control("DISCONNECT/KoTU"), NetLab::kHubV4);
  EXPECT_EQ(HexOf(a.rx.Receive()), "B0 40 00");
  EXPECT_TRUE(b.rx.Drain(200ms).empty()) << "B was forgotten before its goodbye was reported";

  ASSERT_TRUE(WaitForReports(10));
  const std::vector<std::string> expected = {
      "joined 2001:db8::16/" + pa,
      "joined ::ffff:169.254.0.17/" + pb,
      "reconnected 2001:db8::16/555",
      "plain 147",
      "midi 2001:db8::16/" + pa + " 147 60 100",
      "plain 194",
      "midi ::ffff:169.254.0.17/" + pb + " 194 5 -1",
      "plain 225",
      "midi 2001:db8::16/" + pa + " 225 0 64",
      "left ::ffff:169.254.0.17/" + pb,
  };
  EXPECT_EQ(Reports(), expected);
  std::lock_guard<std::mutex> hold(mutex_);
  for (const auto& id : threads_) EXPECT_NE(id, std::this_thread::get_id()) << "reports come on the server thread";
  for (const auto& id : threads_) EXPECT_EQ(id, threads_.front());
}

// Every data packet of a registered remote reaches the host whole, as it
// arrived: after the reports of its first message, before the relay (a
// message sent from inside the report reaches the others first), on the
// server thread. A report that throws is contained and the datagram still
// relayed; strangers' datagrams and control packets are not reported.
TEST_F(RemoteReportsTest, WholeDatagramsAfterTheirFirstMessageAndBeforeTheRelay) {
  component->RemoteDatagramCallback = [this](const RemoteAddress& a, const std::uint8_t* bytes, std::size_t n) {
    const Bytes data(bytes, bytes + n);
    Record("datagram " + Shown(a) + " " + ToHex(data));
    if (data.front() == 0xF0) component->ProcessMidiMsg(0xB0, 7, 100);
    if (data.front() == 0xFE) throw std::runtime_error("sensed");
  };
  StartComponent();
  Remote a = MakeRemote(), b = MakeRemote(), stranger = MakeRemote();
  const std::string pa = std::to_string(a.tx_port);
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_NO_FATAL_FAILURE(Connect(b, NetLab::kHubV4));

  const std::vector<std::string> sent = {
      "90 3C 64 40 64 43 64",  // a chord in running status
      "F0 7D 01 F8 02 F7",     // SysEx with a clock inside
      "3C 64",                 // a leading data byte: no message delivered
      "FE",                    // the report throws
      "C2 05 E1 00 40",        // two messages, only the first delivered
  };
  for (const std::string& hex : sent) {
    a.Send(Hex(hex));
    if (hex.starts_with("F0")) {
      EXPECT_EQ(HexOf(b.rx.Receive()), "B0 07 64") << "sent from inside the report";
    }
    EXPECT_EQ(HexOf(b.rx.Receive()), hex) << "relayed whole";
  }
  stranger.Send(Hex("90 3E 64"));
  ASSERT_TRUE(console->WaitForLine("Unknown source without proper connection request."));
  a.Send(Control("CONNECT/KoTU"));
  ASSERT_TRUE(a.rx.Receive());

  ASSERT_TRUE(WaitForReports(12));
  const std::string ra = "2001:db8::16/" + pa;
  const std::vector<std::string> expected = {
      "joined " + ra,
      "joined ::ffff:169.254.0.17/" + std::to_string(b.tx_port),
      "plain 144",
      "midi " + ra + " 144 60 100",
      "datagram " + ra + " 90 3C 64 40 64 43 64",
      "datagram " + ra + " F0 7D 01 F8 02 F7",
      "datagram " + ra + " 3C 64",
      "datagram " + ra + " FE",
      "plain 194",
      "midi " + ra + " 194 5 -1",
      "datagram " + ra + " C2 05 E1 00 40",
      "reconnected " + ra,
  };
  EXPECT_EQ(Reports(), expected);
  EXPECT_EQ(console->Err(), "Host callback RemoteDatagramCallback failed: sensed\n");
  std::lock_guard<std::mutex> hold(mutex_);
  for (const auto& id : threads_) EXPECT_EQ(id, threads_.front()) << "all on the server thread";
  EXPECT_NE(threads_.front(), std::this_thread::get_id());
}

// Cleared, it is called no more, and the engine's lines stay as without it.
TEST_F(RemoteReportsTest, ClearedDatagramReportIsCalledNoMore) {
  std::atomic<int> reported{0};
  component->RemoteDatagramCallback = [&](const RemoteAddress&, const std::uint8_t*, std::size_t) { ++reported; };
  StartComponent();
  Remote a = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  a.Send(Hex("90 3C 64"));
  ASSERT_TRUE(console->WaitForLine("Note on (channel: 1, note: 60, velocity: 100)"));
  ASSERT_TRUE(WaitForReports(3));  // joined, plain, midi; the datagram comes right after
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (reported.load() < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(reported.load(), 1);
  component->RemoteDatagramCallback = nullptr;
  a.Send(Hex("80 3C 00"));
  ASSERT_TRUE(console->WaitForLine("Note off (channel: 1, note: 60, velocity: 0)"));
  ASSERT_TRUE(WaitForReports(5));
  EXPECT_EQ(reported.load(), 1);
  EXPECT_EQ(console->Err(), "");
}

// The check's answer for each address, and what the engine makes of it.
TEST_F(RemoteReportsTest, AdmissionCheckRefusesWithOneLineAndNoReply) {
  std::vector<std::string> asked;  // server thread, read after disposal
  component->AdmitRemoteCallback = [&](const RemoteAddress& a, int connected, std::string& reason) {
    const std::string text = KoTUCLI::AddressText(a);
    asked.push_back(text + " " + std::to_string(connected));
    // Asked with no engine lock held: the check may send MIDI itself.
    if (connected == 0) component->ProcessMidiMsg(0xB0, 1, 2);
    if (text == "2001:db8::16") {
      reason = "not on the list";
      return false;
    }
    if (text == "::ffff:169.254.0.17") return false;  // no reason given
    if (text == "2001:db8::18") throw std::runtime_error("lookup failed");
    return true;
  };
  StartComponent();
  Remote a = MakeRemote(), b = MakeRemote(), c = MakeRemote(), d = MakeRemote();
  const std::string pa = std::to_string(a.tx_port), pb = std::to_string(b.tx_port), pc = std::to_string(c.tx_port),
                    pd = std::to_string(d.tx_port);

  ASSERT_NO_FATAL_FAILURE(Connect(d));
  a.Send(Control("CONNECT/KoTU"));
  b.Send(Control("CONNECT/KoTU"), NetLab::kHubV4);
  c.Send(Control("CONNECT/KoTU"));
  ASSERT_TRUE(console->WaitForLine("Refused remote 2001:db8::18/" + pc + ": the admission check failed"));
  // Refused remotes stay strangers: no reply, their MIDI is not taken.
  for (Remote* r : {&a, &b, &c}) EXPECT_TRUE(r->rx.Drain(200ms).empty());
  a.Send(Hex("90 3C 64"));
  ASSERT_TRUE(console->WaitForLine("Unknown source without proper connection request."));
  EXPECT_TRUE(d.rx.Drain(200ms).empty()) << "a refused remote's MIDI is relayed to nobody";
  // A registered remote's reconnect is admitted without asking.
  d.Send(Control("CONNECT/KoTU"));
  EXPECT_EQ(HexOf(d.rx.Receive()), ToHex(Control("CONNECTED/HELOHOY")));
  ASSERT_TRUE(console->WaitForLine("Existing remote 2001:db8::19/" + pd + " reconnecting."));
  component->Dispose();

  EXPECT_EQ(asked,
            (std::vector<std::string>{"2001:db8::19 0", "2001:db8::16 1", "::ffff:169.254.0.17 1", "2001:db8::18 1"}));
  std::vector<std::string> expected = {
      "Starting server thread...",
      "Successfully bound UDP server port 1802.",
      "Received 13 bytes.",
      "Control packet: CONNECT/KoTU",
      "CC: 1 = 2",
      "New remote: 2001:db8::19/" + pd + " !",
      "Received 13 bytes.",
      "Control packet: CONNECT/KoTU",
      "Refused remote 2001:db8::16/" + pa + ": not on the list",
      "Received 13 bytes.",
      "Control packet: CONNECT/KoTU",
      "Refused remote ::ffff:169.254.0.17/" + pb + ": refused by the host",
      "Received 13 bytes.",
      "Control packet: CONNECT/KoTU",
      "Refused remote 2001:db8::18/" + pc + ": the admission check failed",
      "Received 3 bytes.",
      "Unknown source without proper connection request.",
      "Received 13 bytes.",
      "Control packet: CONNECT/KoTU",
      "Existing remote 2001:db8::19/" + pd + " reconnecting.",
      "Received -1 bytes.",
      "Exiting server thread.",
      "Exiting master.",
  };
  const std::vector<std::string> lines = ServerLines(console->OutLines());
  // The receive that the stop ends is shown only if the server thread was
  // back in it: Dispose may come while it still reports the reconnect.
  if (std::find(lines.begin(), lines.end(), "Received -1 bytes.") == lines.end())
    expected.erase(std::find(expected.begin(), expected.end(), "Received -1 bytes."));
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(console->Err(), "Host callback AdmitRemoteCallback failed: lookup failed\n");
  // Only D joined.
  EXPECT_EQ(Reports(), (std::vector<std::string>{"joined 2001:db8::19/" + pd, "reconnected 2001:db8::19/" + pd}));
}

TEST_F(RemoteReportsTest, AdmittingCheckAndReportsChangeNoLine) {
  component->AdmitRemoteCallback = [](const RemoteAddress&, int, std::string&) { return true; };
  StartComponent();
  Remote a = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  a.Send(Hex("90 3C 64"));
  a.Send(Control("DISCONNECT/KoTU"));
  ASSERT_TRUE(console->WaitForLine("2001:db8::16/" + std::to_string(a.tx_port) + " disconnecting."));
  const std::string pa = std::to_string(a.tx_port);
  EXPECT_EQ(ServerLines(console->OutLines()),
            (std::vector<std::string>{"Starting server thread...", "Successfully bound UDP server port 1802.",
                                      "Received 13 bytes.", "Control packet: CONNECT/KoTU",
                                      "New remote: 2001:db8::16/" + pa + " !", "Received 3 bytes.",
                                      "Note on (channel: 1, note: 60, velocity: 100)", "Received 16 bytes.",
                                      "Control packet: DISCONNECT/KoTU", "2001:db8::16/" + pa + " disconnecting."}));
  EXPECT_EQ(console->Err(), "");
}

// The goodbyes go out while the check is still asked about a newcomer: the
// newcomer is then not registered, since it would never hear a goodbye.
TEST_F(RemoteReportsTest, RequestAdmittedDuringTheGoodbyesIsIgnored) {
  std::promise<void> asked, answer;
  std::shared_future<void> answered = answer.get_future().share();
  component->AdmitRemoteCallback = [&](const RemoteAddress& a, int, std::string&) {
    if (KoTUCLI::AddressText(a) == "2001:db8::17") {
      asked.set_value();
      answered.wait_for(10s);
    }
    return true;
  };
  StartComponent();
  Remote a = MakeRemote(), b = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  b.Send(Control("CONNECT/KoTU"));
  ASSERT_EQ(asked.get_future().wait_for(10s), std::future_status::ready);
  std::thread disposer([this] { component->Dispose(); });
  EXPECT_EQ(HexOf(a.rx.Receive()), ToHex(Control("DISCONNECT/KoTU"))) << "the goodbyes are out";
  answer.set_value();
  disposer.join();
  EXPECT_TRUE(b.rx.Drain(200ms).empty()) << "no CONNECTED/HELOHOY, and no goodbye either";
  EXPECT_EQ(console->CountLine("Ignoring connection request from 2001:db8::17/" + std::to_string(b.tx_port) +
                               ": shutting down."),
            1);
  EXPECT_EQ(console->CountLine("New remote: 2001:db8::17/" + std::to_string(b.tx_port) + " !"), 0);
  EXPECT_EQ(Reports(), std::vector<std::string>{"joined 2001:db8::16/" + std::to_string(a.tx_port)});
}

// A flood of refused requests: a few lines, then a count, and every refusal
// is accounted for.
TEST_F(RemoteReportsTest, RefusedLinesAreRateLimited) {
  component->AdmitRemoteCallback = [](const RemoteAddress&, int, std::string& reason) {
    reason = "closed";
    return false;
  };
  StartComponent();
  Remote a = MakeRemote();
  const std::string line = "Refused remote 2001:db8::16/" + std::to_string(a.tx_port) + ": closed";
  constexpr int kFlood = 40;
  for (int i = 0; i < kFlood; ++i) a.Send(Control("CONNECT/KoTU"));
  ASSERT_TRUE(console->WaitForLine("Control packet: CONNECT/KoTU", kFlood));
  const int shown_at_first = console->CountLine(line);
  EXPECT_GE(shown_at_first, 5);
  EXPECT_LE(shown_at_first, 15) << "a flood gets a few lines, not one each";

  // Once the second is over, the next refusal says first how many went
  // unshown; shown and unshown add up to every refusal.
  std::this_thread::sleep_for(1100ms);
  a.Send(Control("CONNECT/KoTU"));
  ASSERT_TRUE(console->WaitForLine(line, shown_at_first + 1));
  const auto lines = console->OutLines();
  int shown = 0, unshown = 0;
  const std::string suffix = " more refused remotes not shown.";
  for (const std::string& l : lines) {
    shown += l == line;
    if (l.ends_with(suffix)) unshown += std::stoi(l.substr(0, l.size() - suffix.size()));
  }
  EXPECT_EQ(shown + unshown, kFlood + 1) << console->Out();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines[lines.size() - 2].ends_with(suffix)) << console->Out();
  EXPECT_EQ(lines.back(), line);
  EXPECT_TRUE(a.rx.Drain(200ms).empty());
}

}  // namespace
}  // namespace kotu::testing
