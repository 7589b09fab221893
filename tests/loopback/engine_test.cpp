// The engine with its remotes on loopback addresses, built and run alike for
// Linux and for Windows (under wine), so that both builds are held to the
// same console lines and the same bytes on the wire. Remote n sits at
// 127.0.0.n and receives at 1802, which keeps the engine's server off that
// port, so it binds 1803 (after the line for 1802) and remotes and hub share
// one host. Each test has a network of its own where the platform allows
// (support/network.h).
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/kotu_native.h"
#include "net/address.h"
#include "tests/loopback/support/console.h"
#include "tests/loopback/support/loopback.h"
#include "tests/loopback/support/network.h"
#include "tests/support/fake_remote.h"
#include "tests/support/must_run.h"

namespace kotu::loopback {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kServerPort = 1803;

// A remote at 127.0.0.n or ::1 (fake_remote.h), reaching the hub in its own
// address family.
using Remote = testing::FakeRemote<Udp>;

class LoopbackHub : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!network.Unavailable().empty()) KOTU_SKIP_OR_FAIL(network.Unavailable());
    console = std::make_unique<Console>();
  }
  void TearDown() override {
    engine.reset();
    console.reset();
  }

  Remote MakeRemote(const std::string& address) {
    return Remote::Make(address, address == "::1" ? "::1" : "127.0.0.1", kServerPort,
                        [&](std::uint16_t port) { return Udp::Bound(address, port); });
  }

  void StartEngine(std::uint16_t server_port = kServerPort, std::uint16_t discovery_port = 1812) {
    engine = std::make_unique<kotu_native::KoTU>();
    ASSERT_TRUE(console->WaitForLine("Successfully bound UDP server port " + std::to_string(server_port) + "."));
    ASSERT_TRUE(
        console->WaitForLine("Successfully bound UDP auto-discover port " + std::to_string(discovery_port) + "."));
  }

  void Connect(Remote& r) {
    ASSERT_NO_FATAL_FAILURE(testing::ExpectJoined(r));
    ASSERT_TRUE(console->WaitForLine("New remote: " + r.Shown() + "/" + std::to_string(r.tx_port) + " !"));
  }

  TestNetwork network;  // first made, last gone
  SocketLibraryUser sockets;
  std::unique_ptr<Console> console;
  std::unique_ptr<kotu_native::KoTU> engine;
};

using Handshake = LoopbackHub;
using Relay = LoopbackHub;
using Lifecycle = LoopbackHub;
using Discovery = LoopbackHub;

TEST_F(Handshake, ConnectIsAnsweredAtPort1802AndLogged) {
  Remote a = MakeRemote("127.0.0.2");
  StartEngine();
  a.Send(Control("CONNECT/KoTU"));
  auto reply = a.rx.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data, Control("CONNECTED/HELOHOY"));
  EXPECT_EQ(reply->from, "::ffff:127.0.0.1") << "answered over IPv4";
  EXPECT_EQ(reply->port, kServerPort);
  ASSERT_TRUE(console->WaitForLine("New remote: ::ffff:127.0.0.2/" + std::to_string(a.tx_port) + " !"));
  const std::vector<std::string> expected = {
      "Starting server thread...",
      "Cannot bind UDP server port 1802.",
      "Successfully bound UDP server port 1803.",
      "Received 13 bytes.",
      "Control packet: CONNECT/KoTU",
      "New remote: ::ffff:127.0.0.2/" + std::to_string(a.tx_port) + " !",
  };
  EXPECT_EQ(ServerLines(console->OutLines()), expected);
  EXPECT_EQ(console->Err(), "");
  const std::string raw = console->RawOut();
  EXPECT_NE(raw.find("Starting server thread..." + std::string(kConsoleLineEnd)), std::string::npos)
      << "lines end as the platform's C runtime ends them (CR LF in Windows' text mode)";
  std::string with_line_ends;
  for (char c : console->Out()) with_line_ends += c == '\n' ? std::string(kConsoleLineEnd) : std::string(1, c);
  EXPECT_EQ(raw, with_line_ends) << "every line ends so, and nothing else does";
}

// A program on the hub's own machine asks to join from one of the machine's
// addresses while the hub holds [::]:1802. Where the hub's wildcard bind
// keeps every other socket off 1802 (Linux, and wine, which follows Linux
// there), that "remote" would be the hub itself, and the request is
// ignored. Where a socket may bind that very address at 1802 beside the
// hub's (Windows), the hub's datagrams for it go there, and it is a remote
// like any other.
TEST_F(Handshake, OwnAddressIsARemoteOnlyWhereASocketCanSitBesideTheHub) {
  ASSERT_NO_FATAL_FAILURE(StartEngine(1802));
  std::optional<Udp> beside;
  try {
    beside = Udp::Bound("127.0.0.2", 1802);
  } catch (const std::runtime_error&) {
  }
#ifndef _WIN32
  EXPECT_FALSE(beside) << "the hub's wildcard bind keeps every other socket off 1802";
#endif
  const Udp tx = Udp::Bound("127.0.0.2", 0);
  const std::string sender = "::ffff:127.0.0.2/" + std::to_string(tx.LocalPort());
  tx.SendTo("127.0.0.1", 1802, Control("CONNECT/KoTU"));
  if (beside) {
    auto reply = beside->Receive();
    ASSERT_TRUE(reply) << "accepted, and answered at its port 1802";
    EXPECT_EQ(reply->data, Control("CONNECTED/HELOHOY"));
    EXPECT_TRUE(console->WaitForLine("New remote: " + sender + " !"));
  } else {
    EXPECT_TRUE(console->WaitForLine("Ignoring connection request from own address " + sender + "."));
    EXPECT_TRUE(tx.Drain().empty());
  }
}

