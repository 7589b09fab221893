// The library's remote endpoint against the hub engine, each on hosts of
// their own: discovery, the handshake, MIDI both ways, goodbyes both ways,
// the hub's restart, and the fixed ports.
#include "remote/remote_endpoint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "remote/remote_clock.h"
#include "tests/support/hub_test.h"
#include "tests/support/manual_clock.h"

namespace kotu::testing {
namespace {

using KoTUCLI::DiscoveryOptions;
using KoTUCLI::DiscoveryResult;
using KoTUCLI::HubAddress;
using KoTUCLI::RemoteEndpoint;
using KoTUCLI::RemoteState;
using std::chrono::milliseconds;
using std::chrono::seconds;

// What an endpoint's callbacks reported, in order.
class Recorder {
 public:
  void Attach(RemoteEndpoint& e) {
    e.SetMidiCallback([this](const std::uint8_t* data, std::size_t n) {
      std::lock_guard<std::mutex> hold(mutex_);
      midi_.emplace_back(data, data + n);
      changed_.notify_all();
    });
    e.SetStateCallback([this](RemoteState s, const HubAddress&) {
      std::lock_guard<std::mutex> hold(mutex_);
      states_.push_back(KoTUCLI::RemoteStateName(s));
      changed_.notify_all();
    });
  }
  // The next MIDI datagram, or nothing within `timeout`.
  std::optional<Bytes> NextMidi(milliseconds timeout = seconds(5)) {
    std::unique_lock<std::mutex> hold(mutex_);
    if (!changed_.wait_for(hold, timeout, [&] { return !midi_.empty(); })) return std::nullopt;
    Bytes b = std::move(midi_.front());
    midi_.pop_front();
    return b;
  }
  // Waits until `n` states have been reported; returns them all.
  std::vector<std::string> States(std::size_t n, milliseconds timeout = seconds(10)) {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait_for(hold, timeout, [&] { return states_.size() >= n; });
    return states_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Bytes> midi_;
  std::vector<std::string> states_;
};

std::vector<std::string> Sorted(std::vector<std::string> texts) {
  std::sort(texts.begin(), texts.end());
  return texts;
}

class RemoteEndpointTest : public HubTest {
 protected:
  // Opens `e` inside `host` at `local`; returns Open's answer.
  std::string OpenIn(const NetLab::Host& host, RemoteEndpoint& e, const std::string& local = "::") {
    std::string error;
    lab->RunOn(host, [&] { error = e.Open(local); });
    return error;
  }
  DiscoveryResult DiscoverFrom(const NetLab::Host& host, DiscoveryOptions options = {}) {
    DiscoveryResult result;
    lab->RunOn(host, [&] { result = KoTUCLI::DiscoverHubs(options); });
    return result;
  }
  static std::vector<std::string> Texts(const DiscoveryResult& r) {
    std::vector<std::string> t;
    for (const auto& h : r.hubs) t.push_back(KoTUCLI::HubAddressText(h));
    std::sort(t.begin(), t.end());
    return t;
  }
  // An endpoint on a new host, connected to the engine's IPv6 address.
  void ConnectNew(RemoteEndpoint& e, Recorder& r, bool stay, const NetLab::Host*& host) {
    host = &lab->AddHost();
    r.Attach(e);
    ASSERT_EQ(OpenIn(*host, e), "");
    ASSERT_TRUE(e.Connect({NetLab::kHubV6, 1802}, stay));
    ASSERT_TRUE(e.WaitFor(RemoteState::Connected, seconds(10)));
  }
};

// The tests that start from an endpoint joined to a running engine: `e`, on
// host `a`, its callbacks reported to `got`. The endpoint goes (with its
// goodbye) before the engine and the hosts do.
class ConnectedEndpointTest : public RemoteEndpointTest {
 protected:
  void TearDown() override {
    endpoint_.reset();
    RemoteEndpointTest::TearDown();
  }
  // Starts the engine and connects `e` to it, staying joined if `stay`.
  void StartConnected(bool stay = false) {
    StartEngine();
    ConnectNew(e, got, stay, a);
  }

