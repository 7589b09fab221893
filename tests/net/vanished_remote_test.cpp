// Remotes that go away without a word: the host forgetting one (Forget),
// and the system's report that one can no longer be reached
// (RemoteUnreachableCallback).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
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
  bool WaitForReport(const std::string& what, int count = 1) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      const auto seen = Reports();
      if (std::count(seen.begin(), seen.end(), what) >= count) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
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

}  // namespace
}  // namespace kotu::testing