TEST_F(Handshake, IPv6RemoteReconnectsAndLeaves) {
  Remote a = MakeRemote("::1");
  StartEngine();
  ASSERT_NO_FATAL_FAILURE(Connect(a));

  Udp other_port = Udp::Bound("::1", 0);
  other_port.SendTo("::1", kServerPort, Control("CONNECT/KoTU"));
  auto reply = a.rx.Receive();
  ASSERT_TRUE(reply) << "a reconnect is answered at the stored address, port 1802";
  EXPECT_EQ(reply->data, Control("CONNECTED/HELOHOY"));
  EXPECT_FALSE(other_port.Receive(200ms));
  ASSERT_TRUE(console->WaitForLine("Existing remote ::1/" + std::to_string(other_port.LocalPort()) + " reconnecting."));

  a.Send(Control("DISCONNECT/KoTU!"));  // 17 bytes: not a goodbye
  a.Send(Control("DISCONNECT/KoTU"));
  ASSERT_TRUE(console->WaitForLine("::1/" + std::to_string(a.tx_port) + " disconnecting."));
  a.Send(Hex("90 3C 64"));
  ASSERT_TRUE(console->WaitForLine("Unknown source without proper connection request."));
  EXPECT_EQ(console->CountLine("::1/" + std::to_string(a.tx_port) + " disconnecting."), 1);
  EXPECT_TRUE(a.rx.Drain().empty());
  EXPECT_EQ(console->Err(), "");
}

TEST_F(Relay, EveryDataPacketGoesWholeToTheOtherRemotesOnly) {
  Remote a = MakeRemote("127.0.0.2"), b = MakeRemote("127.0.0.3"), c = MakeRemote("127.0.0.4");
  StartEngine();
  for (Remote* r : {&a, &b, &c}) ASSERT_NO_FATAL_FAILURE(Connect(*r));

  const Bytes packets[] = {
      Hex("90 3C 64"),              // Note on
      Hex("F8"),                    // a system message, relayed though the host is not given it
      Hex("B0 07 7F 00 01 02 03"),  // 7 bytes stay 7 bytes
      Bytes(1500, 0x42),            // the largest datagram, whole
  };
  for (const Bytes& p : packets) {
    a.Send(p);
    for (Remote* r : {&b, &c}) {
      auto got = r->rx.Receive();
      ASSERT_TRUE(got) << p.size() << " bytes for " << r->address;
      EXPECT_EQ(got->data, p);
      EXPECT_EQ(got->from, "::ffff:127.0.0.1");
      EXPECT_EQ(got->port, kServerPort);
    }
  }
  EXPECT_TRUE(a.rx.Drain().empty()) << "nothing goes back to the sender";
  ASSERT_TRUE(console->WaitForLine("Received 1500 bytes."));
  EXPECT_EQ(console->Err(), "");
}

TEST_F(Relay, OversizeDatagramIsAFailedReceiveAndIsNotRelayed) {
  Remote a = MakeRemote("127.0.0.2"), b = MakeRemote("127.0.0.3");
  StartEngine();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_NO_FATAL_FAILURE(Connect(b));
  a.Send(Bytes(1600, 0x90));
  a.Send(Hex("80 3C 00"));
  ASSERT_TRUE(console->WaitForLine("Received 3 bytes."));
  const auto lines = ServerLines(console->OutLines());
  const std::vector<std::string> tail(lines.end() - 3, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"Received -1 bytes.", "Received 3 bytes.",
                                            "Note off (channel: 1, note: 60, velocity: 0)"}))
      << "the 1600 bytes fail the receive; the next datagram is handled";
  auto got = b.rx.Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, Hex("80 3C 00"));
}

TEST_F(Lifecycle, DestructionSaysGoodbyeAndEndsTheBlockedReceives) {
  Remote a = MakeRemote("127.0.0.2"), b = MakeRemote("::1");
  StartEngine();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_NO_FATAL_FAILURE(Connect(b));
  std::this_thread::sleep_for(100ms);  // both workers are blocked in their receives

  const auto start = std::chrono::steady_clock::now();
  engine.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "closing the sockets ends both receives";

  for (Remote* r : {&a, &b}) {
    auto got = r->rx.Drain();
    ASSERT_EQ(got.size(), 1u) << r->address;
    EXPECT_EQ(got[0].data, Control("DISCONNECT/KoTU"));
    EXPECT_EQ(got[0].data.size(), 16u);
    EXPECT_EQ(got[0].port, kServerPort);
  }
  const auto lines = ServerLines(console->OutLines());
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{"Received -1 bytes.", "Exiting server thread.", "Exiting master."}));
  EXPECT_EQ(console->CountLine("Exiting auto-discover thread."), 1);
  const std::string out = console->Out();
  EXPECT_EQ(out.substr(out.size() - 16), "\nExiting master.") << "last, with no line end";
  EXPECT_EQ(console->Err(), "");
}