  Recorder got;  // outlives the endpoint whose callbacks it takes
  std::unique_ptr<RemoteEndpoint> endpoint_ = std::make_unique<RemoteEndpoint>();
  RemoteEndpoint& e = *endpoint_;
  const NetLab::Host* a = nullptr;
};

TEST_F(RemoteEndpointTest, DiscoveryFindsTheHubOverIPv6AndIPv4WhicheverDiscoveryPortItHolds) {
  struct Case {
    std::vector<std::uint16_t> busy;  // taken in the hub's namespace before it starts
    std::uint16_t responder_port;
  } cases[] = {{{}, 1812}, {{1812, 1813, 1814}, 1815}};
  for (const auto& c : cases) {
    SCOPED_TRACE("responder at " + std::to_string(c.responder_port));
    std::vector<Udp> busy;
    for (auto port : c.busy) busy.push_back(lab->HubSocket(port));
    engine = std::make_unique<kotu_native::KoTU>();
    ASSERT_NO_FATAL_FAILURE(WaitForBound(1802, c.responder_port));
    const auto& a = lab->AddHost();
    const auto result = DiscoverFrom(a, {milliseconds(1500)});
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(Texts(result), Sorted({"169.254.0.1:1802", "[fe80::1%eth0]:1802"}));
    // One probe over IPv6 multicast, one IPv4 broadcast; the other ports
    // probed hold nothing of the hub's.
    EXPECT_EQ(console->CountLine("Auto-discover received 9 bytes: PING/KoTU"), 2);
    engine.reset();
    console.reset();  // the next one captures the console only once this one let it go
    console = std::make_unique<Console>();
  }
}

TEST_F(RemoteEndpointTest, DiscoveryFindsEveryHubOnTheLinkAndStopsAtTheFirstWhenAsked) {
  StartEngine();
  const auto& b = lab->AddHost();
  std::unique_ptr<kotu_native::KoTU> second;
  lab->RunOn(b, [&] { second = std::make_unique<kotu_native::KoTU>(); });
  ASSERT_NO_FATAL_FAILURE(WaitForBound(1802, 1812, 2));
  const auto& a = lab->AddHost();
  const auto all = DiscoverFrom(a, {milliseconds(1500)});
  EXPECT_EQ(Texts(all),
            Sorted({"169.254.0.1:1802", "169.254.0.16:1802", "[fe80::16%eth0]:1802", "[fe80::1%eth0]:1802"}));
  const auto start = std::chrono::steady_clock::now();
  const auto first = DiscoverFrom(a, {seconds(20), true});
  EXPECT_EQ(first.hubs.size(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(10)) << "did not return at the first answer";
  second.reset();
}

TEST_F(RemoteEndpointTest, DiscoveryKeepsOnlyWellFormedAnswers) {
  const auto& a = lab->AddHost();
  const auto& b = lab->AddHost();
  Udp fake = lab->Socket(b, 1812);  // a responder of the test's own, on host b
  DiscoveryResult result;
  std::thread probing([&] { result = DiscoverFrom(a, {milliseconds(2000)}); });
  auto ping = fake.Receive();
  if (!ping) {
    probing.join();
    FAIL() << "no probe reached the test's responder: " << result.error;
  }
  EXPECT_EQ(ping->data, ToBytes("PING/KoTU"));
  for (const Bytes& answer : {ToBytes("PONG/KoTU:0"), ToBytes("PONG/KoTU:65536"), ToBytes("PONG/KoTU:18O2"),
                              ToBytes("PONG/KoTU:"), ToBytes("PONG/KoTU:1802\n"), ToBytes("pong/kotu:1802"),
                              Bytes{'P', 'O', 'N', 'G', '/', 'K', 'o', 'T', 'U', ':', '1', '8', '0', '2', 0},
                              Control("PONG/KoTU:1802"), ToBytes("PONG/KoTU:1805")})
    fake.SendTo(a.v6, 1812, answer);
  probing.join();
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(Texts(result), (std::vector<std::string>{"[2001:db8::17]:1805"}));
}

TEST_F(RemoteEndpointTest, TakenFixedPortsAreSaidClearly) {
  const auto& a = lab->AddHost();
  Udp holder1802 = lab->Socket(a, 1802);
  Udp holder1812 = lab->Socket(a, 1812);
  RemoteEndpoint e;
  const std::string open_error = OpenIn(a, e);
  EXPECT_NE(open_error.find("UDP port 1802 of [::] is taken."), std::string::npos) << open_error;
  EXPECT_NE(open_error.find("only one remote"), std::string::npos) << open_error;
  EXPECT_FALSE(e.Connect({NetLab::kHubV6, 1802})) << "an endpoint that is not open cannot connect";
  const auto result = DiscoverFrom(a, {milliseconds(100)});
  EXPECT_NE(result.error.find("UDP port 1812 of [::] is taken"), std::string::npos) << result.error;
  EXPECT_TRUE(result.hubs.empty());
}

TEST_F(ConnectedEndpointTest, ConnectedEndpointCarriesMidiBothWaysWhole) {
  ASSERT_NO_FATAL_FAILURE(StartConnected());
  EXPECT_TRUE(console->WaitForLine("New remote: 2001:db8::16/1802 !"));
  Remote b = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(b));

  b.Send(Hex("90 3C 64"));
  EXPECT_EQ(got.NextMidi(), Hex("90 3C 64"));
  b.Send(Hex("F0 7D 01 02 03 04 F7"));
  EXPECT_EQ(got.NextMidi(), Hex("F0 7D 01 02 03 04 F7"));
  engine->ProcessMidiMsg(0xB0, 7, 100);
  EXPECT_EQ(got.NextMidi(), Hex("B0 07 64"));
  auto from_host = b.rx.Receive();
  ASSERT_TRUE(from_host);
  EXPECT_EQ(from_host->data, Hex("B0 07 64"));

  const Bytes off = Hex("80 3C 00");
  EXPECT_TRUE(e.Send(off.data(), off.size()));
  auto relayed = b.rx.Receive();
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->data, off);
  EXPECT_TRUE(console->WaitForLine("Note off (channel: 1, note: 60, velocity: 0)"));
  auto relayed_b = b.rx.Drain(milliseconds(100));
  EXPECT_TRUE(relayed_b.empty());
  EXPECT_FALSE(got.NextMidi(milliseconds(200))) << "the hub relays a remote's own MIDI to the others only";
}

TEST_F(RemoteEndpointTest, SendRefusesWhatIsNoDataPacketAndWhenNotConnected) {
  StartEngine();
  Recorder got;  // outlives the endpoint whose callbacks it takes
  RemoteEndpoint e;
  const auto& a = lab->AddHost();
  ASSERT_EQ(OpenIn(a, e), "");
  const Bytes note = Hex("90 3C 64");
  EXPECT_FALSE(e.Send(note.data(), note.size())) << "not connected yet";
  ASSERT_TRUE(e.Connect({NetLab::kHubV6, 1802}, false));
  ASSERT_TRUE(e.WaitFor(RemoteState::Connected, seconds(10)));
  const Bytes control = Hex("00 44 49 53 43 4F 4E 4E 45 43 54 2F 4B 6F 54 55");  // DISCONNECT/KoTU
  const Bytes too_long(1501, 0xF8);
  const Bytes longest(1500, 0xF8);
  EXPECT_FALSE(e.Send(control.data(), control.size()));
  EXPECT_FALSE(e.Send(note.data(), 0));
  EXPECT_FALSE(e.Send(too_long.data(), too_long.size()));
  EXPECT_TRUE(e.Send(longest.data(), longest.size()));
  EXPECT_TRUE(console->WaitForLine("Received 1500 bytes."));
  EXPECT_EQ(console->CountLine("2001:db8::16/1802 disconnecting."), 0) << "a control packet went out as MIDI";
}

TEST_F(ConnectedEndpointTest, OnlyTheHubsAddressAndServerPortAreHeard) {
  ASSERT_NO_FATAL_FAILURE(StartConnected());
  Remote b = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(b));
  Udp hub_other_port = lab->HubSocket(1803);
  struct Spoof {
    const Udp* from;
    Bytes data;
  } spoofs[] = {
      {&b.tx, Hex("90 40 7F")},             // a stranger's MIDI
      {&b.tx, Control("DISCONNECT/KoTU")},  // a stranger's goodbye
      {&hub_other_port, Hex("90 41 7F")},   // the hub's address, not its server port
      {&hub_other_port, Control("DISCONNECT/KoTU")},
  };
  for (const auto& s : spoofs) s.from->SendTo(a->v6, 1802, s.data);
  b.Send(Hex("90 3C 64"));
  EXPECT_EQ(got.NextMidi(), Hex("90 3C 64"));
  EXPECT_FALSE(got.NextMidi(milliseconds(300)));
  EXPECT_EQ(e.State(), RemoteState::Connected);
}

// A hub with several addresses on one link answers from the one its system
// prefers for the way back, whichever it was named by: here 2001:db8::1,
// since its second address is deprecated. The endpoint named by the second
// one joins all the same and takes the answering address as the hub's.
TEST_F(RemoteEndpointTest, HubNamedByAnotherOfItsAddressesIsJoinedWhereItAnswersFrom) {
  lab->Run("ip -6 addr add 2001:db8::5/64 dev br0 nodad preferred_lft 0");
  StartEngine();
  Recorder got;  // outlives the endpoint whose callbacks it takes
  RemoteEndpoint e;
  const auto& a = lab->AddHost();
  got.Attach(e);
  ASSERT_EQ(OpenIn(a, e), "");
  ASSERT_TRUE(e.Connect({"2001:db8::5", 1802}, false));
  ASSERT_TRUE(e.WaitFor(RemoteState::Connected, seconds(10)));
  EXPECT_TRUE(console->WaitForLine("New remote: 2001:db8::16/1802 !"));
  Remote b = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(b));

  engine->ProcessMidiMsg(0x90, 60, 100);
  EXPECT_EQ(got.NextMidi(), Hex("90 3C 64"));
  auto at_b = b.rx.Receive();
  ASSERT_TRUE(at_b);
  EXPECT_EQ(at_b->data, Hex("90 3C 64"));
  const Bytes off = Hex("80 3C 00");
  EXPECT_TRUE(e.Send(off.data(), off.size()));
  auto relayed = b.rx.Receive();
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->data, off);
  // Another host's answer from port 1802 counts only while the endpoint is
  // still asking; once joined, only the hub's datagrams are heard.
  b.rx.SendTo(a.v6, 1802, Control("CONNECTED/HELOHOY"));
  b.rx.SendTo(a.v6, 1802, Hex("90 40 7F"));
  b.Send(Hex("90 3D 64"));
  EXPECT_EQ(got.NextMidi(), Hex("90 3D 64"));
  EXPECT_FALSE(got.NextMidi(milliseconds(300)));
  EXPECT_EQ(e.State(), RemoteState::Connected);
}

TEST_F(ConnectedEndpointTest, LeaveSendsTheGoodbyeAndReconnectIsAnsweredAgain) {
  ASSERT_NO_FATAL_FAILURE(StartConnected());
  e.Leave();
  EXPECT_EQ(e.State(), RemoteState::Idle);
  EXPECT_TRUE(console->WaitForLine("2001:db8::16/1802 disconnecting."));
  ASSERT_TRUE(e.Connect({NetLab::kHubV6, 1802}, false));
  EXPECT_TRUE(e.WaitFor(RemoteState::Connected, seconds(10)));
  EXPECT_TRUE(console->WaitForLine("New remote: 2001:db8::16/1802 !", 2));
  EXPECT_EQ(got.States(5), (std::vector<std::string>{"connecting", "connected", "idle", "connecting", "connected"}));
}