TEST_F(Lifecycle, NoFreeServerPortIsAnErrorLineWithTheCErrorText) {
  std::vector<Udp> taken;
  for (std::uint16_t port = 1802; port <= 1811; ++port) taken.push_back(Udp::Bound("::", port));
  engine = std::make_unique<kotu_native::KoTU>();
  ASSERT_TRUE(console->WaitForLine("Cannot bind UDP server port 1811."));
  ASSERT_TRUE(console->WaitForLine("Successfully bound UDP auto-discover port 1812."));
  engine.reset();

  std::vector<std::string> expected = {"Starting server thread..."};
  for (int port = 1802; port <= 1811; ++port)
    expected.push_back("Cannot bind UDP server port " + std::to_string(port) + ".");
  expected.push_back("Exiting master.");
  EXPECT_EQ(ServerLines(console->OutLines()), expected) << "no receive, no \"Exiting server thread.\"";
  EXPECT_EQ(console->Err(),
            std::string("All UDP ports in use. Close other instances before.: ") + std::strerror(EADDRINUSE) + "\n");
}

TEST_F(Discovery, ProbesOverLoopbackAreAnsweredWithTheServerPort) {
  struct Case {
    const char* responder;  // where the probe goes
    const char* shown;      // how the reply line names the prober
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::1", "00:00:00:00:00:00:00:01"},
  };
  Remote a = MakeRemote("127.0.0.2");   // the server binds 1803
  Udp prober = Udp::Bound("::", 1812);  // and the responder 1813
  StartEngine(kServerPort, 1813);
  for (const auto& c : cases) {
    prober.SendTo(c.responder, 1813, ToBytes("PING/KoTU\n"));  // 10 bytes: no reply
    prober.SendTo(c.responder, 1813, ToBytes("PING/KoTU"));
    auto reply = prober.Receive();
    ASSERT_TRUE(reply) << c.responder;
    EXPECT_EQ(reply->data, ToBytes("PONG/KoTU:1803"));
    EXPECT_EQ(reply->port, 1813) << "sent from the responder's own port";
    EXPECT_FALSE(prober.Receive(200ms)) << "one reply only";
    ASSERT_TRUE(console->WaitForLine(std::string("Sending \"PONG/KoTU:1803\" reply to: ") + c.shown));
  }
  const std::vector<std::string> expected = {
      "Starting auto-discover thread...",
      "Cannot bind UDP auto-discover port 1812.",
      "Successfully bound UDP auto-discover port 1813.",
      "Auto-discover received 10 bytes: PING/KoTU\\x0a",
      "Auto-discover received 9 bytes: PING/KoTU",
      "Sending \"PONG/KoTU:1803\" reply to: 127.0.0.1",
      "Auto-discover received 10 bytes: PING/KoTU\\x0a",
      "Auto-discover received 9 bytes: PING/KoTU",
      "Sending \"PONG/KoTU:1803\" reply to: 00:00:00:00:00:00:00:01",
  };
  EXPECT_EQ(DiscoveryLines(console->OutLines()), expected);
  EXPECT_EQ(console->Err(), "");
}

TEST_F(Discovery, MulticastProbeToAllNodesIsAnswered) {
  std::string why_not;
  const std::optional<std::string> source = network.MulticastSource(why_not);
  if (!source) KOTU_SKIP_OR_FAIL(why_not);
  net::Address6 from;
  ASSERT_TRUE(net::ParseAddress(*source, from)) << *source;
  Udp prober = Udp::Bound("::", 1812);
  StartEngine(1802, 1813);
  prober.SendTo("ff02::1", 1813, ToBytes("PING/KoTU"));
  auto reply = prober.Receive();
  ASSERT_TRUE(reply) << "no reply to a probe to ff02::1 from " << *source;
  EXPECT_EQ(reply->data, ToBytes("PONG/KoTU:1802"));
  EXPECT_EQ(reply->port, 1813);

  // The reply line writes each 2-byte group of the prober's address as two
  // decimal numbers.
  std::string shown;
  for (int group = 0; group < 8; ++group) {
    if (group) shown += ':';
    shown += std::to_string(from.bytes[2 * group]) + std::to_string(from.bytes[2 * group + 1]);
  }
  EXPECT_TRUE(console->WaitForLine("Auto-discover received 9 bytes: PING/KoTU"));
  EXPECT_TRUE(console->WaitForLine("Sending \"PONG/KoTU:1802\" reply to: " + shown));
  EXPECT_EQ(console->Err(), "");
}

}  // namespace
}  // namespace kotu::loopback