TEST_F(ConnectedEndpointTest, StayingEndpointRejoinsTheRestartedHub) {
  ASSERT_NO_FATAL_FAILURE(StartConnected(true));
  engine.reset();  // says goodbye
  ASSERT_TRUE(e.WaitFor(RemoteState::Reconnecting, seconds(10)));
  engine = std::make_unique<kotu_native::KoTU>();
  ASSERT_NO_FATAL_FAILURE(WaitForBound(1802, 1812, 2));
  ASSERT_TRUE(e.WaitFor(RemoteState::Connected, seconds(15)));
  EXPECT_TRUE(console->WaitForLine("New remote: 2001:db8::16/1802 !", 2));
  engine->ProcessMidiMsg(0x90, 60, 100);
  EXPECT_EQ(got.NextMidi(), Hex("90 3C 64"));
  EXPECT_EQ(got.States(4), (std::vector<std::string>{"connecting", "connected", "reconnecting", "connected"}));
}

// The join's round trip, against the engine: there once joined, kept across
// the hub's goodbye, forgotten by the next Connect.
TEST_F(ConnectedEndpointTest, TheJoinsRoundTripIsKeptUntilTheNextConnect) {
  ASSERT_NO_FATAL_FAILURE(StartConnected());
  const auto joined = e.RoundTrip();
  ASSERT_TRUE(joined) << "no round trip after the join";
  EXPECT_LT(*joined, seconds(5));
  engine.reset();
  ASSERT_TRUE(e.WaitFor(RemoteState::HubLeft, seconds(10)));
  EXPECT_EQ(e.RoundTrip(), joined) << "kept across the goodbye";
  Udp silent = lab->HubSocket(1802);
  ASSERT_TRUE(e.Connect({NetLab::kHubV6, 1802}, false));
  EXPECT_FALSE(e.RoundTrip()) << "forgotten by Connect";
  const auto request = silent.Receive();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->data, Control("CONNECT/KoTU"));
}

TEST_F(ConnectedEndpointTest, EndpointNotAskedToStayStopsAtTheHubsGoodbye) {
  ASSERT_NO_FATAL_FAILURE(StartConnected());
  engine.reset();
  ASSERT_TRUE(e.WaitFor(RemoteState::HubLeft, seconds(10)));
  {
    // MIDI from the hub's server port after its goodbye (one still in
    // flight) is no longer the host's.
    Udp late = lab->HubSocket(1802);
    late.SendTo(a->v6, 1802, Hex("90 3C 64"));
    EXPECT_FALSE(got.NextMidi(milliseconds(300)));
  }
  engine = std::make_unique<kotu_native::KoTU>();
  ASSERT_NO_FATAL_FAILURE(WaitForBound(1802, 1812, 2));
  EXPECT_FALSE(console->WaitForLine("New remote: 2001:db8::16/1802 !", 2, milliseconds(1500)));
  EXPECT_EQ(e.State(), RemoteState::HubLeft);
}

TEST_F(RemoteEndpointTest, EndpointDestroyedFromInsideItsCallbacksNeitherHangsNorCrashes) {
  StartEngine();
  Remote b = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(b));
  struct Case {
    bool from_midi;  // else from the state callback
  } cases[] = {{true}, {false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from_midi ? "MIDI callback" : "state callback");
    const auto& a = lab->AddHost();
    auto e = std::make_unique<RemoteEndpoint>();
    std::mutex m;
    std::condition_variable cv;
    bool gone = false;
    auto destroy = [&] {
      std::lock_guard<std::mutex> hold(m);
      if (!e) return;
      e.reset();
      gone = true;
      cv.notify_all();
    };
    ASSERT_EQ(OpenIn(a, *e), "");
    if (c.from_midi) {
      e->SetMidiCallback([&](const std::uint8_t*, std::size_t) { destroy(); });
    } else {
      e->SetStateCallback([&](RemoteState s, const HubAddress&) {
        if (s == RemoteState::Connected) destroy();
      });
    }
    ASSERT_TRUE(e->Connect({NetLab::kHubV6, 1802}, true));
    ASSERT_TRUE(console->WaitForLine("New remote: " + a.v6 + "/1802 !"));
    if (c.from_midi) b.Send(Hex("90 3C 64"));
    std::unique_lock<std::mutex> hold(m);
    EXPECT_TRUE(cv.wait_for(hold, seconds(10), [&] { return gone; }));
    hold.unlock();
    EXPECT_TRUE(console->WaitForLine(a.v6 + "/1802 disconnecting.")) << "the destructor's goodbye";
  }
}

TEST_F(RemoteEndpointTest, UnansweredConnectIsRetriedWithBackOffThenGivenUp) {
  Udp hub = lab->HubSocket(1802);  // a silent hub
  const auto& a = lab->AddHost();
  RemoteEndpoint e;
  ASSERT_EQ(OpenIn(a, e), "");
  ASSERT_TRUE(e.Connect({NetLab::kHubV6, 1802}, false));
  std::vector<std::chrono::steady_clock::time_point> when;
  while (auto d = hub.Receive(seconds(4))) {
    when.push_back(std::chrono::steady_clock::now());
    EXPECT_EQ(d->data, Hex("00 43 4F 4E 4E 45 43 54 2F 4B 6F 54 55"));
    EXPECT_EQ(d->from, "2001:db8::16");
    EXPECT_EQ(d->port, 1802);
    if (when.size() > 10) break;
  }
  EXPECT_EQ(when.size(), 6u);
  EXPECT_EQ(e.State(), RemoteState::Unreachable);
  // The pauses: 250 ms, 500 ms, 1 s, 2 s, 2 s. A busy machine makes them
  // longer, but it may also wake this test late for one request and so make
  // the pause after it look shorter: hence the 75 ms beside the 10 %.
  const int planned[] = {250, 500, 1000, 2000, 2000};
  for (std::size_t i = 1; i < when.size() && i <= 5; ++i)
    EXPECT_GE(std::chrono::duration_cast<milliseconds>(when[i] - when[i - 1]).count(), planned[i - 1] * 9 / 10 - 75)
        << "pause " << i;
}

TEST_F(RemoteEndpointTest, LateAnswerEndsTheRetries) {
  Udp hub = lab->HubSocket(1802);
  const auto& a = lab->AddHost();
  RemoteEndpoint e;
  ASSERT_EQ(OpenIn(a, e), "");
  ASSERT_TRUE(e.Connect({NetLab::kHubV6, 1802}, true));
  ASSERT_TRUE(hub.Receive());
  ASSERT_TRUE(hub.Receive());
  EXPECT_EQ(e.State(), RemoteState::Connecting);
  hub.SendTo(a.v6, 1802, Control("CONNECTED/HELOHOY"));
  EXPECT_TRUE(e.WaitFor(RemoteState::Connected, seconds(5)));
  hub.Drain(milliseconds(50));  // a retry that crossed the answer on a busy machine
  EXPECT_TRUE(hub.Drain(milliseconds(2500)).empty()) << "still sending CONNECT/KoTU after the answer";
}

TEST_F(RemoteEndpointTest, TwoEndpointsOnTwoAddressesOfOneHostPlayToEachOther) {
  StartEngine();
  const auto& a = lab->AddHost();
  lab->AddAddress(a, "2001:db8::99/64");
  Recorder got1, got2;
  RemoteEndpoint e1, e2, e3;
  got1.Attach(e1);
  got2.Attach(e2);
  ASSERT_EQ(OpenIn(a, e1, "2001:db8::16"), "");
  ASSERT_EQ(OpenIn(a, e2, "2001:db8::99"), "");
  const std::string third = OpenIn(a, e3, "2001:db8::99");
  EXPECT_NE(third.find("UDP port 1802 of [2001:db8::99] is taken."), std::string::npos) << third;
  ASSERT_TRUE(e1.Connect({NetLab::kHubV6, 1802}));
  ASSERT_TRUE(e2.Connect({NetLab::kHubV6, 1802}));
  ASSERT_TRUE(e1.WaitFor(RemoteState::Connected, seconds(10)));
  ASSERT_TRUE(e2.WaitFor(RemoteState::Connected, seconds(10)));
  EXPECT_TRUE(console->WaitForLine("New remote: 2001:db8::99/1802 !"));
  const Bytes note = Hex("90 3C 64");
  ASSERT_TRUE(e1.Send(note.data(), note.size()));
  EXPECT_EQ(got2.NextMidi(), note);
  EXPECT_FALSE(got1.NextMidi(milliseconds(200)));
}

// Connect while connected moves the endpoint to the new hub: the hub it
// leaves hears its goodbye, and keeps no registration that would go on
// sending it MIDI.
TEST_F(ConnectedEndpointTest, ConnectingToAnotherHubSaysGoodbyeToTheFirst) {
  ASSERT_NO_FATAL_FAILURE(StartConnected(true));
  ASSERT_TRUE(console->WaitForLine("New remote: " + a->v6 + "/1802 !"));
  const auto& second = lab->AddHost();
  Udp second_hub = lab->Socket(second, 1802);  // silent
  ASSERT_TRUE(e.Connect({second.v6, 1802}, true));
  EXPECT_TRUE(console->WaitForLine(a->v6 + "/1802 disconnecting.")) << "no goodbye to the hub it left";
  auto request = second_hub.Receive();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->data, Control("CONNECT/KoTU"));
  EXPECT_EQ(request->port, 1802);
  EXPECT_EQ(e.State(), RemoteState::Connecting);
}

// After the hub's goodbye a staying endpoint pauses before its first
// "CONNECT/KoTU": the leaving hub may take one more datagram before its
// socket closes, and would answer it.
TEST_F(RemoteEndpointTest, RejoinAfterTheHubsGoodbyeWaitsBeforeItsFirstRequest) {
  Udp hub = lab->HubSocket(1802);  // plays the hub
  const auto& a = lab->AddHost();
  Recorder got;  // outlives the endpoint whose callbacks it takes
  RemoteEndpoint e;
  got.Attach(e);
  ASSERT_EQ(OpenIn(a, e), "");
  ASSERT_TRUE(e.Connect({NetLab::kHubV6, 1802}, true));
  ASSERT_TRUE(hub.Receive());
  hub.SendTo(a.v6, 1802, Control("CONNECTED/HELOHOY"));
  ASSERT_TRUE(e.WaitFor(RemoteState::Connected, seconds(10)));
  hub.Drain(milliseconds(50));  // a retry that crossed the answer
  const auto goodbye = std::chrono::steady_clock::now();
  hub.SendTo(a.v6, 1802, Control("DISCONNECT/KoTU"));
  auto request = hub.Receive();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->data, Control("CONNECT/KoTU"));
  EXPECT_GE(std::chrono::steady_clock::now() - goodbye, milliseconds(400)) << "asked again before the pause was over";
  EXPECT_EQ(got.States(3), (std::vector<std::string>{"connecting", "connected", "reconnecting"}));
}

// ---- the schedule, on a clock that the test moves ----

// A report as the tests compare them: "unanswered 3", "round trip 7000 us",
// or the state's name.
std::string Shown(const KoTUCLI::RemoteReport& r) {
  switch (r.kind) {
    case KoTUCLI::RemoteReport::Kind::StateChanged:
      return KoTUCLI::RemoteStateName(r.state);
    case KoTUCLI::RemoteReport::Kind::Unanswered:
      return "unanswered " + std::to_string(r.unanswered);
    case KoTUCLI::RemoteReport::Kind::RoundTrip:
      return "round trip " + (r.round_trip ? std::to_string(r.round_trip->count()) + " us" : "none");
  }
  return "?";
}

// An endpoint on host `a` of its own, on a ManualClock, and a socket in the
// hub's namespace at port 1802 that plays the hub.
class ScheduledEndpointTest : public RemoteEndpointTest {
 protected:
  void SetUp() override {
    RemoteEndpointTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    hub = lab->HubSocket(1802);
    a = &lab->AddHost();
    ASSERT_TRUE(KoTUCLI::RemoteEndpointClock::Use(*endpoint, clock));
    endpoint->SetReportCallback([this](const KoTUCLI::RemoteReport& r) {
      std::lock_guard<std::mutex> hold(mutex);
      reports.push_back(Shown(r));
      reported.notify_all();
    });
    ASSERT_EQ(OpenIn(*a, *endpoint), "");
  }
  void TearDown() override {
    endpoint.reset();
    RemoteEndpointTest::TearDown();
  }

  // The next "CONNECT/KoTU" at the hub, and the sleep the endpoint takes
  // after it (how long from now, on the test's clock).
  std::optional<milliseconds> NextRequest() {
    auto request = hub.Receive(seconds(5));
    if (!request) return std::nullopt;
    EXPECT_EQ(request->data, Control("CONNECT/KoTU"));
    EXPECT_EQ(request->from, a->v6);
    return SleepFromNow();
  }
  // How long from now the connection thread's next sleep lasts.
  std::optional<milliseconds> SleepFromNow() {
    const auto sleep = clock->NextSleep(sleeps);
    if (!sleep) return std::nullopt;
    sleeps = sleep->number;
    until = sleep->until;
    return std::chrono::duration_cast<milliseconds>(sleep->until - clock->Now());
  }
  // Ends the current sleep by moving the time to its end.
  void Wake() { clock->AdvanceTo(until); }
  // The hub answers from its server port.
  void Answer() { hub.SendTo(a->v6, 1802, Control("CONNECTED/HELOHOY")); }
  std::vector<std::string> Reports(std::size_t n) {
    std::unique_lock<std::mutex> hold(mutex);
    reported.wait_for(hold, seconds(10), [&] { return reports.size() >= n; });
    return reports;
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Udp hub;
  const NetLab::Host* a = nullptr;
  std::mutex mutex;
  std::condition_variable reported;
  std::vector<std::string> reports;  // guarded by mutex
  std::uint64_t sleeps = 0;
  ManualClock::TimePoint until{};
  Recorder got;
  std::unique_ptr<RemoteEndpoint> endpoint = std::make_unique<RemoteEndpoint>();  // gone before what it reports to
};

// 250 ms, 500 ms, 1 s, then 2 s for good: a staying endpoint never gives up
// on a hub that is away far longer than six requests last.
TEST_F(ScheduledEndpointTest, StayingEndpointBacksOffTo2SecondsAndNeverGivesUp) {
  ASSERT_TRUE(endpoint->Connect({NetLab::kHubV6, 1802}, true));
  const int pauses[] = {250, 500, 1000, 2000, 2000, 2000, 2000, 2000, 2000, 2000, 2000, 2000, 2000, 2000};
  for (std::size_t i = 0; i < std::size(pauses); ++i) {
    SCOPED_TRACE("request " + std::to_string(i + 1));
    const auto pause = NextRequest();
    ASSERT_TRUE(pause) << "no request, or no pause after it";
    EXPECT_EQ(pause->count(), pauses[i]);
    EXPECT_TRUE(hub.Drain(milliseconds(20)).empty()) << "more than one request at a time";
    Wake();
  }
  ASSERT_TRUE(NextRequest()) << "gave up";
  EXPECT_EQ(endpoint->State(), RemoteState::Connecting);
  const auto got = Reports(1 + std::size(pauses));
  ASSERT_EQ(got.size(), 1 + std::size(pauses));
  EXPECT_EQ(got.front(), "connecting");
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i], "unanswered " + std::to_string(i));
  Answer();
  EXPECT_TRUE(endpoint->WaitFor(RemoteState::Connected, seconds(5)));
}

TEST_F(ScheduledEndpointTest, EndpointNotAskedToStayGivesUpAfterSixRequests) {
  ASSERT_TRUE(endpoint->Connect({NetLab::kHubV6, 1802}, false));
  const int pauses[] = {250, 500, 1000, 2000, 2000, 2000};
  for (std::size_t i = 0; i < std::size(pauses); ++i) {
    SCOPED_TRACE("request " + std::to_string(i + 1));
    const auto pause = NextRequest();
    ASSERT_TRUE(pause);
    EXPECT_EQ(pause->count(), pauses[i]);
    Wake();
  }
  EXPECT_TRUE(endpoint->WaitFor(RemoteState::Unreachable, seconds(5)));
  EXPECT_EQ(Reports(8), (std::vector<std::string>{"connecting", "unanswered 1", "unanswered 2", "unanswered 3",
                                                  "unanswered 4", "unanswered 5", "unanswered 6", "unreachable"}));
  const auto idle = SleepFromNow();
  ASSERT_TRUE(idle);
  EXPECT_EQ(until, ManualClock::TimePoint::max()) << "sleeps for good once it gave up";
  EXPECT_TRUE(hub.Drain(milliseconds(300)).empty()) << "a seventh request";
}

// The round trip of the join; 10 s of silence, then a probe, whose answer
// gives the next round trip; anything the hub sends counts as heard; a
// probe unanswered for 2 s makes the hub "not answering", and the endpoint
// asks to join it again at once, with the back-off of a join.
TEST_F(ScheduledEndpointTest, SilentHubIsProbedEvery10SecondsAndRejoinedWhenItStopsAnswering) {
  got.Attach(*endpoint);
  ASSERT_TRUE(endpoint->Connect({NetLab::kHubV6, 1802}, false));
  ASSERT_EQ(NextRequest(), milliseconds(250));
  EXPECT_FALSE(endpoint->RoundTrip()) << "no answer yet";
  clock->Advance(milliseconds(3));
  Answer();
  ASSERT_TRUE(endpoint->WaitFor(RemoteState::Connected, seconds(5)));
  EXPECT_EQ(endpoint->RoundTrip(), std::chrono::microseconds(3000));
  EXPECT_EQ(SleepFromNow(), seconds(10)) << "the first probe is due 10 s after the answer";

  // MIDI 4 s later: the probe moves to 10 s after it.
  clock->Advance(seconds(4));
  hub.SendTo(a->v6, 1802, Hex("90 3C 64"));
  ASSERT_EQ(got.NextMidi(), Hex("90 3C 64"));
  Wake();  // 10 s after the answer
  EXPECT_EQ(SleepFromNow(), seconds(4));
  EXPECT_TRUE(hub.Drain(milliseconds(100)).empty()) << "probed a hub heard from 6 s ago";
  Wake();
  ASSERT_EQ(NextRequest(), seconds(2)) << "the probe, and 2 s for its answer";
  clock->Advance(milliseconds(7));
  Answer();
  ASSERT_EQ(Reports(3), (std::vector<std::string>{"connecting", "connected", "round trip 7000 us"}));
  EXPECT_EQ(endpoint->RoundTrip(), std::chrono::microseconds(7000));
  EXPECT_EQ(SleepFromNow(), seconds(10));
  EXPECT_EQ(endpoint->State(), RemoteState::Connected);

  // The next probe goes unanswered.
  Wake();
  ASSERT_EQ(NextRequest(), seconds(2));
  EXPECT_EQ(endpoint->State(), RemoteState::Connected) << "still connected while the probe may be answered";
  Wake();
  ASSERT_TRUE(endpoint->WaitFor(RemoteState::NotAnswering, seconds(5)));
  ASSERT_EQ(NextRequest(), milliseconds(250)) << "asked again at once, then after 250 ms";
  Wake();
  ASSERT_EQ(NextRequest(), milliseconds(500));
  clock->Advance(milliseconds(11));
  Answer();
  ASSERT_TRUE(endpoint->WaitFor(RemoteState::Connected, seconds(5)));
  EXPECT_EQ(endpoint->RoundTrip(), std::chrono::microseconds(11000)) << "from the last request before the answer";
  EXPECT_EQ(Reports(6), (std::vector<std::string>{"connecting", "connected", "round trip 7000 us", "hub not answering",
                                                  "unanswered 1", "connected"}));
  EXPECT_EQ(got.States(4), (std::vector<std::string>{"connecting", "connected", "hub not answering", "connected"}));
}

// A probe's answer that is lost while the hub's MIDI keeps coming: the hub
// is there, and stays joined.
TEST_F(ScheduledEndpointTest, HubHeardFromWhileItsProbeIsOutStaysJoined) {
  got.Attach(*endpoint);
  ASSERT_TRUE(endpoint->Connect({NetLab::kHubV6, 1802}, true));
  ASSERT_TRUE(NextRequest());
  Answer();
  ASSERT_TRUE(endpoint->WaitFor(RemoteState::Connected, seconds(5)));
  ASSERT_EQ(SleepFromNow(), seconds(10));
  Wake();
  ASSERT_EQ(NextRequest(), seconds(2));
  clock->Advance(seconds(1));
  hub.SendTo(a->v6, 1802, Hex("B0 07 64"));
  ASSERT_EQ(got.NextMidi(), Hex("B0 07 64"));  // heard, and its time taken
  Wake();
  const auto next = SleepFromNow();
  ASSERT_TRUE(next);
  EXPECT_EQ(endpoint->State(), RemoteState::Connected);
  EXPECT_EQ(*next, seconds(9)) << "the next probe 10 s after the MIDI";
  EXPECT_TRUE(hub.Drain(milliseconds(100)).empty());
  EXPECT_EQ(got.States(2), (std::vector<std::string>{"connecting", "connected"}));
}

}  // namespace
}  // namespace kotu::testing
